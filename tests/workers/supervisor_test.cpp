// The supervisor with real child processes (the test child) on virtual time.

#include "workers/supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "tests/support/test_env.h"
#include "tests/workers/child_harness.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using platform::foundation::ManualClock;
using Op = VelnorModelWorkerOperation;
using Reason = VelnorModelWorkerExitReason;
using Termination = VelnorModelWorkerTerminationKind;
using Supervisor = VelnorDisposableModelWorkerSupervisor;
using TransportError = VelnorModelWorkerTransportError;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sets environment variables for the children spawned while it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::string value) : vars_{{std::move(name), std::move(value)}} {
        for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
    }

private:
    std::vector<std::pair<std::string, std::string>> vars_;
};

// A supervisor of the test child with its own folders, a manual clock and
// an exit handler that records instead of ending the test process.
class SupervisorFixture {
public:
    explicit SupervisorFixture(VelnorModelWorkerKind kind = VelnorModelWorkerKind::parakeet,
                               std::optional<fs::path> support = std::nullopt,
                               std::optional<fs::path> caches = std::nullopt)
        : support_(support.value_or(test::makeTempDir("support"))), caches_(caches.value_or(test::makeTempDir("caches"))) {
        Supervisor::Options options;
        options.helperExecutable = test::testChildPath();
        options.clock = clock;
        options.sleeper = [this](platform::foundation::Clock::Duration d) {
            ++sleeps;
            clock->advance(d);
        };
        options.applicationSupportDirectory = support_;
        options.cachesDirectory = caches_;
        supervisor = std::make_unique<Supervisor>(kind, options, [this](int32_t status) {
            std::lock_guard g(mu_);
            exits_.push_back(status);
        });
    }

    std::vector<int32_t> exits() {
        std::lock_guard g(mu_);
        return exits_;
    }
    std::optional<VelnorModelWorkerExitReport> report() const { return supervisor->reportStore().read(); }
    const fs::path& support() const { return support_; }
    const fs::path& caches() const { return caches_; }

