// A service program for the connection tests. Selectors:
//   echo        reply = primary followed by the secondary buffer
//   pid         reply = this process's pid, as text
//   connections reply = number of connections accepted so far, as text
//   closed      reply = number of accepted connections invalidated so far
//   refuseNext  the next new connection is refused; reply "ok"
//   noReply     the reply is dropped unsent
//   replyTwice  replies "first", then "second"
//   crash       (one-way) abort()
//   exit        (one-way) _exit(0)
//   invalidate  (one-way) the service invalidates this connection
//   descriptors reply = the descriptors open when main started, e.g. "0,1,2,3"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/xpc/listener.h"

using namespace platform::xpc;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string startupDescriptors;

std::string openDescriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return "?";
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::stoi(entry->d_name) == own) continue;
        list += (list.empty() ? "" : ",") + std::string(entry->d_name);
    }
    ::closedir(dir);
    return list;
}

class EchoDelegate : public XPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(XPCListener&, const std::shared_ptr<XPCConnection>& connection) override {
        if (refuseNext_.exchange(false)) return false;
        ++accepted_;
        std::weak_ptr<XPCConnection> weak = connection;
        XPCInterface exported;
        exported
            .onCall("echo",
                    [](XPCMessage m, XPCReply reply) {
                        Bytes out = std::move(m.primary);
                        if (m.secondary) out.insert(out.end(), m.secondary->begin(), m.secondary->end());
                        reply.send(std::move(out));
                    })
            .onCall("pid", [](XPCMessage, XPCReply reply) { reply.send(text(std::to_string(::getpid()))); })
            .onCall("connections",
                    [this](XPCMessage, XPCReply reply) { reply.send(text(std::to_string(accepted_.load()))); })
            .onCall("closed", [this](XPCMessage, XPCReply reply) { reply.send(text(std::to_string(closed_.load()))); })
            .onCall("refuseNext",
                    [this](XPCMessage, XPCReply reply) {
                        refuseNext_ = true;
                        reply.send(text("ok"));
                    })
            .onCall("descriptors", [](XPCMessage, XPCReply reply) { reply.send(text(startupDescriptors)); })
            .onCall("noReply", [](XPCMessage, XPCReply) {})
            .onCall("replyTwice",
                    [](XPCMessage, XPCReply reply) {
                        reply.send(text("first"));
                        reply.send(text("second"));
                    })
            .onOneWay("crash", [](XPCMessage) { std::abort(); })
            .onOneWay("exit", [](XPCMessage) { ::_exit(0); })
            .onOneWay("invalidate", [weak](XPCMessage) {
                if (auto c = weak.lock()) c->invalidate();
            });
        connection->setExportedInterface(std::move(exported));
        connection->setInvalidationHandler([this] { ++closed_; });
        connection->resume();
        return true;
    }

private:
    std::atomic<bool> refuseNext_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
};

}  // namespace

int main() {
    startupDescriptors = openDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    auto& listener = XPCListener::serviceListener();
    listener.setDelegate(std::make_shared<EchoDelegate>());
    listener.setIdleExitHandler([] { ::_exit(0); });  // nothing of its own to finish
    listener.resume();
    for (;;) ::pause();
}
