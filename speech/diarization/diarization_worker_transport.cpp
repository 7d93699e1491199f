#include "speech/diarization/diarization_worker_transport.h"

#include <optional>
#include <string_view>
#include <utility>

#include "speech/worker_connection/xpc_worker_connection.h"

namespace velnor {

namespace {

constexpr std::string_view kServiceName = "tarnwick.Velnor.DiarizationWorker";
constexpr std::string_view kServiceProgram = "VelnorDiarizationWorker";

// The remote object of one connection: each method is one call whose result
// goes to the reply block, or to the error handler when it failed.
class XPCDiarizationProxy final : public DiarizationWorkerRemoteProxy {
public:
    XPCDiarizationProxy(std::shared_ptr<XPCWorkerConnection> connection,
                        DiarizationWorkerConnectionTransport::ProxyErrorHandler errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    void handshake(DiarizationWireBytes request, ReplyBlock reply) override {
        call("handshake:withReply:", std::move(request), std::nullopt, std::move(reply));
    }
    void beginSession(DiarizationWireBytes request, ReplyBlock reply) override {
        call("beginSession:withReply:", std::move(request), std::nullopt, std::move(reply));
    }
    void appendPCM(DiarizationWireBytes request, DiarizationWireBytes pcm, ReplyBlock reply) override {
        call("appendPCM:pcmFloat32LittleEndian:withReply:", std::move(request), std::move(pcm), std::move(reply));
    }
    void finalizeSession(DiarizationWireBytes request, ReplyBlock reply) override {
        call("finalizeSession:withReply:", std::move(request), std::nullopt, std::move(reply));
    }
    void readConfidencePage(DiarizationWireBytes request, ReplyBlock reply) override {
        call("readConfidencePage:withReply:", std::move(request), std::nullopt, std::move(reply));
    }
    void resetSession(DiarizationWireBytes request, ReplyBlock reply) override {
        call("resetSession:withReply:", std::move(request), std::nullopt, std::move(reply));
    }
    void abortSession(DiarizationWireBytes request, ReplyBlock reply) override {
        call("abortSession:withReply:", std::move(request), std::nullopt, std::move(reply));
    }
    void retire(DiarizationWireBytes request) override {
        connection_->sendOneWay("retire:", std::move(request));
    }
    void retireWithConfirmation(DiarizationWireBytes request, ReplyBlock reply) override {
        call("retireWithConfirmation:withReply:", std::move(request), std::nullopt, std::move(reply));
    }

private:
    void call(std::string selector, DiarizationWireBytes primary, std::optional<DiarizationWireBytes> secondary,
              ReplyBlock reply) {
        connection_->call(std::move(selector), std::move(primary), std::move(secondary), std::move(reply),
                          errorHandler_);
    }

    std::shared_ptr<XPCWorkerConnection> connection_;
    DiarizationWorkerConnectionTransport::ProxyErrorHandler errorHandler_;
};

// The production transport: one XPC connection, invalidated when the box is
// released.
class XPCConnectionBox final : public DiarizationWorkerConnectionTransport {
public:
    explicit XPCConnectionBox(std::shared_ptr<XPCWorkerConnection> value) : value_(std::move(value)) {}
    ~XPCConnectionBox() override { value_->invalidate(); }

    std::shared_ptr<DiarizationWorkerRemoteProxy> remoteProxy(ProxyErrorHandler errorHandler) override {
        return std::make_shared<XPCDiarizationProxy>(value_, std::move(errorHandler));
    }
    void invalidate() override { value_->invalidate(); }

private:
    std::shared_ptr<XPCWorkerConnection> value_;
};

}  // namespace

std::shared_ptr<DiarizationWorkerConnectionTransport> makeDiarizationXPCConnection(
    DiarizationWorkerConnectionCallbacks callbacks, const std::string& serviceName) {
    auto connection = XPCWorkerConnection::open({serviceName, std::string(kServiceName), std::string(kServiceProgram)},
                                                std::move(callbacks.interrupted), std::move(callbacks.invalidated));
    return std::make_shared<XPCConnectionBox>(std::move(connection));
}

}  // namespace velnor
