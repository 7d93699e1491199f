#pragma once

// One activated XPC connection to a speech worker service, as both worker
// clients' production transports use it: each call delivers its reply to a
// reply block, or the localized description of what kept it from being
// delivered to an error handler. Dropping the handle does not end the
// connection; the transport that owns it calls invalidate().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::xpc {
class XPCConnection;
}

namespace velnor {

class XPCWorkerConnection {
public:
    using Bytes = std::vector<uint8_t>;
    using ReplyBlock = std::function<void(Bytes)>;
    using ErrorHandler = std::function<void(const std::string& localizedDescription)>;

    struct Service {
        std::string name;               // the name to connect to
        std::string installedName;      // the production name, found in the install tree
        std::string installedProgram;   // when nothing registered it before
    };

    // Installs the handlers (callable from any thread) and activates the
    // connection last.
    static std::shared_ptr<XPCWorkerConnection> open(const Service& service, std::function<void()> interrupted,
                                                     std::function<void()> invalidated);

    explicit XPCWorkerConnection(std::shared_ptr<platform::xpc::XPCConnection> connection);

    void call(std::string selector, Bytes primary, std::optional<Bytes> secondary, ReplyBlock reply,
              ErrorHandler onError) const;
    void sendOneWay(std::string selector, Bytes request) const;
    void invalidate() const;

private:
    std::shared_ptr<platform::xpc::XPCConnection> connection_;
};

}  // namespace velnor