    // Relays a request in the background, so the test can move the clock.
    std::future<Supervisor::Result> start(Op op, const std::string& payload, double timeout = 10,
                                          std::optional<Bytes> secondary = std::nullopt) {
        auto promise = std::make_shared<std::promise<Supervisor::Result>>();
        auto future = promise->get_future();
        supervisor->request(op, text(payload), std::move(secondary), timeout,
                            [promise](Supervisor::Result r) { promise->set_value(std::move(r)); });
        return future;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::atomic<int> sleeps{0};
    std::unique_ptr<Supervisor> supervisor;

private:
    fs::path support_, caches_;
    std::mutex mu_;
    std::vector<int32_t> exits_;
};

Supervisor::Response responseOf(std::future<Supervisor::Result>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = f.get();
    if (auto* e = std::get_if<std::exception_ptr>(&r)) {
        try {
            std::rethrow_exception(*e);
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "request failed: " << ex.what();
        }
        return {};
    }
    return std::get<Supervisor::Response>(std::move(r));
}

// The case name of what a request threw ("unexpectedEndOfFile", "requestTimedOut", ...).
std::string failureOf(std::future<Supervisor::Result>& f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "still waiting";
    auto r = f.get();
    auto* e = std::get_if<std::exception_ptr>(&r);
    if (!e) return "succeeded";
    try {
        std::rethrow_exception(*e);
    } catch (const TransportError& t) {
        return caseName(t.kind());
    } catch (const SupervisorFailure& s) {
        return s.what();
    } catch (const std::exception& x) {
        return std::string("other: ") + x.what();
    }
    return "unknown";
}

std::string failureOf(std::future<Supervisor::Result>&& f) { return failureOf(f); }

bool processGone(pid_t pid) {
    // A zombie still answers kill(0). Its leader turns Z before the other
    // threads have let go of the descriptors, so wait for them too.
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    size_t tasks = 0;
    for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++tasks;
    if (ec) return true;
    std::ifstream stat(proc / "stat");
    std::string all;
    std::getline(stat, all);
    const auto close = all.rfind(')');
    const bool zombie = all.empty() || (close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z');
    return zombie && tasks <= 1;
}

void waitUntilGone(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!processGone(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct ExpectedEnd {
    Reason reason;
    Termination termination;
    std::optional<int32_t> status;
    bool killSignalSent;
    bool hasGeneration;
};

void expectReport(const std::optional<VelnorModelWorkerExitReport>& report, std::optional<Op> operation, const ExpectedEnd& e,
                  const std::string& label = {}) {
    ASSERT_TRUE(report.has_value()) << label;
    EXPECT_EQ(report->schemaVersion, 1u) << label;
    EXPECT_EQ(report->operation, operation) << label;
    EXPECT_EQ(rawValue(report->reason), rawValue(e.reason)) << label;
    EXPECT_EQ(rawValue(report->terminationKind), rawValue(e.termination)) << label;
    EXPECT_EQ(report->terminationStatus, e.status) << label;
    EXPECT_EQ(report->killSignalSent, e.killSignalSent) << label;
    EXPECT_EQ(report->reapConfirmed, e.termination != Termination::notStarted) << label;
    EXPECT_EQ(report->workerGenerationID.has_value(), e.hasGeneration) << label;
}

TEST(Supervisor, HelloBindsTheNonceAndRequestsRoundTrip) {
    SupervisorFixture f;
    auto first = f.start(Op::parakeetHandshake, "echo one");
    const auto a = responseOf(first);
    EXPECT_EQ(a.payload, text("echo one"));
    EXPECT_GT(a.identity.processIdentifier, 0);
    EXPECT_FALSE(a.identity.generationID.isNil());

    Bytes big(1 << 20, 0x33);
    const auto b = f.supervisor->requestAndWait(Op::parakeetTranscribe, text("size"), big, 10);
    EXPECT_EQ(b.payload, text("4 1048576"));
    EXPECT_EQ(b.identity, a.identity) << "one generation serves every request";
    EXPECT_TRUE(f.exits().empty());
    EXPECT_EQ(f.report(), std::nullopt);
}

// A transcription child's allocator asks for transparent huge pages (its
// requests carry whole windows of audio), keeping the tunables the service
// already has and an explicit choice; the diarization child, under its
// memory ceiling, gets the service's tunables unchanged.
TEST(Supervisor, TheTranscriptionChildAsksForHugePagesAndKeepsAnExplicitChoice) {
    struct Case {
        VelnorModelWorkerKind kind;
        std::optional<std::string> serviceTunables;
        std::string childTunables;
    };
    const Case cases[] = {
        {VelnorModelWorkerKind::parakeet, std::nullopt, "glibc.malloc.hugetlb=1"},
        {VelnorModelWorkerKind::parakeet, "glibc.malloc.check=0", "glibc.malloc.check=0:glibc.malloc.hugetlb=1"},
        {VelnorModelWorkerKind::parakeet, "glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
        {VelnorModelWorkerKind::diarization, std::nullopt, "(unset)"},
        {VelnorModelWorkerKind::diarization, "glibc.malloc.check=0", "glibc.malloc.check=0"},
    };
    for (const auto& c : cases) {
        const bool parakeet = c.kind == VelnorModelWorkerKind::parakeet;
        SCOPED_TRACE((parakeet ? "parakeet, " : "diarization, ") + c.serviceTunables.value_or("no tunables"));
        ScopedEnvironment kind("VELNOR_TEST_CHILD_KIND", parakeet ? "parakeet" : "diarization");
        std::optional<ScopedEnvironment> tunables;
        if (c.serviceTunables) tunables.emplace("GLIBC_TUNABLES", *c.serviceTunables);
        SupervisorFixture f(c.kind);
        const auto reply = f.supervisor->requestAndWait(parakeet ? Op::parakeetHandshake : Op::diarizationHandshake,
                                                        text("env GLIBC_TUNABLES"), std::nullopt, 10);
        EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), c.childTunables);
    }
}

TEST(Supervisor, AChildThatFailsOrMisbehavesEndsTheGeneration) {
    struct Case {
        const char* name;
        std::string command;  // {nonce} and {seq} are filled in
        std::string failure;
        ExpectedEnd end;
    };
    const std::vector<Case> cases{
        {"crash", "crash", "unexpectedEndOfFile",
         {Reason::childExited, Termination::signalled, SIGABRT, true, true}},
        {"handler throws: the child ends itself with 74", "throw", "unexpectedEndOfFile",
         {Reason::childExited, Termination::exited, 74, true, true}},
        {"closes its socket", "close-socket", "unexpectedEndOfFile",
         {Reason::childExited, Termination::signalled, SIGKILL, true, true}},
        {"writes a record that does not decode", "malformed", "other: ",
         {Reason::childExited, Termination::signalled, SIGKILL, true, true}},
        {"announces more than 64 MiB", "oversize", "invalidFrameLength",
         {Reason::childExited, Termination::signalled, SIGKILL, true, true}},
        {"answers the previous sequence number", "forge sequence {nonce} {seq} parakeet_transcribe", "invalidProtocol",
         {Reason::protocolViolation, Termination::signalled, SIGKILL, true, true}},
        {"answers with another nonce", "forge nonce {nonce} {seq} parakeet_transcribe", "invalidProtocol",
         {Reason::protocolViolation, Termination::signalled, SIGKILL, true, true}},
        {"answers another operation", "forge operation {nonce} {seq} parakeet_transcribe", "invalidProtocol",
         {Reason::protocolViolation, Termination::signalled, SIGKILL, true, true}},
        {"answers as another process", "forge pid {nonce} {seq} parakeet_transcribe", "invalidProtocol",
         {Reason::protocolViolation, Termination::signalled, SIGKILL, true, true}},
        {"answers as another kind", "forge kind {nonce} {seq} parakeet_transcribe", "invalidProtocol",
         {Reason::protocolViolation, Termination::signalled, SIGKILL, true, true}},
        {"answers as another generation", "forge generation {nonce} {seq} parakeet_transcribe",
         "invalidChildIdentity", {Reason::protocolViolation, Termination::signalled, SIGKILL, true, true}},
    };
    for (const auto& c : cases) {
        SupervisorFixture f;
        auto hello = f.start(Op::parakeetHandshake, "echo");
        responseOf(hello);
        std::string command = c.command;
        if (auto p = command.find("{nonce}"); p != std::string::npos)
            command.replace(p, 7, f.supervisor->supervisorNonce().uuidString());
        if (auto p = command.find("{seq}"); p != std::string::npos) command.replace(p, 5, "3");
        const std::string failure = failureOf(f.start(Op::parakeetTranscribe, command));
        if (c.failure.rfind("other", 0) == 0) EXPECT_EQ(failure.rfind("other", 0), 0u) << c.name << ": " << failure;
        else EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(f.exits(), std::vector<int32_t>{70}) << c.name;
        expectReport(f.report(), Op::parakeetTranscribe, c.end, c.name);
    }
}

TEST(Supervisor, AChildThatRefusesTheHelloFrameEndsItselfWith74BeforeAnyGenerationIsBound) {
    // The child serves the other kind, so the supervisor's hello breaks its checks.
    ScopedEnvironment env("VELNOR_TEST_CHILD_KIND", "diarization");
    SupervisorFixture f;
    EXPECT_EQ(failureOf(f.start(Op::parakeetHandshake, "echo")), "unexpectedEndOfFile");
    EXPECT_EQ(f.exits(), std::vector<int32_t>{70});
    expectReport(f.report(), Op::parakeetHandshake, {Reason::childExited, Termination::exited, 74, true, false});
}

TEST(Supervisor, AChildKilledBetweenRequestsFailsTheNextWrite) {
    SupervisorFixture f;
    auto first = f.start(Op::parakeetHandshake, "echo");
    const pid_t pid = responseOf(first).identity.processIdentifier;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    waitUntilGone(pid);
    auto second = f.start(Op::parakeetTranscribe, "echo");
    auto r = second.get();
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(r));
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::systemCall);
        EXPECT_EQ(e.operation(), "write");
        EXPECT_EQ(e.code(), EPIPE);
    }
    EXPECT_EQ(f.exits(), std::vector<int32_t>{70});
    expectReport(f.report(), Op::parakeetTranscribe, {Reason::childExited, Termination::signalled, SIGKILL, true, true});
}

