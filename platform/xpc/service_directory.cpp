#include "platform/xpc/service_directory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/xpc/wire.h"

extern char** environ;

namespace platform::xpc {

using platform::foundation::PlatformError;

namespace {

struct Instance {
    std::string serviceName;
    pid_t pid = 0;
    int controlFd = -1;  // closed only by the monitor thread
    bool dead = false;
};

// Keeps one control socket per live service process. A monitor thread
// notices a process's end by its control socket closing and reaps it; only
// that thread closes control sockets, so a descriptor number is never reused
// while another thread may still use it.
class Launcher {
public:
    static Launcher& shared() {
        static auto* launcher = new Launcher;  // lives as long as the process
        return *launcher;
    }

    void registerService(const std::string& name, const std::string& path) {
        if (path.empty() || path.front() != '/') {
            throw PlatformError::posix(EINVAL, "registerService: program path must be absolute");
        }
        std::lock_guard lock(mutex_);
        programs_[name] = path;
    }

    std::optional<std::string> programPath(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = programs_.find(name);
        if (it == programs_.end()) return std::nullopt;
        return it->second;
    }

    std::optional<pid_t> runningProcess(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = live_.find(name);
        if (it == live_.end() || it->second->dead) return std::nullopt;
        return it->second->pid;
    }

    detail::ServiceEndpoint connect(const std::string& name) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            throw PlatformError::posix(errno, "socketpair");
        }
        std::unique_lock lock(mutex_);
        try {
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto instance = liveInstanceLocked(name);
                bool fresh = false;
                if (!instance) {
                    instance = spawnLocked(name);
                    fresh = true;
                }
                try {
                    wire::sendDescriptor(instance->controlFd, pair[1]);
                    ::close(pair[1]);
                    return {pair[0], instance->pid};
                } catch (const PlatformError&) {
                    // The process is gone or not taking connections: start afresh once.
                    markDeadLocked(instance);
                    if (fresh) throw;
                }
            }
            throw PlatformError::posix(ECONNREFUSED, "connect to service");
        } catch (...) {
            ::close(pair[0]);
            ::close(pair[1]);
            throw;
        }
    }

