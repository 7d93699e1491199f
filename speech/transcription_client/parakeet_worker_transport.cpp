#include "speech/transcription_client/parakeet_worker_transport.h"

#include <optional>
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

constexpr std::string_view kParakeetServiceName = "tarnwick.Velnor.ParakeetWorker";
constexpr std::string_view kParakeetServiceProgram = "VelnorParakeetWorker";

class XPCParakeetProxy final : public ParakeetWorkerRemoteProxy {
public:
    XPCParakeetProxy(std::shared_ptr<XPCConnection> connection,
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
        connection_->sendOneWay(XPCMessage{"retire:", std::move(request), std::nullopt});
    }

private:
    void call(std::string selector, ParakeetWireBytes request, ReplyBlock reply) {
        connection_->send(XPCMessage{std::move(selector), std::move(request), std::nullopt},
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
    ParakeetWorkerConnectionTransport::ProxyErrorHandler errorHandler_;
};

class XPCParakeetConnectionBox final : public ParakeetWorkerConnectionTransport {
public:
    explicit XPCParakeetConnectionBox(std::shared_ptr<XPCConnection> value) : value_(std::move(value)) {}
    ~XPCParakeetConnectionBox() override { value_->invalidate(); }

    std::shared_ptr<ParakeetWorkerRemoteProxy> remoteProxy(ProxyErrorHandler errorHandler) override {
        return std::make_shared<XPCParakeetProxy>(value_, std::move(errorHandler));
    }
    void invalidate() override { value_->invalidate(); }

private:
    std::shared_ptr<XPCConnection> value_;
};

void registerInstalledParakeetServiceIfNeeded() {
    const std::string name(kParakeetServiceName);
    if (platform::xpc::ServiceDirectory::programPath(name)) return;
    if (const auto path = platform::bundle::servicePath(kParakeetServiceProgram))
        platform::xpc::ServiceDirectory::registerService(name, path->string());
}

}  // namespace

std::shared_ptr<ParakeetWorkerConnectionTransport> makeParakeetXPCConnection(ParakeetWorkerConnectionCallbacks callbacks,
                                                                             const std::string& serviceName) {
    if (serviceName == kParakeetServiceName) registerInstalledParakeetServiceIfNeeded();
    auto connection = XPCConnection::toService(serviceName);
    connection->setInterruptionHandler(std::move(callbacks.interrupted));
    connection->setInvalidationHandler(std::move(callbacks.invalidated));
    connection->resume();
    return std::make_shared<XPCParakeetConnectionBox>(std::move(connection));
}

}  // namespace velnor