TEST(Supervisor, AChildThatHangsIsKilledAtTheDeadline) {
    SupervisorFixture f;
    auto first = f.start(Op::parakeetHandshake, "echo");
    responseOf(first);
    const std::string marker = test::makeTempDir("hang") + "/entered";
    auto hanging = f.start(Op::parakeetTranscribe, "hang " + marker, 10);
    ASSERT_TRUE(test::waitForFile(marker));
    f.clock->advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(hanging.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "not before the deadline";
    f.clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(failureOf(hanging), "requestTimedOut");
    EXPECT_EQ(f.exits(), std::vector<int32_t>{70});
    expectReport(f.report(), Op::parakeetTranscribe,
                 {Reason::requestTimeout, Termination::signalled, SIGKILL, true, true});
}

TEST(Supervisor, AHelloSlowerThanTheRequestDeadlineTimesOutAtThatDeadline) {
    const std::string marker = test::makeTempDir("stall") + "/started";
    ScopedEnvironment env("VELNOR_TEST_CHILD_STALL_MARKER", marker);
    SupervisorFixture f;
    auto request = f.start(Op::parakeetHandshake, "echo", 5);
    ASSERT_TRUE(test::waitForFile(marker));
    f.clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(failureOf(request), "requestTimedOut");
    expectReport(f.report(), Op::parakeetHandshake,
                 {Reason::requestTimeout, Termination::signalled, SIGKILL, true, false});
}

TEST(Supervisor, AChildOverItsMemoryCeilingEndsWith123) {
    ScopedEnvironment env("VELNOR_TEST_CHILD_MEMORY_CEILING", std::to_string(96u << 20));
    SupervisorFixture f;
    auto first = f.start(Op::parakeetHandshake, "echo");
    responseOf(first);
    EXPECT_EQ(failureOf(f.start(Op::parakeetTranscribe, "allocate 201326592")), "unexpectedEndOfFile");
    expectReport(f.report(), Op::parakeetTranscribe, {Reason::childExited, Termination::exited, 123, true, true});
}

TEST(Supervisor, ATimeoutThatIsNotPositiveAndFiniteTouchesNothing) {
    SupervisorFixture f;
    for (double t : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(failureOf(f.start(Op::parakeetHandshake, "echo", t)), "invalidProtocol") << t;
    }
    EXPECT_TRUE(f.exits().empty());
    EXPECT_EQ(f.report(), std::nullopt);
    auto ok = f.start(Op::parakeetHandshake, "echo");
    EXPECT_EQ(responseOf(ok).payload, text("echo"));
}

TEST(Supervisor, ARequestWhoseDeadlinePassedInTheQueueFails) {
    SupervisorFixture f;
    auto first = f.start(Op::parakeetHandshake, "echo");
    responseOf(first);
    const std::string marker = test::makeTempDir("hang") + "/entered";
    auto slow = f.start(Op::parakeetTranscribe, "hang " + marker, 100);
    ASSERT_TRUE(test::waitForFile(marker));
    auto queued = f.start(Op::parakeetTranscribe, "echo", 5);
    f.clock->advance(std::chrono::seconds(100));
    EXPECT_EQ(failureOf(slow), "requestTimedOut");
    EXPECT_EQ(failureOf(queued), "retirementRequested") << "the generation is over; nothing starts again";
    EXPECT_EQ(f.exits(), std::vector<int32_t>{70});
}

TEST(Supervisor, ARequestThatWaitedPastItsDeadlineBehindAnotherEndsTheGenerationOfAHealthyChild) {
    SupervisorFixture f;
    auto first = f.start(Op::parakeetHandshake, "echo");
    responseOf(first);
    const std::string dir = test::makeTempDir("queue");
    auto slow = f.start(Op::parakeetTranscribe, "wait " + dir + "/entered " + dir + "/go", 100);
    ASSERT_TRUE(test::waitForFile(dir + "/entered"));
    auto queued = f.start(Op::parakeetTranscribe, "echo", 5);
    // The queued request's deadline passes while the first is still served.
    f.clock->advance(std::chrono::seconds(6));
    { std::ofstream(dir + "/go").put('\n'); }
    EXPECT_EQ(responseOf(slow).payload, text("done")) << "the first request was answered in time";
    EXPECT_EQ(failureOf(queued), "deadlineExceeded");
    EXPECT_EQ(f.exits(), std::vector<int32_t>{70});
    expectReport(f.report(), Op::parakeetTranscribe,
                 {Reason::requestTimeout, Termination::signalled, SIGKILL, true, true});
}

TEST(Supervisor, AChildWhoseLifelineEndsExitsWith75AndTheNextGenerationFindsTheReport) {
    const fs::path support = test::makeTempDir("support"), caches = test::makeTempDir("caches");
    std::optional<VelnorModelWorkerExitReport> ended;
    UUID firstGeneration;
    {
        SupervisorFixture f(VelnorModelWorkerKind::parakeet, support, caches);
        auto first = f.start(Op::parakeetHandshake, "echo");
        const auto identity = responseOf(first).identity;
        firstGeneration = identity.generationID;
        // A byte on the lifeline ends the child the same way as its write end closing.
        {
            const std::string lifeline = "/proc/" + std::to_string(identity.processIdentifier) + "/fd/11";
            platform::foundation::UniqueFd end(::open(lifeline.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_GE(end.get(), 0) << lifeline;
            ASSERT_EQ(::write(end.get(), "x", 1), 1);
        }
        waitUntilGone(identity.processIdentifier);
        const std::string failure = failureOf(f.start(Op::parakeetTranscribe, "echo"));
        EXPECT_TRUE(failure == "systemCall" || failure == "unexpectedEndOfFile") << failure;
        EXPECT_EQ(f.exits(), std::vector<int32_t>{70});
        expectReport(f.report(), Op::parakeetTranscribe, {Reason::childExited, Termination::exited, 75, true, true});
        ended = f.report();
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->workerGenerationID, firstGeneration);
    SupervisorFixture next(VelnorModelWorkerKind::parakeet, support, caches);
    EXPECT_EQ(next.report(), ended);
    auto handshake = next.start(Op::parakeetHandshake, "echo");
    EXPECT_NE(responseOf(handshake).identity.generationID, firstGeneration);
}

TEST(Supervisor, ASecondSupervisorOfTheKindWaitsForTheGenerationLock) {
    SupervisorFixture first;
    auto running = first.start(Op::parakeetHandshake, "echo");
    responseOf(running);

    SupervisorFixture second(VelnorModelWorkerKind::parakeet, first.support());
    auto blocked = second.start(Op::parakeetHandshake, "echo", 10);
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(blocked.get()));
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::leaseUnavailable);
        EXPECT_EQ(e.code(), EWOULDBLOCK);
    }
    EXPECT_EQ(second.sleeps.load(), 100) << "polled every 20 ms for 2 s";
    EXPECT_EQ(second.exits(), std::vector<int32_t>{70});
    expectReport(second.report(), Op::parakeetHandshake,
                 {Reason::leaseUnavailable, Termination::notStarted, std::nullopt, false, false});

    // Another kind has its own lock.
    SupervisorFixture other(VelnorModelWorkerKind::diarization, first.support());
    ScopedEnvironment env("VELNOR_TEST_CHILD_KIND", "diarization");
    auto diarization = other.start(Op::diarizationHandshake, "echo");
    EXPECT_EQ(responseOf(diarization).payload, text("echo"));
}

