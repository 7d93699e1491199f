#include "speech/diarization/diarization_worker_transport.h"

#include <string_view>
#include <utility>

#include "platform/bundle/install.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"

namespace velnor {

namespace {

using platform::xpc::XPCConnection;
using platform::xpc::XPCMessage;
using platform::xpc::XPCResult;

constexpr std::string_view kServiceName = "tarnwick.Velnor.DiarizationWorker";
constexpr std::string_view kServiceProgram = "VelnorDiarizationWorker";

// The remote object of one connection: each method is one call whose result
// goes to the reply block, or to the error handler when it failed.
class XPCDiarizationProxy final : public DiarizationWorkerRemoteProxy {
public:
    XPCDiarizationProxy(std::shared_ptr<XPCConnection> connection,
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
        connection_->sendOneWay(XPCMessage{"retire:", std::move(request), std::nullopt});
    }
    void retireWithConfirmation(DiarizationWireBytes request, ReplyBlock reply) override {
        call("retireWithConfirmation:withReply:", std::move(request), std::nullopt, std::move(reply));
    }

private:
    void call(std::string selector, DiarizationWireBytes primary, std::optional<DiarizationWireBytes> secondary,
              ReplyBlock reply) {
        connection_->send(XPCMessage{std::move(selector), std::move(primary), std::move(secondary)},
                          [reply = std::move(reply), onError = errorHandler_](XPCResult result) {
                              if (result.ok()) {
                                  if (reply) reply(std::move(*result.reply));
                              } else if (onError) {
                                  const auto& error = result.error;
                                  std::string description = error ? error->description() : std::string();
                                  if (description.empty()) description = error ? error->what() : "The call failed.";
                                  onError(description);
                              }
                          });
    }

    std::shared_ptr<XPCConnection> connection_;
    DiarizationWorkerConnectionTransport::ProxyErrorHandler errorHandler_;
};

// The production transport: one XPC connection, invalidated when the box is
// released.
class XPCConnectionBox final : public DiarizationWorkerConnectionTransport {
public:
    explicit XPCConnectionBox(std::shared_ptr<XPCConnection> value) : value_(std::move(value)) {}
    ~XPCConnectionBox() override { value_->invalidate(); }

    std::shared_ptr<DiarizationWorkerRemoteProxy> remoteProxy(ProxyErrorHandler errorHandler) override {
        return std::make_shared<XPCDiarizationProxy>(value_, std::move(errorHandler));
    }
    void invalidate() override { value_->invalidate(); }

private:
    std::shared_ptr<XPCConnection> value_;
};

void registerInstalledServiceIfNeeded() {
    const std::string name(kServiceName);
    if (platform::xpc::ServiceDirectory::programPath(name)) return;
    if (const auto path = platform::bundle::servicePath(kServiceProgram))
        platform::xpc::ServiceDirectory::registerService(name, path->string());
}

}  // namespace

std::shared_ptr<DiarizationWorkerConnectionTransport> makeDiarizationXPCConnection(
    DiarizationWorkerConnectionCallbacks callbacks, const std::string& serviceName) {
    if (serviceName == kServiceName) registerInstalledServiceIfNeeded();
    auto connection = XPCConnection::toService(serviceName);
    // No exported interface: the service never calls the application.
    connection->setInterruptionHandler(std::move(callbacks.interrupted));
    connection->setInvalidationHandler(std::move(callbacks.invalidated));
    connection->resume();  // last, after the handlers are in place
    return std::make_shared<XPCConnectionBox>(std::move(connection));
}

}  // namespace velnor
