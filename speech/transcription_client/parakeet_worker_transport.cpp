#include "speech/transcription_client/parakeet_worker_transport.h"

#include <optional>
#include <string_view>
#include <utility>

#include "speech/worker_connection/xpc_worker_connection.h"

namespace velnor {

namespace {

constexpr std::string_view kParakeetServiceName = "tarnwick.Velnor.ParakeetWorker";
constexpr std::string_view kParakeetServiceProgram = "VelnorParakeetWorker";

class XPCParakeetProxy final : public ParakeetWorkerRemoteProxy {
public:
    XPCParakeetProxy(std::shared_ptr<XPCWorkerConnection> connection,
                     ParakeetWorkerConnectionTransport::ProxyErrorHandler errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    void handshake(ParakeetWireBytes request, ReplyBlock reply) override {
        call("handshake:withReply:", std::move(request), std::move(reply));
    }
    void updateWarmLease(ParakeetWireBytes request, ReplyBlock reply) override {
        call("updateWarmLease:withReply:", std::move(request), std::move(reply));
    }
    void transcribe(ParakeetWireBytes request, ReplyBlock reply) override {
        call("transcribe:withReply:", std::move(request), std::move(reply));
    }
    void correctVocabulary(ParakeetWireBytes request, ReplyBlock reply) override {
        call("correctVocabulary:withReply:", std::move(request), std::move(reply));
    }
    void retire(ParakeetWireBytes request) override {
        connection_->sendOneWay("retire:", std::move(request));
    }

private:
    void call(std::string selector, ParakeetWireBytes request, ReplyBlock reply) {
        connection_->call(std::move(selector), std::move(request), std::nullopt, std::move(reply), errorHandler_);
    }

    std::shared_ptr<XPCWorkerConnection> connection_;
    ParakeetWorkerConnectionTransport::ProxyErrorHandler errorHandler_;
};

class XPCParakeetConnectionBox final : public ParakeetWorkerConnectionTransport {
public:
    explicit XPCParakeetConnectionBox(std::shared_ptr<XPCWorkerConnection> value) : value_(std::move(value)) {}
    ~XPCParakeetConnectionBox() override { value_->invalidate(); }

    std::shared_ptr<ParakeetWorkerRemoteProxy> remoteProxy(ProxyErrorHandler errorHandler) override {
        return std::make_shared<XPCParakeetProxy>(value_, std::move(errorHandler));
    }
    void invalidate() override { value_->invalidate(); }

private:
    std::shared_ptr<XPCWorkerConnection> value_;
};

}  // namespace

std::shared_ptr<ParakeetWorkerConnectionTransport> makeParakeetXPCConnection(ParakeetWorkerConnectionCallbacks callbacks,
                                                                             const std::string& serviceName) {
    auto connection = XPCWorkerConnection::open(
        {serviceName, std::string(kParakeetServiceName), std::string(kParakeetServiceProgram)},
        std::move(callbacks.interrupted), std::move(callbacks.invalidated));
    return std::make_shared<XPCParakeetConnectionBox>(std::move(connection));
}

}  // namespace velnor
