// Client connections to a real service process (echo_service.cpp).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"
#include "tests/platform/xpc/test_support.h"

namespace {

using namespace platform::xpc;
using namespace xpctest;

// Each test run has its own service name, so its own service process.
std::string registerEchoService() {
    static int runs = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tarnwick.Velnor.Test.") + info->name() + "." + std::to_string(++runs);
    ServiceDirectory::registerService(name, VELNOR_XPC_ECHO_SERVICE);
    return name;
}

bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }  // reaped, not a zombie

struct Watched {
    std::shared_ptr<XPCConnection> connection;
    Counter interrupted;
    Counter invalidated;

    explicit Watched(const std::string& serviceName) : connection(XPCConnection::toService(serviceName)) {
        connection->setInterruptionHandler(interrupted.handler());
        connection->setInvalidationHandler(invalidated.handler());
        connection->resume();
    }
};

TEST(XPCService, FirstConnectionStartsTheServiceLaterOnesReachTheSameProcess) {
    const auto name = registerEchoService();
    EXPECT_FALSE(ServiceDirectory::runningProcess(name).has_value());

    auto first = XPCConnection::toService(name);
    first->resume();
    auto running = ServiceDirectory::runningProcess(name);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(callText(*first, "pid"), std::to_string(*running));
    EXPECT_EQ(first->processIdentifier(), *running);

    auto second = XPCConnection::toService(name);
    second->resume();
    EXPECT_EQ(callText(*second, "pid"), std::to_string(*running));
    EXPECT_EQ(callText(*second, "connections"), "2");
}

TEST(XPCService, TheServiceInheritsOnlyTheStandardDescriptorsAndItsControlSocket) {
    const auto name = registerEchoService();
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);  // not close-on-exec on purpose
    auto connection = XPCConnection::toService(name);
    connection->resume();
    ::close(leaky[0]);
    ::close(leaky[1]);
    EXPECT_EQ(callText(*connection, "descriptors"), "0,1,2,3");
}

TEST(XPCService, AServiceThatEndsInterruptsItsConnectionsAndTheNextCallStartsAFreshOne) {
    for (const char* ending : {"crash", "exit"}) {
        SCOPED_TRACE(ending);
        const auto name = registerEchoService() + "." + ending;
        ServiceDirectory::registerService(name, VELNOR_XPC_ECHO_SERVICE);
        Watched watched(name);
        const pid_t oldPid = watched.connection->processIdentifier();
        ASSERT_EQ(callText(*watched.connection, "pid"), std::to_string(oldPid));

        Replies pending;
        watched.connection->send({"noReply", {}, std::nullopt}, pending.handler());
        watched.connection->sendOneWay({ending, {}, std::nullopt});

        ASSERT_TRUE(pending.waitFor(1));
        EXPECT_TRUE(hasError(pending.results().front(), XPCErrorCode::connectionInterrupted));
        EXPECT_TRUE(watched.interrupted.waitFor(1));
        EXPECT_TRUE(eventually([&] { return processIsGone(oldPid); }));  // reaped by the launcher
        EXPECT_FALSE(ServiceDirectory::runningProcess(name).has_value());

        // The same connection object carries on with a new process.
        const std::string newPid = callText(*watched.connection, "pid");
        EXPECT_NE(newPid, std::to_string(oldPid));
        EXPECT_EQ(newPid, std::to_string(watched.connection->processIdentifier()));
        EXPECT_EQ(callText(*watched.connection, "connections"), "1");
        EXPECT_EQ(watched.interrupted.count(), 1);
        EXPECT_EQ(watched.invalidated.count(), 0);
        EXPECT_EQ(pending.results().size(), 1u);
    }
}

TEST(XPCService, ARefusedConnectionIsInvalidatedAndTheFirstKeepsWorking) {
    const auto name = registerEchoService();
    auto first = XPCConnection::toService(name);
    first->resume();
    ASSERT_EQ(callText(*first, "refuseNext"), "ok");

    Watched refused(name);
    EXPECT_TRUE(hasError(call(*refused.connection, "echo", text("x")), XPCErrorCode::connectionInvalid));
    EXPECT_TRUE(refused.invalidated.waitFor(1));
    EXPECT_EQ(refused.interrupted.count(), 0);
    // Invalid for good: no new process, no reconnection.
    EXPECT_TRUE(hasError(call(*refused.connection, "echo", text("x")), XPCErrorCode::connectionInvalid));

    EXPECT_EQ(callText(*first, "connections"), "1");
}

