// The write confirmation of replies: a reply's sender learns once whether
// the frame went out whole, so that work depending on the client having the
// reply (such as removing what the reply carried) waits for it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/xpc/connection.h"
#include "platform/xpc/wire.h"
#include "tests/platform/xpc/test_support.h"

namespace {

using namespace platform::xpc;
using namespace xpctest;

// Every confirmation given, and the thread it ran on.
class Confirmations {
public:
    WriteCompletion handler() {
        return [state = state_](bool written) {
            {
                std::lock_guard lock(state->mutex);
                state->values.push_back(written);
                state->threads.push_back(std::this_thread::get_id());
            }
            state->count.bump();
        };
    }
    bool waitFor(int n) { return state_->count.waitFor(n); }
    std::vector<bool> values() const {
        std::lock_guard lock(state_->mutex);
        return state_->values;
    }
    std::thread::id thread(std::size_t i) const {
        std::lock_guard lock(state_->mutex);
        return state_->threads.at(i);
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<bool> values;
        std::vector<std::thread::id> threads;
        Counter count;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The serving end of a socket pair: its "hold" call keeps the reply for the
// test to send.
class Server {
public:
    explicit Server(int fd) : connection_(XPCConnection::fromSocket(fd)) {
        XPCInterface exported;
        exported.onCall("hold", [state = state_](XPCMessage, XPCReply reply) {
            {
                std::lock_guard lock(state->mutex);
                state->reply = reply;
                state->handlerThread = std::this_thread::get_id();
            }
            state->calls.bump();
        });
        connection_->setExportedInterface(std::move(exported));
        connection_->setInvalidationHandler(invalidated.handler());
        connection_->resume();
    }

    // The reply of the held call, once it arrived.
    std::optional<XPCReply> heldReply() {
        if (!state_->calls.waitFor(1)) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return state_->reply;
    }
    std::thread::id handlerThread() const {
        std::lock_guard lock(state_->mutex);
        return state_->handlerThread;
    }

    Counter invalidated;

private:
    struct State {
        std::mutex mutex;
        std::optional<XPCReply> reply;
        std::thread::id handlerThread;
        Counter calls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<XPCConnection> connection_;
};

struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = std::make_unique<Server>(fds[0]);
        clientFd = fds[1];
    }
    std::unique_ptr<Server> server;
    int clientFd = -1;
};

TEST(XPCReplyWrite, AWrittenReplyIsConfirmedOnceOnTheDeliveryThreadAndALaterSendIsNot) {
    Pair pair;
    auto client = XPCConnection::fromSocket(pair.clientFd);
    client->resume();
    Replies replies;
    client->send({"hold", {}, std::nullopt}, replies.handler());
    auto reply = pair.server->heldReply();
    ASSERT_TRUE(reply.has_value());

    Confirmations confirmations;
    EXPECT_TRUE(reply->send(text("answer"), confirmations.handler()));
    ASSERT_TRUE(replies.waitFor(1));
    ASSERT_TRUE(replies.results().front().ok());
    EXPECT_EQ(str(*replies.results().front().reply), "answer");
    ASSERT_TRUE(confirmations.waitFor(1));
    EXPECT_EQ(confirmations.thread(0), pair.server->handlerThread());

    EXPECT_FALSE(reply->send(text("again"), confirmations.handler()));
    ASSERT_TRUE(confirmations.waitFor(2));
    EXPECT_EQ(confirmations.values(), (std::vector<bool>{true, false}));
    client->invalidate();
}

TEST(XPCReplyWrite, AReplyToAClientThatHasGoneIsNotWritten) {
    Pair pair;
    auto client = XPCConnection::fromSocket(pair.clientFd);
    client->resume();
    client->send({"hold", {}, std::nullopt}, [](XPCResult) {});
    auto reply = pair.server->heldReply();
    ASSERT_TRUE(reply.has_value());
    client->invalidate();
    ASSERT_TRUE(pair.server->invalidated.waitFor(1));

    Confirmations confirmations;
    EXPECT_TRUE(reply->send(text("too late"), confirmations.handler()));  // the first send, handed over
    ASSERT_TRUE(confirmations.waitFor(1));
    EXPECT_EQ(confirmations.values(), std::vector<bool>{false});
}

TEST(XPCReplyWrite, AReplyWhoseReaderStopsMidFrameAndLeavesIsNotWritten) {
    Pair pair;
    wire::Frame call;
    call.kind = wire::FrameKind::call;
    call.id = 1;
    call.selector = "hold";
    wire::writeFrame(pair.clientFd, call);
    auto reply = pair.server->heldReply();
    ASSERT_TRUE(reply.has_value());

    // Far more than a socket buffer holds: the writer is still inside the
    // frame when the client reads its header and goes away.
    Confirmations confirmations;
    EXPECT_TRUE(reply->send(Bytes(64u << 20, 0x5a), confirmations.handler()));
    std::uint8_t header[wire::kHeaderBytes];
    ASSERT_EQ(::recv(pair.clientFd, header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
    ::close(pair.clientFd);

    ASSERT_TRUE(confirmations.waitFor(1));
    EXPECT_EQ(confirmations.values(), std::vector<bool>{false});
}

}  // namespace
