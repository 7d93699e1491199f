#include "platform/xpc/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/xpc/serial_queue.h"
#include "platform/xpc/service_directory.h"
#include "platform/xpc/xpc_error.h"

namespace platform::xpc {

using platform::foundation::PlatformError;

namespace {

enum class Role { client, service, socket };
enum class State { created, active, interrupted, invalidated };
enum class EndReason { vanished, goodbye, protocolError };

bool fitsLimits(const std::string& selector, const Bytes& primary, const std::optional<Bytes>& secondary) {
    const std::uint64_t secondarySize = secondary ? secondary->size() : 0;
    return selector.size() <= wire::kMaxSelectorBytes && primary.size() <= wire::kMaxPayloadBytes &&
           secondarySize <= wire::kMaxPayloadBytes - primary.size();
}

XPCResult failure(PlatformError error) {
    XPCResult result;
    result.error.emplace(std::move(error));
    return result;
}

}  // namespace

// ---- XPCReply ----

struct XPCReply::State {
    std::atomic<bool> sent{false};
    std::function<void(Bytes, WriteCompletion)> deliver;
};

bool XPCReply::send(Bytes reply) const { return send(std::move(reply), nullptr); }

bool XPCReply::send(Bytes reply, WriteCompletion onWritten) const {
    if (!state_ || state_->sent.exchange(true)) {
        if (onWritten) onWritten(false);
        return false;
    }
    auto deliver = std::move(state_->deliver);
    if (deliver) {
        deliver(std::move(reply), std::move(onWritten));
    } else if (onWritten) {
        onWritten(false);
    }
    return true;
}

bool XPCReply::sent() const { return state_ && state_->sent.load(); }

// ---- XPCInterface ----

XPCInterface& XPCInterface::onCall(const std::string& selector, CallHandler handler) {
    calls_[selector] = std::move(handler);
    return *this;
}

XPCInterface& XPCInterface::onOneWay(const std::string& selector, OneWayHandler handler) {
    oneWays_[selector] = std::move(handler);
    return *this;
}

// ---- XPCConnection internals ----

// One connected socket. A client connection gets a new link each time it
// reaches a (possibly fresh) service process after an interruption.
struct XPCConnection::Link {
    Link(int socket, pid_t pid) : fd(socket), peerPid(pid) {}
    int fd;
    pid_t peerPid;
    std::atomic<bool> closing{false};
    std::map<std::uint64_t, ReplyHandler> pending;  // guarded by Shared::mutex
    detail::SerialQueue writer;

    // onWritten, when given, learns whether the frame went out whole.
    void post(wire::Frame frame, WriteCompletion onWritten = nullptr) {
        auto once = std::make_shared<WriteOnce>(std::move(onWritten));
        const bool queued = writer.post([this, frame = std::move(frame), once] {
            if (closing) return;  // the frame is dropped: once reports false
            try {
                wire::writeFrame(fd, frame);
                once->complete(true);
            } catch (const PlatformError&) {
                // The peer is gone; the reader sees the end and settles it.
                ::shutdown(fd, SHUT_RDWR);
            }
        });
        if (!queued) once->complete(false);
    }

    // Reports false for a frame whose job is released without writing it.
    struct WriteOnce {
        explicit WriteOnce(WriteCompletion c) : completion(std::move(c)) {}
        ~WriteOnce() { complete(false); }
        void complete(bool written) {
            if (auto c = std::exchange(completion, nullptr)) c(written);
        }
        WriteCompletion completion;
    };
};

struct XPCConnection::Shared : std::enable_shared_from_this<XPCConnection::Shared> {
    Shared(Role r, std::string name, int fd) : role(r), serviceName(std::move(name)), adoptedFd(fd) {}
    ~Shared() {
        if (adoptedFd >= 0) ::close(adoptedFd);
    }

    const Role role;
    const std::string serviceName;

    mutable std::mutex mutex;
    State state = State::created;
    XPCInterface interface;
    std::function<void()> onInterrupted;
    std::function<void()> onInvalidated;
    std::function<void()> closedObserver;
    bool invalidationDelivered = false;
    std::shared_ptr<Link> link;
    int adoptedFd;
    std::uint64_t nextId = 1;
    detail::SerialQueue delivery;

    // Moves to invalidated while no link is up; the handler runs once.
    void invalidateWithoutLinkLocked() {
        state = State::invalidated;
        if (adoptedFd >= 0) {
            ::close(adoptedFd);
            adoptedFd = -1;
        }
        if (invalidationDelivered) return;
        invalidationDelivered = true;
        if (onInvalidated) delivery.post(std::move(onInvalidated));
        if (closedObserver) delivery.post(std::move(closedObserver));
        releaseHandlersLocked();
    }

    void releaseHandlersLocked() {
        onInterrupted = nullptr;
        onInvalidated = nullptr;
        closedObserver = nullptr;
        interface = XPCInterface();
    }

    void startLinkLocked(int fd, pid_t pid) {
        link = std::make_shared<Link>(fd, pid);
        state = State::active;
        std::thread([self = shared_from_this(), l = link] { self->readLoop(l); }).detach();
    }

