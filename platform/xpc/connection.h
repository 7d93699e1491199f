#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/xpc/wire.h"

namespace platform::xpc {

// One remote call or one-way message: a selector and one or two byte buffers
// (each normally one binary property list; a second buffer carries samples).
struct XPCMessage {
    std::string selector;
    Bytes primary;
    std::optional<Bytes> secondary;
};

// What a reply handler receives: the reply bytes, or the error that ended
// the call first (connectionInterrupted, connectionInvalid, or EMSGSIZE in
// the posix domain for a message over the size limit).
struct XPCResult {
    std::optional<Bytes> reply;
    std::optional<platform::foundation::PlatformError> error;
    bool ok() const { return reply.has_value(); }
};

using ReplyHandler = std::function<void(XPCResult)>;

// Told once whether a reply frame was written to the socket whole (true) or
// never will be (false).
using WriteCompletion = std::function<void(bool written)>;

// The reply side of one call on the exporting end. Copies share one state:
// the first send goes to the caller, every later one is ignored. A call whose
// reply is never sent fails at the caller when the connection ends.
class XPCReply {
public:
    // Returns whether this send was the one handed to the connection. Handing
    // over is not writing: the link may still close before the frame goes out.
    bool send(Bytes reply) const;
    // The same, and onWritten runs exactly once, on the connection's delivery
    // thread (or, once the connection is gone, on the calling thread): true
    // after the whole frame was written to the socket, false when it was not
    // (a later send, a closed or invalidated link, a failed write, a reply
    // over the size limit). Written means handed to the kernel, not read by
    // the peer.
    bool send(Bytes reply, WriteCompletion onWritten) const;
    bool sent() const;

private:
    friend class XPCConnection;
    struct State;
    explicit XPCReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The selectors one end exports, each with a handler.
class XPCInterface {
public:
    using CallHandler = std::function<void(XPCMessage message, XPCReply reply)>;
    using OneWayHandler = std::function<void(XPCMessage message)>;

    XPCInterface& onCall(const std::string& selector, CallHandler handler);
    XPCInterface& onOneWay(const std::string& selector, OneWayHandler handler);

private:
    friend class XPCConnection;
    std::map<std::string, CallHandler> calls_;
    std::map<std::string, OneWayHandler> oneWays_;
};

// A bidirectional message connection to a service process, or, on the
// service side, from a client.
//
// Threading: every handler of a connection (reply handlers, exported
// handlers, interruption and invalidation) runs on that connection's own
// delivery thread, one at a time, in the order the events arrived. Different
// connections deliver on different threads. Methods may be called from any
// thread, including from inside handlers. Handlers run asynchronously, also
// after invalidate() has returned, so what they capture must outlive them.
// Sending never blocks on the peer: frames are written by a writer thread
// per connection.
//
// Events:
// - interrupted (client connections only): the service process ended. Calls
//   in flight fail with connectionInterrupted; the next send starts a fresh
//   service process.
// - invalidated: the connection is closed for good, by invalidate() on
//   either end, a refusal by the service, a service that cannot be started,
//   a malformed frame or a call of a selector this end does not export; on
//   the service side also the client going away. Calls in flight and later
//   sends fail with connectionInvalid. Fires once; the handlers and the
//   exported interface are released afterwards.
class XPCConnection {
public:
    // A connection to the service registered under serviceName
    // (ServiceDirectory). Nothing happens until resume() or the first send.
    static std::shared_ptr<XPCConnection> toService(const std::string& serviceName);

    // Wraps an already connected AF_UNIX stream socket whose peer speaks this
    // framing (adopts fd). Its end is an invalidation, never an interruption.
    static std::shared_ptr<XPCConnection> fromSocket(int fd);

    ~XPCConnection();  // invalidates
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    const std::string& serviceName() const;

    // Set these before resume().
    void setExportedInterface(XPCInterface interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    // Connects (for a service connection: starts or reaches the service
    // process). A connection that cannot be made is invalidated.
    void resume();
    void invalidate();

    // A call with a reply; the handler runs exactly once.
    void send(XPCMessage message, ReplyHandler onReply);
    // A message without a reply.
    void sendOneWay(XPCMessage message);

    // The process on the other end, or 0 while not connected.
    pid_t processIdentifier() const;

private:
    friend class XPCListener;
    struct Shared;
    struct Link;
    explicit XPCConnection(std::shared_ptr<Shared> shared);

    // For the listener: a connection handed over to this service process.
    static std::shared_ptr<XPCConnection> accepted(int fd);
    // Tells the client it was refused and closes, without running handlers.
    void refuse();
    // Runs on the delivery thread after the invalidation handler.
    void setClosedObserver(std::function<void()> observer);
    static XPCReply makeReply(std::function<void(Bytes, WriteCompletion)> deliver);

    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::xpc