TEST(Supervisor, LockPollingStopsAtTheRequestDeadline) {
    const fs::path support = test::makeTempDir("support");
    auto holder = openGenerationLockFile(VelnorModelWorkerKind::parakeet, support);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    SupervisorFixture f(VelnorModelWorkerKind::parakeet, support);
    // 0.5 s away: after 25 polls the deadline has passed before the next attempt.
    EXPECT_EQ(failureOf(f.start(Op::parakeetHandshake, "echo", 0.5)), "deadlineExceeded");
    EXPECT_EQ(f.sleeps.load(), 25);
    expectReport(f.report(), Op::parakeetHandshake,
                 {Reason::requestTimeout, Termination::notStarted, std::nullopt, false, false});
}

TEST(Supervisor, ATerminationRequestWhilePollingTheLockEndsThePolling) {
    const fs::path support = test::makeTempDir("support");
    auto holder = openGenerationLockFile(VelnorModelWorkerKind::parakeet, support);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    SupervisorFixture f(VelnorModelWorkerKind::parakeet, support);
    f.supervisor.reset();
    // A sleeper that asks for termination on its fifth wait.
    Supervisor* raw = nullptr;
    Supervisor::Options options;
    options.helperExecutable = test::testChildPath();
    options.clock = f.clock;
    options.applicationSupportDirectory = support;
    options.cachesDirectory = f.caches();
    std::atomic<int> waits{0};
    std::vector<int32_t> exits;
    std::mutex mu;
    options.sleeper = [&](platform::foundation::Clock::Duration d) {
        if (++waits == 5) raw->requestTermination(Reason::connectionInvalidated, std::nullopt);
        f.clock->advance(d);
    };
    Supervisor supervisor(VelnorModelWorkerKind::parakeet, options, [&](int32_t s) {
        std::lock_guard g(mu);
        exits.push_back(s);
    });
    raw = &supervisor;
    std::promise<Supervisor::Result> done;
    supervisor.request(Op::parakeetHandshake, text("echo"), std::nullopt, 10,
                       [&](Supervisor::Result r) { done.set_value(std::move(r)); });
    auto future = done.get_future();
    EXPECT_EQ(failureOf(future), "retirementRequested");
    EXPECT_EQ(waits.load(), 5);
    {
        std::lock_guard g(mu);
        EXPECT_EQ(exits, std::vector<int32_t>{70}) << "the failed request ends the generation first";
    }
    expectReport(supervisor.reportStore().read(), Op::parakeetHandshake,
                 {Reason::connectionInvalidated, Termination::notStarted, std::nullopt, false, false});
}