    // Brings the connection up from created or interrupted. Returns false
    // (and invalidates) when that cannot be done.
    bool connectLocked() {
        if (role == Role::client) {
            try {
                auto endpoint = detail::connectToService(serviceName);
                startLinkLocked(endpoint.fd, endpoint.pid);
                return true;
            } catch (const PlatformError&) {
                invalidateWithoutLinkLocked();
                return false;
            }
        }
        if (state == State::created && adoptedFd >= 0) {
            int fd = adoptedFd;
            adoptedFd = -1;
            startLinkLocked(fd, wire::peerProcessIdentifier(fd));
            return true;
        }
        invalidateWithoutLinkLocked();
        return false;
    }

    void resume() {
        std::lock_guard lock(mutex);
        if (state == State::created) connectLocked();
    }

    void invalidate() {
        std::lock_guard lock(mutex);
        if (state == State::invalidated) return;
        if (link) {
            state = State::invalidated;
            ::shutdown(link->fd, SHUT_RD);  // the reader wakes up and settles the rest
            return;
        }
        invalidateWithoutLinkLocked();
    }

    void send(XPCMessage message, ReplyHandler onReply, bool expectsReply) {
        if (message.selector.empty() || !fitsLimits(message.selector, message.primary, message.secondary)) {
            if (onReply) {
                int err = message.selector.empty() ? EINVAL : EMSGSIZE;
                delivery.post([onReply = std::move(onReply), err] { onReply(failure(PlatformError::posix(err, "xpc send"))); });
            }
            return;
        }
        std::lock_guard lock(mutex);
        if (state == State::created || state == State::interrupted) connectLocked();
        if (state == State::invalidated || !link) {
            if (onReply) {
                delivery.post([onReply = std::move(onReply)] {
                    onReply(failure(makeXPCError(XPCErrorCode::connectionInvalid)));
                });
            }
            return;
        }
        wire::Frame frame;
        frame.kind = expectsReply ? wire::FrameKind::call : wire::FrameKind::oneWay;
        frame.id = nextId++;
        frame.selector = std::move(message.selector);
        frame.primary = std::move(message.primary);
        frame.secondary = std::move(message.secondary);
        if (expectsReply) link->pending.emplace(frame.id, std::move(onReply));
        link->post(std::move(frame));
    }

    void readLoop(const std::shared_ptr<Link>& l) {
        EndReason reason = EndReason::vanished;
        try {
            for (;;) {
                auto frame = wire::readFrame(l->fd);
                if (!frame) break;
                if (frame->kind == wire::FrameKind::goodbye) {
                    reason = EndReason::goodbye;
                    break;
                }
                if (frame->kind == wire::FrameKind::reply) {
                    handleReply(l, std::move(*frame));
                } else if (!handleMessage(l, std::move(*frame))) {
                    reason = EndReason::protocolError;
                    break;
                }
            }
        } catch (const PlatformError& e) {
            if (e.code() == EBADMSG || e.code() == EMSGSIZE) reason = EndReason::protocolError;
        }
        linkEnded(l, reason);
    }

    void handleReply(const std::shared_ptr<Link>& l, wire::Frame frame) {
        ReplyHandler handler;
        {
            std::lock_guard lock(mutex);
            auto it = l->pending.find(frame.id);
            if (it == l->pending.end()) return;  // answered already, or never asked
            handler = std::move(it->second);
            l->pending.erase(it);
        }
        delivery.post([handler = std::move(handler), bytes = std::move(frame.primary)]() mutable {
            XPCResult result;
            result.reply.emplace(std::move(bytes));
            handler(std::move(result));
        });
    }

    // Runs the completion where the connection's handlers run, or right here
    // once the connection is gone.
    static WriteCompletion onDeliveryThread(std::weak_ptr<Shared> weakSelf, WriteCompletion completion) {
        return [weakSelf = std::move(weakSelf), completion = std::move(completion)](bool written) {
            if (auto self = weakSelf.lock()) {
                if (self->delivery.post([completion, written] { completion(written); })) return;
            }
            completion(written);
        };
    }

    // Returns false for a message this end does not export.
    bool handleMessage(const std::shared_ptr<Link>& l, wire::Frame frame) {
        std::lock_guard lock(mutex);
        if (state == State::invalidated) return true;
        XPCMessage message{std::move(frame.selector), std::move(frame.primary), std::move(frame.secondary)};
        if (frame.kind == wire::FrameKind::oneWay) {
            auto it = interface.oneWays_.find(message.selector);
            if (it == interface.oneWays_.end()) return false;
            delivery.post([handler = it->second, message = std::move(message)]() mutable {
                handler(std::move(message));
            });
            return true;
        }
        auto it = interface.calls_.find(message.selector);
        if (it == interface.calls_.end()) return false;
        std::weak_ptr<Link> weakLink = l;
        std::weak_ptr<Shared> weakSelf = weak_from_this();
        XPCReply reply = XPCConnection::makeReply([weakLink, weakSelf, id = frame.id](Bytes bytes,
                                                                                     WriteCompletion onWritten) {
            if (onWritten) onWritten = onDeliveryThread(weakSelf, std::move(onWritten));
            auto target = weakLink.lock();
            if (!target || target->closing || bytes.size() > wire::kMaxPayloadBytes) {
                if (onWritten) onWritten(false);
                return;
            }
            wire::Frame answer;
            answer.kind = wire::FrameKind::reply;
            answer.id = id;
            answer.primary = std::move(bytes);
            target->post(std::move(answer), std::move(onWritten));
        });
        delivery.post([handler = it->second, message = std::move(message), reply]() mutable {
            handler(std::move(message), reply);
        });
        return true;
    }

