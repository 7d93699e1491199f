// The service side in this process: a listener on a control socket pair,
// clients on stream sockets handed over the same way the launcher does.

#include "platform/xpc/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <future>

#include "platform/xpc/transaction.h"
#include "platform/xpc/wire.h"
#include "tests/platform/xpc/test_support.h"

namespace {

using namespace platform::xpc;
using namespace xpctest;

class Delegate : public XPCListenerDelegate {
public:
    std::function<void(XPCConnection&)> configure;
    bool accept = true;
    Counter asked;
    Counter serviceSideInvalidations;

    bool shouldAcceptNewConnection(XPCListener&, const std::shared_ptr<XPCConnection>& connection) override {
        asked.bump();
        if (!accept) return false;
        XPCInterface exported;
        exported.onCall("echo", [](XPCMessage m, XPCReply reply) { reply.send(std::move(m.primary)); });
        connection->setExportedInterface(std::move(exported));
        if (configure) configure(*connection);
        connection->setInvalidationHandler(serviceSideInvalidations.handler());
        connection->resume();
        return true;
    }
};

class XPCListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control_), 0);
        listener_ = std::make_unique<XPCListener>(control_[1]);
        listener_->setDelegate(delegate_);
        listener_->setIdleExitHandler(exits_.handler());
        listener_->resume();
    }
    void TearDown() override {
        listener_.reset();
        if (control_[0] >= 0) ::close(control_[0]);
    }

    // Our raw end of a new connection handed to the listener.
    int handOver(int type = SOCK_STREAM) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair), 0);
        wire::sendDescriptor(control_[0], pair[1]);
        ::close(pair[1]);
        return pair[0];
    }
    std::shared_ptr<XPCConnection> connect() {
        auto connection = XPCConnection::fromSocket(handOver());
        connection->resume();
        return connection;
    }
    void closeLauncherEnd() {
        ::close(control_[0]);
        control_[0] = -1;
    }

    int control_[2] = {-1, -1};
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
    Counter exits_;
    std::unique_ptr<XPCListener> listener_;
};