TEST(XPCService, FortyMegabyteMessagesWithASecondBufferTravelBothWays) {
    const auto name = registerEchoService();
    auto connection = XPCConnection::toService(name);
    connection->resume();

    Bytes record(1500);
    Bytes samples(40 * 1024 * 1024);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 13 + (i >> 20));

    auto result = call(*connection, "echo", record, samples);
    ASSERT_TRUE(result.ok()) << result.error->what();
    ASSERT_EQ(result.reply->size(), record.size() + samples.size());
    EXPECT_TRUE(std::equal(record.begin(), record.end(), result.reply->begin()));
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), result.reply->begin() + record.size()));
}

TEST(XPCService, ACallNeverAnsweredFailsWhenTheConnectionIsInvalidated) {
    const auto name = registerEchoService();
    Watched watched(name);
    Replies unanswered;
    watched.connection->send({"noReply", {}, std::nullopt}, unanswered.handler());
    ASSERT_TRUE(call(*watched.connection, "echo").ok());  // calls are served in order: noReply was seen

    watched.connection->invalidate();
    ASSERT_TRUE(unanswered.waitFor(1));
    EXPECT_TRUE(hasError(unanswered.results().front(), XPCErrorCode::connectionInvalid));
    EXPECT_TRUE(watched.invalidated.waitFor(1));
    EXPECT_TRUE(hasError(call(*watched.connection, "echo"), XPCErrorCode::connectionInvalid));
    EXPECT_EQ(watched.interrupted.count(), 0);
    EXPECT_EQ(watched.invalidated.count(), 1);
    EXPECT_EQ(unanswered.results().size(), 1u);
}

TEST(XPCService, AReplyIsDeliveredAtMostOnce) {
    const auto name = registerEchoService();
    auto connection = XPCConnection::toService(name);
    connection->resume();
    Replies twice;
    connection->send({"replyTwice", {}, std::nullopt}, twice.handler());
    auto next = call(*connection, "echo", text("next"));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(str(*next.reply), "next");  // the stray second reply did not land here
    ASSERT_TRUE(call(*connection, "echo").ok());

    auto results = twice.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(str(*results[0].reply), "first");
}

TEST(XPCService, TheServiceSeesAClientGoAway) {
    const auto name = registerEchoService();
    auto leaving = XPCConnection::toService(name);
    auto staying = XPCConnection::toService(name);
    leaving->resume();
    staying->resume();
    ASSERT_EQ(callText(*leaving, "closed"), "0");
    leaving->invalidate();
    EXPECT_TRUE(eventually([&] { return callText(*staying, "closed") == "1"; }));
}

TEST(XPCService, AServiceThatInvalidatesTheConnectionInvalidatesTheClient) {
    const auto name = registerEchoService();
    Watched watched(name);
    const pid_t pid = watched.connection->processIdentifier();
    Replies pending;
    watched.connection->send({"noReply", {}, std::nullopt}, pending.handler());
    watched.connection->sendOneWay({"invalidate", {}, std::nullopt});

    ASSERT_TRUE(pending.waitFor(1));
    EXPECT_TRUE(hasError(pending.results().front(), XPCErrorCode::connectionInvalid));
    EXPECT_TRUE(watched.invalidated.waitFor(1));
    EXPECT_EQ(watched.interrupted.count(), 0);

    auto again = XPCConnection::toService(name);  // the process lives on
    again->resume();
    EXPECT_EQ(callText(*again, "pid"), std::to_string(pid));
}

TEST(XPCService, AnUnknownServiceNameGivesAnInvalidConnection) {
    Watched watched("tarnwick.Velnor.Test.NeverRegistered");
    EXPECT_TRUE(watched.invalidated.waitFor(1));
    EXPECT_TRUE(hasError(call(*watched.connection, "echo"), XPCErrorCode::connectionInvalid));
    EXPECT_EQ(watched.interrupted.count(), 0);
}

TEST(XPCService, RegistrationNeedsAnAbsoluteProgramPath) {
    EXPECT_THROW(ServiceDirectory::registerService("tarnwick.Velnor.Test.Relative", "bin/service"),
                 platform::foundation::PlatformError);
    EXPECT_FALSE(ServiceDirectory::programPath("tarnwick.Velnor.Test.Relative").has_value());
}

}  // namespace