    void linkEnded(const std::shared_ptr<Link>& l, EndReason reason) {
        std::vector<ReplyHandler> failed;
        std::function<void()> event;
        std::function<void()> observer;
        XPCErrorCode code = XPCErrorCode::connectionInvalid;
        bool local = false;
        {
            std::lock_guard lock(mutex);
            l->closing = true;
            for (auto& [id, handler] : l->pending) failed.push_back(std::move(handler));
            l->pending.clear();
            if (link == l) link.reset();
            local = state == State::invalidated;
            if (!local && role == Role::client && reason == EndReason::vanished) {
                state = State::interrupted;
                code = XPCErrorCode::connectionInterrupted;
                event = onInterrupted;
            } else {
                state = State::invalidated;
                if (!invalidationDelivered) {
                    invalidationDelivered = true;
                    event = std::move(onInvalidated);
                    observer = std::move(closedObserver);
                    releaseHandlersLocked();
                }
            }
            for (auto& handler : failed) {
                delivery.post([handler = std::move(handler), code] {
                    handler(failure(makeXPCError(code)));
                });
            }
            if (event) delivery.post(std::move(event));
            if (observer) delivery.post(std::move(observer));
        }

        if (local) {
            // Tell the peer this end closed on purpose, so that a client
            // sees an invalidation rather than a service that died.
            l->writer.post([l] {
                wire::Frame goodbye;
                goodbye.kind = wire::FrameKind::goodbye;
                try {
                    wire::writeFrame(l->fd, goodbye);
                } catch (const PlatformError&) {
                }
                ::shutdown(l->fd, SHUT_RDWR);
            });
        } else {
            ::shutdown(l->fd, SHUT_RDWR);  // also frees a writer blocked on the dead peer
        }
        l->writer.drainAndStop();
        ::close(l->fd);
        l->fd = -1;
    }
};

// ---- XPCConnection ----

XPCConnection::XPCConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

XPCConnection::~XPCConnection() { shared_->invalidate(); }

std::shared_ptr<XPCConnection> XPCConnection::toService(const std::string& serviceName) {
    return std::shared_ptr<XPCConnection>(new XPCConnection(std::make_shared<Shared>(Role::client, serviceName, -1)));
}

std::shared_ptr<XPCConnection> XPCConnection::fromSocket(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::shared_ptr<XPCConnection>(new XPCConnection(std::make_shared<Shared>(Role::socket, std::string(), fd)));
}

std::shared_ptr<XPCConnection> XPCConnection::accepted(int fd) {
    return std::shared_ptr<XPCConnection>(new XPCConnection(std::make_shared<Shared>(Role::service, std::string(), fd)));
}

XPCReply XPCConnection::makeReply(std::function<void(Bytes, WriteCompletion)> deliver) {
    auto state = std::make_shared<XPCReply::State>();
    state->deliver = std::move(deliver);
    return XPCReply(std::move(state));
}

const std::string& XPCConnection::serviceName() const { return shared_->serviceName; }

void XPCConnection::setExportedInterface(XPCInterface interface) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state != State::invalidated) shared_->interface = std::move(interface);
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state != State::invalidated) shared_->onInterrupted = std::move(handler);
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state != State::invalidated) shared_->onInvalidated = std::move(handler);
}

void XPCConnection::setClosedObserver(std::function<void()> observer) {
    std::lock_guard lock(shared_->mutex);
    shared_->closedObserver = std::move(observer);
}

void XPCConnection::resume() { shared_->resume(); }

void XPCConnection::invalidate() { shared_->invalidate(); }

void XPCConnection::send(XPCMessage message, ReplyHandler onReply) {
    if (!onReply) onReply = [](XPCResult) {};
    shared_->send(std::move(message), std::move(onReply), true);
}

void XPCConnection::sendOneWay(XPCMessage message) { shared_->send(std::move(message), nullptr, false); }

pid_t XPCConnection::processIdentifier() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->link ? shared_->link->peerPid : 0;
}

void XPCConnection::refuse() {
    int fd = -1;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state != State::created) return;
        shared_->state = State::invalidated;
        shared_->invalidationDelivered = true;
        shared_->releaseHandlersLocked();
        fd = shared_->adoptedFd;
        shared_->adoptedFd = -1;
    }
    if (fd < 0) return;
    wire::Frame goodbye;
    goodbye.kind = wire::FrameKind::goodbye;
    try {
        wire::writeFrame(fd, goodbye);
    } catch (const PlatformError&) {
    }
    ::close(fd);
}

}  // namespace platform::xpc
