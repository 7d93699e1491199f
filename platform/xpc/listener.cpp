#include "platform/xpc/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/xpc/transaction.h"
#include "platform/xpc/transaction_observer.h"
#include "platform/xpc/wire.h"

namespace platform::xpc {

using platform::foundation::PlatformError;

struct XPCListener::State : std::enable_shared_from_this<XPCListener::State> {
    XPCListener* owner = nullptr;
    int controlFd = -1;
    mutable std::mutex mutex;
    std::shared_ptr<XPCListenerDelegate> delegate;
    std::function<void()> exitHandler;
    bool everAccepted = false;
    std::set<std::shared_ptr<XPCConnection>> connections;
    bool resumed = false;
    bool stopped = false;
    bool launcherGone = false;
    bool exiting = false;
    std::thread thread;
    int observerToken = 0;

    ~State() {
        if (controlFd >= 0) ::close(controlFd);
    }

    // Returns the one descriptor of a control message, or -1 for a message
    // without exactly one. Sets `ended` when the control socket is done.
    int receiveDescriptor(bool& ended) {
        char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(controlFd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            ended = errno != EINTR;
            return -1;
        }
        if (n == 0) {
            ended = true;
            return -1;
        }
        std::vector<int> received;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                received.push_back(fd);
            }
        }
        if (received.size() == 1 && (message.msg_flags & MSG_CTRUNC) == 0) return received.front();
        for (int fd : received) ::close(fd);
        return -1;
    }

    void run() {
        for (;;) {
            bool ended = false;
            int fd = receiveDescriptor(ended);
            if (ended) break;
            if (fd < 0) continue;
            // Only sockets made by our own user's processes become connections.
            if (!wire::isUnixSocketOfType(fd, SOCK_STREAM) || !wire::peerHasUid(fd, ::geteuid())) {
                ::close(fd);
                continue;
            }
            accept(fd);
        }
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            launcherGone = true;
        }
        checkIdle();
    }

    void accept(int fd) {
        auto connection = XPCConnection::accepted(fd);
        std::shared_ptr<XPCListenerDelegate> currentDelegate;
        {
            std::lock_guard lock(mutex);
            if (stopped) return;  // the connection closes, the client sees it invalidated
            currentDelegate = delegate;
            connections.insert(connection);
        }
        // Before the delegate runs: an accepted connection may end at once.
        std::weak_ptr<State> weak = weak_from_this();
        connection->setClosedObserver([weak, raw = connection.get()] {
            if (auto state = weak.lock()) state->connectionClosed(raw);
        });
        const bool accepted = currentDelegate && currentDelegate->shouldAcceptNewConnection(*owner, connection);
        if (!accepted) {
            // Forgotten before the client can see the refusal: once it has,
            // the connection must no longer count as open.
            {
                std::lock_guard lock(mutex);
                connections.erase(connection);
            }
            connection->refuse();
            return;
        }
        {
            std::lock_guard lock(mutex);
            everAccepted = true;
        }
        connection->resume();
    }

    void connectionClosed(XPCConnection* raw) {
        std::shared_ptr<XPCConnection> released;  // destroyed outside the lock
        {
            std::lock_guard lock(mutex);
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                if (it->get() == raw) {
                    released = *it;
                    connections.erase(it);
                    break;
                }
            }
        }
        checkIdle();
    }

    void checkIdle() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            if (!launcherGone || exiting || !connections.empty() || openTransactionCount() != 0) return;
            exiting = true;
            handler = exitHandler;
        }
        if (handler) handler();
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            stopped = true;
            if (resumed) ::shutdown(controlFd, SHUT_RD);
        }
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

XPCListener& XPCListener::serviceListener() {
    static XPCListener* listener = [] {
        const int fd = wire::kServiceControlDescriptor;
        if (!wire::isUnixSocketOfType(fd, SOCK_SEQPACKET) || !wire::peerHasUid(fd, ::geteuid())) {
            throw PlatformError::posix(EBADF, "service control socket");
        }
        return new XPCListener(fd);  // lives as long as the process
    }();
    return *listener;
}

XPCListener::XPCListener(int controlFd) : state_(std::make_shared<State>()) {
    ::fcntl(controlFd, F_SETFD, FD_CLOEXEC);  // the service's own children must not inherit it
    state_->owner = this;
    state_->controlFd = controlFd;
    std::weak_ptr<State> weak = state_;
    state_->observerToken = detail::addTransactionsEndedObserver([weak] {
        if (auto state = weak.lock()) state->checkIdle();
    });
}

XPCListener::~XPCListener() {
    detail::removeTransactionsEndedObserver(state_->observerToken);
    state_->stop();
    if (state_->thread.joinable()) state_->thread.detach();
}

void XPCListener::setDelegate(std::shared_ptr<XPCListenerDelegate> delegate) {
    std::lock_guard lock(state_->mutex);
    state_->delegate = std::move(delegate);
}

void XPCListener::setIdleExitHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->exitHandler = std::move(handler);
}

void XPCListener::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->resumed || state_->stopped) return;
    state_->resumed = true;
    state_->thread = std::thread([state = state_] { state->run(); });
}

void XPCListener::invalidate() { state_->stop(); }

std::size_t XPCListener::openConnectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections.size();
}

bool XPCListener::hasAcceptedConnection() const {
    std::lock_guard lock(state_->mutex);
    return state_->everAccepted;
}

}  // namespace platform::xpc
