#pragma once

#include <functional>
#include <memory>

#include "platform/xpc/connection.h"

namespace platform::xpc {

class XPCListener;

class XPCListenerDelegate {
public:
    virtual ~XPCListenerDelegate() = default;
    // Runs on the listener's thread, one new connection at a time. To accept,
    // set the exported interface and handlers, resume the connection and
    // return true; a refused connection is invalidated at the client.
    virtual bool shouldAcceptNewConnection(XPCListener& listener,
                                           const std::shared_ptr<XPCConnection>& connection) = 0;
};

// The service side: receives the connections the launcher hands over on the
// control socket. Only descriptors arriving on that socket are taken, and
// only AF_UNIX stream sockets made by a process of our own user.
//
// Accepted connections are kept alive by the listener until they are
// invalidated. When the launcher's end of the control socket closes (the
// application is gone), the idle handler runs once as soon as there is no
// open connection and no open transaction. The listener never ends the
// process itself: a service decides in its handler (a worker service ends
// only through its supervisor, which may still be ending a generation).
class XPCListener {
public:
    // The listener of this service process, on the control socket inherited as
    // descriptor 3. Throws PlatformError when the process was not started as
    // a service.
    static XPCListener& serviceListener();

    // A listener on the given control socket (an AF_UNIX seqpacket socket);
    // adopts it.
    explicit XPCListener(int controlFd);
    ~XPCListener();
    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    void setDelegate(std::shared_ptr<XPCListenerDelegate> delegate);
    // Default: none (the process goes on).
    void setIdleExitHandler(std::function<void()> handler);

    void resume();
    // Stops taking connections; accepted ones stay.
    void invalidate();

    std::size_t openConnectionCount() const;
    // Whether a delegate ever accepted a connection.
    bool hasAcceptedConnection() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::xpc