TEST_F(XPCListenerTest, AcceptedConnectionAnswersAndSeesTheClientGo) {
    auto client = connect();
    auto result = call(*client, "echo", text("hello"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(str(*result.reply), "hello");
    EXPECT_EQ(listener_->openConnectionCount(), 1u);

    client->invalidate();
    EXPECT_TRUE(delegate_->serviceSideInvalidations.waitFor(1));
    EXPECT_TRUE(eventually([&] { return listener_->openConnectionCount() == 0; }));
}

TEST_F(XPCListenerTest, RefusedConnectionIsInvalidatedAtTheClient) {
    delegate_->accept = false;
    auto client = XPCConnection::fromSocket(handOver());
    Counter invalidated;
    client->setInvalidationHandler(invalidated.handler());
    client->resume();
    EXPECT_TRUE(hasError(call(*client, "echo", text("x")), XPCErrorCode::connectionInvalid));
    EXPECT_TRUE(invalidated.waitFor(1));
    EXPECT_EQ(listener_->openConnectionCount(), 0u);
}

TEST_F(XPCListenerTest, OnlyStreamSocketsBecomeConnections) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    wire::sendDescriptor(control_[0], pipeFds[0]);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(handOver(SOCK_SEQPACKET));
    // A control message without a descriptor is dropped too.
    ASSERT_EQ(::send(control_[0], "C", 1, MSG_NOSIGNAL), 1);

    auto client = connect();  // handled after the three above: control messages are taken in order
    EXPECT_TRUE(call(*client, "echo", text("x")).ok());
    EXPECT_EQ(delegate_->asked.count(), 1);
}

// Our end of a socket pair made by a process running as `uid`: its peer
// credentials name that user. -1 when the helper process could not do it.
int socketOfAnotherUser(uid_t uid) {
    int carrier[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here on: this is a fork of a threaded process.
        int pair[2];
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(3);
        try {
            wire::sendDescriptor(carrier[1], pair[0]);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(carrier[1]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int received = -1;
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        char byte;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(carrier[0], &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) == 1) {
            if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&received, CMSG_DATA(header), sizeof received);
        }
    }
    ::close(carrier[0]);
    return received;
}

TEST_F(XPCListenerTest, SocketsMadeByAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket as another user needs root (the CI runs as root)";
    const uid_t nobody = 65534;
    const int foreign = socketOfAnotherUser(nobody);
    if (foreign < 0) GTEST_SKIP() << "could not switch a helper process to uid " << nobody;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    ASSERT_EQ(::getsockopt(foreign, SOL_SOCKET, SO_PEERCRED, &credentials, &size), 0);
    ASSERT_EQ(credentials.uid, nobody);

    // Hand over the other end of the foreign pair: its peer is the other user.
    wire::sendDescriptor(control_[0], foreign);
    ::close(foreign);
    auto client = connect();  // handled after the foreign one: control messages are taken in order
    EXPECT_TRUE(call(*client, "echo", text("x")).ok());
    EXPECT_EQ(delegate_->asked.count(), 1) << "a socket of another user reached the delegate";
}

TEST_F(XPCListenerTest, MalformedFramesEndTheServiceConnection) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string oversized(wire::kHeaderBytes, '\0');
    oversized.replace(0, 4, "VXPC");
    oversized[4] = 1;
    oversized[19] = 1;
    oversized[24] = 0x7f;  // primary length far over the cap
    const std::vector<Case> cases = {
        {"garbage header", std::string(wire::kHeaderBytes, 'z')},
        {"oversized header", oversized},
    };
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int raw = handOver();
        ASSERT_EQ(::send(raw, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(delegate_->serviceSideInvalidations.waitFor(++expected));
        char byte;
        EXPECT_EQ(::recv(raw, &byte, 1, 0), 0);  // the service closed its end
        ::close(raw);
    }
}

TEST_F(XPCListenerTest, CallOfAnUnexportedSelectorInvalidatesBothEnds) {
    auto client = connect();
    Counter invalidated;
    client->setInvalidationHandler(invalidated.handler());
    EXPECT_TRUE(hasError(call(*client, "notExported"), XPCErrorCode::connectionInvalid));
    EXPECT_TRUE(invalidated.waitFor(1));
    EXPECT_TRUE(delegate_->serviceSideInvalidations.waitFor(1));
}

TEST_F(XPCListenerTest, CallsOfOneConnectionRunOneAtATimeOthersRunAlongside) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> delivered{0};
    delegate_->configure = [&](XPCConnection& connection) {
        XPCInterface exported;
        exported
            .onCall("hold",
                    [&, released](XPCMessage, XPCReply reply) {
                        ++delivered;
                        released.wait();
                        reply.send(text("held"));
                    })
            .onCall("echo", [&](XPCMessage m, XPCReply reply) {
                ++delivered;
                reply.send(std::move(m.primary));
            });
        connection.setExportedInterface(std::move(exported));
    };
    auto first = connect();
    auto second = connect();
    Replies firstReplies;
    first->send({"hold", {}, std::nullopt}, firstReplies.handler());
    first->send({"echo", text("after hold"), std::nullopt}, firstReplies.handler());

    // The other connection is served while the first one's handler waits.
    auto other = call(*second, "echo", text("other"));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(str(*other.reply), "other");
    EXPECT_TRUE(eventually([&] { return delivered.load() >= 2; }));
    EXPECT_EQ(delivered.load(), 2);  // "hold" and the other connection's echo; not "after hold"
    EXPECT_TRUE(firstReplies.results().empty());

    release.set_value();
    ASSERT_TRUE(firstReplies.waitFor(2));
    auto results = firstReplies.results();
    EXPECT_EQ(str(*results[0].reply), "held");
    EXPECT_EQ(str(*results[1].reply), "after hold");
}

TEST_F(XPCListenerTest, WithoutItsLauncherTheServiceEndsOnceIdle) {
    EXPECT_EQ(openTransactionCount(), 0);
    auto client = connect();
    ASSERT_TRUE(call(*client, "echo").ok());
    transactionBegin();

    closeLauncherEnd();
    client->invalidate();
    EXPECT_TRUE(delegate_->serviceSideInvalidations.waitFor(1));
    EXPECT_TRUE(eventually([&] { return listener_->openConnectionCount() == 0; }));
    EXPECT_EQ(exits_.count(), 0);  // a transaction is still open

    transactionEnd();
    EXPECT_TRUE(exits_.waitFor(1));
    transactionEnd();  // unmatched: ignored
    EXPECT_EQ(openTransactionCount(), 0);
    EXPECT_EQ(exits_.count(), 1);
}

TEST_F(XPCListenerTest, WithoutItsLauncherAnIdleServiceEndsAtOnce) {
    closeLauncherEnd();
    EXPECT_TRUE(exits_.waitFor(1));
}

TEST_F(XPCListenerTest, ALiveLauncherKeepsAnIdleServiceRunning) {
    auto client = connect();
    ASSERT_TRUE(call(*client, "echo").ok());
    client->invalidate();
    EXPECT_TRUE(delegate_->serviceSideInvalidations.waitFor(1));
    EXPECT_TRUE(eventually([&] { return listener_->openConnectionCount() == 0; }));
    EXPECT_EQ(exits_.count(), 0);
}

}  // namespace