private:
    Launcher() {
        if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw PlatformError::posix(errno, "pipe2");
    }

    std::shared_ptr<Instance> liveInstanceLocked(const std::string& name) {
        auto it = live_.find(name);
        if (it == live_.end() || it->second->dead) return nullptr;
        return it->second;
    }

    std::shared_ptr<Instance> spawnLocked(const std::string& name) {
        auto program = programs_.find(name);
        if (program == programs_.end()) {
            throw PlatformError::posix(ENOENT, "no program registered for service " + name);
        }
        int control[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
            throw PlatformError::posix(errno, "socketpair");
        }
        int childEnd = control[1];
        if (childEnd == wire::kServiceControlDescriptor) {
            // dup2 onto itself would keep close-on-exec set.
            childEnd = ::fcntl(control[1], F_DUPFD_CLOEXEC, 10);
            ::close(control[1]);
            if (childEnd < 0) {
                int err = errno;
                ::close(control[0]);
                throw PlatformError::posix(err, "fcntl");
            }
        }

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_adddup2(&actions, childEnd, wire::kServiceControlDescriptor);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, wire::kServiceControlDescriptor + 1);
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

        const std::string& path = program->second;
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        // Services relay messages of tens of megabytes: their allocator
        // asks for transparent huge pages, so that a fresh buffer costs a
        // few page faults instead of thousands (an explicit setting stays).
        std::string tunables = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
        std::vector<char*> environment;
        for (char** entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, "GLIBC_TUNABLES=", 15) != 0) {
                environment.push_back(*entry);
            } else if (std::strstr(*entry, "glibc.malloc.hugetlb") == nullptr) {
                tunables = std::string(*entry) + ":glibc.malloc.hugetlb=1";
            } else {
                tunables = *entry;
            }
        }
        environment.push_back(tunables.data());
        environment.push_back(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environment.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        ::close(childEnd);
        if (rc != 0) {
            ::close(control[0]);
            throw PlatformError::posix(rc, "posix_spawn " + path);
        }

        auto instance = std::make_shared<Instance>();
        instance->serviceName = name;
        instance->pid = pid;
        instance->controlFd = control[0];
        live_[name] = instance;
        monitored_.push_back(instance);
        startMonitorLocked();
        wakeMonitor();
        return instance;
    }

    void markDeadLocked(const std::shared_ptr<Instance>& instance) {
        instance->dead = true;
        auto it = live_.find(instance->serviceName);
        if (it != live_.end() && it->second == instance) live_.erase(it);
        wakeMonitor();
    }

    void wakeMonitor() {
        char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);  // a full pipe already wakes it
    }

    void startMonitorLocked() {
        if (monitorStarted_) return;
        monitorStarted_ = true;
        std::thread([this] { monitor(); }).detach();
    }

    void monitor() {
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<std::shared_ptr<Instance>> watched;
            bool reaping = false;
            {
                std::lock_guard lock(mutex_);
                fds.push_back({wakePipe_[0], POLLIN, 0});
                for (auto& instance : monitored_) {
                    fds.push_back({instance->controlFd, POLLIN, 0});
                    watched.push_back(instance);
                }
                reaping = !unreaped_.empty();
            }
            // While a process has closed its control socket but not yet ended,
            // look again shortly.
            int ready = ::poll(fds.data(), fds.size(), reaping ? 20 : -1);
            if (ready < 0 && errno != EINTR) continue;
            if (fds[0].revents != 0) {
                char buffer[64];
                while (::read(wakePipe_[0], buffer, sizeof buffer) > 0) {
                }
            }
            std::vector<bool> ended(watched.size(), false);
            for (std::size_t i = 0; i < watched.size(); ++i) {
                const short events = fds[i + 1].revents;
                if (events == 0) continue;
                if (events & (POLLHUP | POLLERR | POLLNVAL)) {
                    ended[i] = true;
                    continue;
                }
                char buffer[64];  // a service never writes here; anything read is dropped
                ssize_t n = ::recv(watched[i]->controlFd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ended[i] = true;
            }
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < watched.size(); ++i) {
                if (ended[i]) markDeadLocked(watched[i]);
            }
            for (auto it = monitored_.begin(); it != monitored_.end();) {
                if ((*it)->dead) {
                    ::close((*it)->controlFd);
                    unreaped_.push_back((*it)->pid);
                    it = monitored_.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = unreaped_.begin(); it != unreaped_.end();) {
                int status = 0;
                pid_t r = ::waitpid(*it, &status, WNOHANG);
                if (r == *it || (r < 0 && errno == ECHILD)) {
                    it = unreaped_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    std::mutex mutex_;
    std::map<std::string, std::string> programs_;
    std::map<std::string, std::shared_ptr<Instance>> live_;
    std::vector<std::shared_ptr<Instance>> monitored_;
    std::vector<pid_t> unreaped_;
    int wakePipe_[2] = {-1, -1};
    bool monitorStarted_ = false;
};

}  // namespace

void ServiceDirectory::registerService(const std::string& serviceName, const std::string& programPath) {
    Launcher::shared().registerService(serviceName, programPath);
}

std::optional<std::string> ServiceDirectory::programPath(const std::string& serviceName) {
    return Launcher::shared().programPath(serviceName);
}

std::optional<pid_t> ServiceDirectory::runningProcess(const std::string& serviceName) {
    return Launcher::shared().runningProcess(serviceName);
}

namespace detail {

ServiceEndpoint connectToService(const std::string& serviceName) {
    return Launcher::shared().connect(serviceName);
}

}  // namespace detail
}  // namespace platform::xpc
