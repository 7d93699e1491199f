#include "speech/worker_connection/xpc_worker_connection.h"

#include <utility>

#include "platform/bundle/install.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"

namespace velnor {

namespace {

using platform::xpc::XPCConnection;
using platform::xpc::XPCMessage;
using platform::xpc::XPCResult;

void registerInstalledServiceIfNeeded(const std::string& name, const std::string& program) {
    if (platform::xpc::ServiceDirectory::programPath(name)) return;
    if (const auto path = platform::bundle::servicePath(program))
        platform::xpc::ServiceDirectory::registerService(name, path->string());
}

}  // namespace

std::shared_ptr<XPCWorkerConnection> XPCWorkerConnection::open(const Service& service,
                                                               std::function<void()> interrupted,
                                                               std::function<void()> invalidated) {
    if (service.name == service.installedName)
        registerInstalledServiceIfNeeded(service.installedName, service.installedProgram);
    auto connection = XPCConnection::toService(service.name);
    // No exported interface: a worker service never calls the application.
    connection->setInterruptionHandler(std::move(interrupted));
    connection->setInvalidationHandler(std::move(invalidated));
    connection->resume();  // last, after the handlers are in place
    return std::make_shared<XPCWorkerConnection>(std::move(connection));
}

XPCWorkerConnection::XPCWorkerConnection(std::shared_ptr<XPCConnection> connection)
    : connection_(std::move(connection)) {}

void XPCWorkerConnection::call(std::string selector, Bytes primary, std::optional<Bytes> secondary,
                               ReplyBlock reply, ErrorHandler onError) const {
    connection_->send(XPCMessage{std::move(selector), std::move(primary), std::move(secondary)},
                      [reply = std::move(reply), onError = std::move(onError)](XPCResult result) {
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

void XPCWorkerConnection::sendOneWay(std::string selector, Bytes request) const {
    connection_->sendOneWay(XPCMessage{std::move(selector), std::move(request), std::nullopt});
}

void XPCWorkerConnection::invalidate() const { connection_->invalidate(); }

}  // namespace velnor
