#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::xpc {

// Which program serves a service name, and which process serves it now.
//
// The first connection to a name spawns its program (posix_spawn, no
// arguments, the parent's environment, the control socket on descriptor 3,
// every other descriptor above 2 closed); later connections reach the same
// process for as long as it lives. A dead service is reaped and the next
// connection spawns a fresh one. The application fills the registry from its
// install tree (libexec/velnor/<Program>); tests register their own programs.
class ServiceDirectory {
public:
    // programPath must be absolute. Replaces an earlier registration; a
    // running process keeps serving until it ends.
    static void registerService(const std::string& serviceName, const std::string& programPath);
    static std::optional<std::string> programPath(const std::string& serviceName);

    // The live process serving the name, if any.
    static std::optional<pid_t> runningProcess(const std::string& serviceName);
};

namespace detail {

struct ServiceEndpoint {
    int fd = -1;    // our end of the new connection (close-on-exec)
    pid_t pid = 0;  // the service process
};

// Hands one end of a new connection to the service process, spawning it when
// none lives. Throws PlatformError when the name is unknown or the program
// cannot be started.
ServiceEndpoint connectToService(const std::string& serviceName);

}  // namespace detail
}  // namespace platform::xpc