// Two termination requests recorded before the generation ends (both made
// while the I/O queue is still polling the lock): the first reason and the
// first retirement-report handler are kept; the second handler never runs.
TEST(Supervisor, TheFirstRetirementHandlerIsKept) {
    const fs::path support = test::makeTempDir("support");
    auto holder = openGenerationLockFile(VelnorModelWorkerKind::diarization, support);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    SupervisorFixture f(VelnorModelWorkerKind::diarization, support);
    f.supervisor.reset();
    Supervisor* raw = nullptr;
    std::promise<VelnorModelWorkerExitReport> firstHanded;
    std::atomic<int> firstCalls{0}, secondCalls{0};
    Supervisor::Options options;
    options.helperExecutable = test::testChildPath();
    options.clock = f.clock;
    options.applicationSupportDirectory = support;
    options.cachesDirectory = f.caches();
    std::atomic<int> waits{0};
    options.sleeper = [&](platform::foundation::Clock::Duration d) {
        if (++waits == 1) {
            raw->requestTermination(Reason::requestedRetirement, std::nullopt,
                                    [&](const VelnorModelWorkerExitReport& r) {
                                        if (++firstCalls == 1) firstHanded.set_value(r);
                                    });
            raw->requestTermination(Reason::connectionInvalidated, Op::diarizationHandshake,
                                    [&](const VelnorModelWorkerExitReport&) { ++secondCalls; });
        }
        f.clock->advance(d);
    };
    std::atomic<int> exits{0};
    Supervisor supervisor(VelnorModelWorkerKind::diarization, options, [&](int32_t) { ++exits; });
    raw = &supervisor;
    std::promise<Supervisor::Result> done;
    supervisor.request(Op::diarizationHandshake, text("echo"), std::nullopt, 10,
                       [&](Supervisor::Result r) { done.set_value(std::move(r)); });
    auto future = done.get_future();
    EXPECT_EQ(failureOf(future), "retirementRequested");
    auto handed = firstHanded.get_future();
    ASSERT_EQ(handed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(handed.get().reason, Reason::requestedRetirement);
    f.clock->advance(std::chrono::seconds(3));  // past the delayed exit
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exits.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(secondCalls.load(), 0);
}

TEST(Supervisor, TerminationBeforeAnyRequestStartsNoChild) {
    SupervisorFixture f;
    f.supervisor->requestTermination(Reason::requestedRetirement, std::nullopt);
    f.supervisor->requestTermination(Reason::connectionInvalidated, Op::parakeetHandshake);
    EXPECT_EQ(failureOf(f.start(Op::parakeetHandshake, "echo")), "retirementRequested");
    EXPECT_EQ(f.exits(), std::vector<int32_t>{0}) << "the process exits once";
    expectReport(f.report(), std::nullopt,
                 {Reason::requestedRetirement, Termination::notStarted, std::nullopt, false, false});
}

TEST(Supervisor, TerminationOfARunningGenerationKillsAndReapsTheChild) {
    SupervisorFixture f;
    auto first = f.start(Op::parakeetHandshake, "echo");
    const auto identity = responseOf(first).identity;
    f.supervisor->requestTermination(Reason::requestedRetirement, std::nullopt);
    EXPECT_EQ(failureOf(f.start(Op::parakeetHandshake, "echo")), "retirementRequested");
    EXPECT_EQ(f.exits(), std::vector<int32_t>{0});
    const auto report = f.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->reason, Reason::requestedRetirement);
    EXPECT_EQ(report->operation, std::nullopt);
    EXPECT_EQ(report->terminationKind, Termination::signalled);
    EXPECT_EQ(report->terminationStatus, SIGKILL);
    EXPECT_TRUE(report->killSignalSent);
    EXPECT_TRUE(report->reapConfirmed);
    EXPECT_EQ(report->workerGenerationID, identity.generationID);
    EXPECT_TRUE(processGone(identity.processIdentifier));
}

TEST(Supervisor, ConfirmedRetirementExitsTwoSecondsAfterTheReport) {
    SupervisorFixture f(VelnorModelWorkerKind::diarization);
    ScopedEnvironment env("VELNOR_TEST_CHILD_KIND", "diarization");
    auto first = f.start(Op::diarizationHandshake, "echo");
    responseOf(first);

    std::promise<VelnorModelWorkerExitReport> handed;
    std::atomic<int> handlerCalls{0};
    f.supervisor->requestTermination(Reason::requestedRetirement, Op::diarizationHandshake,
                                     [&](const VelnorModelWorkerExitReport& r) {
                                         ++handlerCalls;
                                         handed.set_value(r);
                                     });
    auto report = handed.get_future().get();
    EXPECT_EQ(report.reason, Reason::requestedRetirement);
    EXPECT_EQ(report, f.report());
    EXPECT_TRUE(f.exits().empty());
    EXPECT_EQ(failureOf(f.start(Op::diarizationHandshake, "echo")), "retirementRequested");

    f.clock->advance(std::chrono::milliseconds(1999));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.exits().empty());
    f.clock->advance(std::chrono::milliseconds(1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.exits().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(f.exits(), std::vector<int32_t>{0});
    f.clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(handlerCalls.load(), 1);
}

TEST(Supervisor, AnInvalidationDuringTheDelayedExitEndsAtOnce) {
    SupervisorFixture f(VelnorModelWorkerKind::diarization);
    std::promise<void> handed;
    f.supervisor->requestTermination(Reason::requestedRetirement, std::nullopt,
                                     [&](const VelnorModelWorkerExitReport&) { handed.set_value(); });
    handed.get_future().get();
    EXPECT_TRUE(f.exits().empty());
    f.supervisor->requestTermination(Reason::connectionInvalidated, std::nullopt);
    EXPECT_EQ(f.exits(), std::vector<int32_t>{0});
    f.clock->advance(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.exits(), std::vector<int32_t>{0}) << "the exit handler runs once";
}

TEST(Supervisor, TheNextSupervisorFindsThePreviousReport) {
    const fs::path support = test::makeTempDir("support"), caches = test::makeTempDir("caches");
    std::optional<VelnorModelWorkerExitReport> ended;
    {
        SupervisorFixture f(VelnorModelWorkerKind::parakeet, support, caches);
        auto first = f.start(Op::parakeetHandshake, "echo");
        responseOf(first);
        failureOf(f.start(Op::parakeetTranscribe, "crash"));
        ended = f.report();
        ASSERT_TRUE(ended.has_value());
    }
    SupervisorFixture next(VelnorModelWorkerKind::parakeet, support, caches);
    const auto previous = next.supervisor->reportStore().read();
    EXPECT_EQ(previous, ended);
    // The fresh generation starts: the lock was released with the old one.
    auto handshake = next.start(Op::parakeetHandshake, "echo");
    EXPECT_NE(responseOf(handshake).identity.generationID, ended->workerGenerationID);
    // Acknowledged once the reply carrying it was delivered.
    next.supervisor->reportStore().acknowledgeHandOver(previous->eventID);
    EXPECT_EQ(next.supervisor->reportStore().read(), std::nullopt);
}

TEST(Supervisor, AMissingHelperIsALaunchFailure) {
    SupervisorFixture f;
    Supervisor::Options options;
    options.helperExecutable = test::makeTempDir("nohelper") + "/VelnorParakeetModelWorker";
    options.clock = f.clock;
    options.applicationSupportDirectory = f.support();
    options.cachesDirectory = f.caches();
    std::vector<int32_t> exits;
    Supervisor supervisor(VelnorModelWorkerKind::parakeet, options, [&](int32_t s) { exits.push_back(s); });
    try {
        supervisor.requestAndWait(Op::parakeetHandshake, text("echo"), std::nullopt, 10);
        FAIL();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::childLaunchFailed);
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_EQ(exits, std::vector<int32_t>{70});
    expectReport(supervisor.reportStore().read(), Op::parakeetHandshake,
                 {Reason::launchFailed, Termination::notStarted, std::nullopt, false, false});
}

TEST(Supervisor, TheChildGetsOnlyItsThreeDescriptorsAndTheRealArguments) {
    // Descriptors the service holds without close-on-exec stay behind, low or high.
    platform::foundation::UniqueFd low(::open("/dev/zero", O_RDONLY));
    platform::foundation::UniqueFd high(::fcntl(low.get(), F_DUPFD, 200));
    ASSERT_LT(low.get(), 10);
    SupervisorFixture f;
    auto reply = f.start(Op::parakeetHandshake, "fds");
    const std::string listing = [&] {
        auto p = responseOf(reply).payload;
        return std::string(p.begin(), p.end());
    }();
    EXPECT_EQ(listing.substr(0, listing.find("10=")), "0=/dev/null\n1=/dev/null\n2=/dev/null\n");
    EXPECT_NE(listing.find("10=socket:"), std::string::npos);
    EXPECT_NE(listing.find("11=pipe:"), std::string::npos);
    EXPECT_NE(listing.find("12=" + (f.support() / "VelnorModelWorkerSupervisor" / "parakeet-generation.lock").string()),
              std::string::npos)
        << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 6);
}

TEST(Supervisor, ThePublicConstructorFindsTheHelperInTheInstallTree) {
    const fs::path root = test::makeTempDir("install");
    fs::create_directories(root / "libexec" / "velnor" / "helpers");
    fs::create_symlink(test::testChildPath(), root / "libexec" / "velnor" / "helpers" / "VelnorParakeetModelWorker");
    ScopedEnvironment env("VELNOR_INSTALL_ROOT", root.string());
    std::vector<int32_t> exits;
    Supervisor supervisor(VelnorModelWorkerKind::parakeet, "VelnorParakeetModelWorker",
                          [&](int32_t s) { exits.push_back(s); });
    EXPECT_EQ(supervisor.helperExecutable(), root / "libexec" / "velnor" / "helpers" / "VelnorParakeetModelWorker");
    const auto reply = supervisor.requestAndWait(Op::parakeetHandshake, text("echo"), std::nullopt, 10);
    EXPECT_EQ(reply.payload, text("echo"));
}

}  // namespace
}  // namespace velnor
