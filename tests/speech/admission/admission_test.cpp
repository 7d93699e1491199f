#include "speech/admission/local_speech_resource_admission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/async/continuation.h"
#include "platform/foundation/clock.h"
#include "platform/system/system.h"
#include "tests/speech/admission/running.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::foundation::ManualClock;
using platform::foundation::UUID;
using velnor::AdmissionChanged;
using velnor::LocalSpeechInferenceArbiter;
using velnor::LocalSpeechResourceAdmission;
using velnor::LocalSpeechWorkload;
using velnor::ResourceProtectedLocalSpeechInference;
using velnor::TranscriptionComputeHeadroom;
using velnor::test::Running;
using velnor::test::settle;
using velnor::test::Unit;
using Reason = LocalSpeechResourceAdmission::Reason;
using Event = LocalSpeechResourceAdmission::Event;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A machine made of generated /proc and /sys files, read through the real
// headroom evaluation.
struct FakeMachine {
    fs::path root = velnor::test::makeTempDir("machine");
    std::map<std::string, std::string> environment;

    FakeMachine() {
        setPressure(1);
        setThermal("nominal");
    }
    platform::system::SystemSources sources() const {
        return {(root / "proc").string(), (root / "sys").string(), (root / "cgroup").string()};
    }
    // Kernel levels 1, 2, 4 through pressure stall averages.
    void setPressure(int level) {
        double some = level == 4 ? 60 : level == 2 ? 15 : 0;
        writeFile(root / "proc/pressure/memory", "some avg10=" + std::to_string(some) +
                                                     " avg60=0 avg300=0 total=1\nfull avg10=0 avg60=0 avg300=0 total=0\n");
    }
    void setThermal(const std::string& state) {
        long temp = state == "critical" ? 110000 : state == "serious" ? 95000 : state == "fair" ? 85000 : 40000;
        fs::path zone = root / "sys/class/thermal/thermal_zone0";
        writeFile(zone / "temp", std::to_string(temp));
        writeFile(zone / "trip_point_0_type", "passive\n");
        writeFile(zone / "trip_point_0_temp", "90000");
        writeFile(zone / "trip_point_1_type", "critical\n");
        writeFile(zone / "trip_point_1_temp", "105000");
    }
    std::function<TranscriptionComputeHeadroom::Snapshot()> headroom() {
        return [this] {
            platform::system::SystemInfo system(sources());
            TranscriptionComputeHeadroom::Sources s;
            s.system = &system;
            s.environment = [this](const char* name) -> std::optional<std::string> {
                auto it = environment.find(name);
                if (it == environment.end()) return std::nullopt;
                return it->second;
            };
            return TranscriptionComputeHeadroom::evaluate(std::nullopt, s);
        };
    }
};

struct Fixture {
    FakeMachine machine;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<Event> events;
    std::function<void(const Event&)> failOn;  // throws from the handler when set
    std::unique_ptr<LocalSpeechResourceAdmission> admission;

    Fixture() {
        LocalSpeechResourceAdmission::Configuration c;
        c.headroom = machine.headroom();
        c.clock = clock;
        c.eventHandler = [this](Event e) -> QCoro::Task<void> {
            events.push_back(e);
            if (failOn) failOn(e);
            co_return;
        };
        admission = std::make_unique<LocalSpeechResourceAdmission>(std::move(c));
    }
    void advance(double seconds) {
        clock->advance(std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        settle();
    }
    Running<Unit> wait(LocalSpeechResourceAdmission::WaitOptions options = {}) {
        return Running<Unit>([this, options](CancellationToken token) -> QCoro::Task<Unit> {
            co_await admission->withAdmission(options, token);
            co_return Unit{};
        });
    }
};

TEST(LocalSpeechResourceAdmission, ReasonRawValues) {
    EXPECT_EQ(velnor::localSpeechResourceAdmissionReasonFromRaw("thermalAndMemory"), Reason::thermalAndMemory);
    EXPECT_FALSE(velnor::localSpeechResourceAdmissionReasonFromRaw("Thermal"));
    for (Reason r : {Reason::thermal, Reason::memory, Reason::thermalAndMemory, Reason::unavailable, Reason::recovering})
        EXPECT_EQ(velnor::localSpeechResourceAdmissionReasonFromRaw(velnor::rawValue(r)), r);
}

// Every row of the decision table, from generated pressure and thermal files,
// on a fresh instance and after a deferral.
TEST(LocalSpeechResourceAdmission, DecisionTableRows) {
    struct Row {
        const char* name;
        int level;
        const char* thermal;
        bool capture;
        bool deferredBefore;    // an urgent evaluation first
        double healthyFor;      // seconds of healthy evaluations before the checked one
        const char* maxLevel;   // environment override, or null
        std::optional<Reason> expected;
        bool urgentDuration;    // the duration counts the urgent stretch
    };
    const std::vector<Row> rows{
        {"1 urgent and hot", 4, "serious", false, false, 0, nullptr, Reason::thermalAndMemory, true},
        {"1 urgent and critical", 4, "critical", true, false, 0, nullptr, Reason::thermalAndMemory, true},
        {"2 urgent", 4, "nominal", false, false, 0, nullptr, Reason::memory, true},
        {"2 urgent and fair", 4, "fair", false, false, 0, nullptr, Reason::memory, true},
        {"3 hot with warning while capturing", 2, "serious", true, false, 0, nullptr, Reason::thermalAndMemory, false},
        {"4 hot", 1, "critical", false, false, 0, nullptr, Reason::thermal, false},
        {"4 hot with warning, no capture", 2, "serious", false, false, 0, nullptr, Reason::thermal, false},
        {"5 warning while capturing", 2, "nominal", true, false, 0, nullptr, Reason::memory, false},
        {"6 no headroom", 2, "nominal", false, false, 0, "1", Reason::unavailable, false},
        {"7 recovering at once", 1, "nominal", false, true, 0, nullptr, Reason::recovering, false},
        {"7 recovering at 1.9 s", 1, "nominal", false, true, 1.9, nullptr, Reason::recovering, false},
        {"8 admitted after 2 s", 1, "nominal", false, true, 2.0, nullptr, std::nullopt, false},
        {"8 admitted fresh", 1, "nominal", false, false, 0, nullptr, std::nullopt, false},
        {"8 warning without capture", 2, "fair", false, false, 0, nullptr, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        if (row.deferredBefore) {
            f.machine.setPressure(4);
            EXPECT_EQ(f.admission->evaluate().reason, Reason::memory);
            f.machine.setPressure(1);
            EXPECT_EQ(f.admission->evaluate().reason, Reason::recovering);
            f.advance(row.healthyFor);
        }
        f.machine.setPressure(row.level);
        f.machine.setThermal(row.thermal);
        if (row.maxLevel) f.machine.environment["VELNOR_LIVE_TRANSCRIPTION_MAX_MEMORY_PRESSURE_LEVEL"] = row.maxLevel;
        if (row.capture) f.admission->registerCapture(UUID::random());
        auto first = f.admission->evaluate();
        EXPECT_EQ(first.reason, row.expected);
        EXPECT_EQ(first.urgentMemorySeconds, 0.0);
        f.advance(0.5);
        auto second = f.admission->evaluate();
        if (row.expected && *row.expected != Reason::recovering) {
            EXPECT_EQ(second.reason, row.expected);
            EXPECT_EQ(second.urgentMemorySeconds, row.urgentDuration ? 0.5 : 0.0);
        }
        if (row.expected && *row.expected != Reason::recovering) {
            // After any deferral, healthy conditions admit only after 2 s.
            f.machine.setPressure(1);
            f.machine.setThermal("nominal");
            f.machine.environment.clear();
            EXPECT_EQ(f.admission->evaluate().reason, Reason::recovering);
            f.advance(1.99);
            EXPECT_EQ(f.admission->evaluate().reason, Reason::recovering);
            f.advance(0.01);
            EXPECT_EQ(f.admission->evaluate().reason, std::nullopt);
        }
    }
}

TEST(LocalSpeechResourceAdmission, UnknownThermalStateIsUnavailable) {
    auto clock = std::make_shared<ManualClock>();
    TranscriptionComputeHeadroom::Snapshot snapshot;
    snapshot.thermalState = TranscriptionComputeHeadroom::ThermalState::unknown;
    snapshot.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::normal;
    LocalSpeechResourceAdmission::Configuration c;
    c.headroom = [&] { return snapshot; };
    c.clock = clock;
    LocalSpeechResourceAdmission admission(std::move(c));
    EXPECT_EQ(admission.evaluate().reason, Reason::unavailable);
    snapshot.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
    snapshot.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::unknown;
    EXPECT_EQ(admission.evaluate().reason, Reason::recovering) << "unknown memory pressure never blocks by itself";
}

TEST(LocalSpeechResourceAdmission, UrgentDurationGrowsAndRestartsAfterAnyOtherEvaluation) {
    Fixture f;
    f.machine.setPressure(4);
    EXPECT_EQ(f.admission->evaluate().urgentMemorySeconds, 0.0);
    f.advance(1);
    EXPECT_EQ(f.admission->evaluate().urgentMemorySeconds, 1.0);
    f.advance(2);
    EXPECT_EQ(f.admission->evaluate().urgentMemorySeconds, 3.0);
    f.machine.setPressure(2);
    auto warning = f.admission->evaluate();
    EXPECT_EQ(warning.reason, Reason::recovering);
    EXPECT_EQ(warning.urgentMemorySeconds, 0.0);
    f.machine.setPressure(4);
    f.advance(1);
    EXPECT_EQ(f.admission->evaluate().urgentMemorySeconds, 0.0);
}

TEST(LocalSpeechResourceAdmission, WarningBlocksOnlyWhileACaptureIsRegistered) {
    Fixture f;
    f.machine.setPressure(2);
    EXPECT_EQ(f.admission->evaluate().reason, std::nullopt);
    UUID capture = UUID::random();
    f.admission->registerCapture(capture);
    EXPECT_EQ(f.admission->evaluate().reason, Reason::memory);
    f.admission->unregisterCapture(capture);
    EXPECT_EQ(f.admission->evaluate().reason, Reason::recovering);
}

TEST(LocalSpeechResourceAdmission, OnePollWakesEveryWaiter) {
    Fixture f;
    auto w1 = Running<Unit>([&](CancellationToken t) -> QCoro::Task<Unit> { co_await f.admission->waitForChange(t); co_return Unit{}; });
    auto w2 = Running<Unit>([&](CancellationToken t) -> QCoro::Task<Unit> { co_await f.admission->waitForChange(t); co_return Unit{}; });
    settle();
    EXPECT_EQ(f.admission->pendingChangeWaiters(), 2u);
    f.advance(0.99);
    EXPECT_FALSE(w1.done() || w2.done());
    f.advance(0.01);
    EXPECT_TRUE(w1.done() && w2.done());
    EXPECT_FALSE(w1.failed() || w2.failed());
    EXPECT_FALSE(f.admission->hasPendingPoll());
}

TEST(LocalSpeechResourceAdmission, CancellingTheOnlyWaiterCancelsThePoll) {
    Fixture f;
    auto w = Running<Unit>([&](CancellationToken t) -> QCoro::Task<Unit> { co_await f.admission->waitForChange(t); co_return Unit{}; });
    EXPECT_TRUE(f.admission->hasPendingPoll());
    w.cancel();
    settle();
    EXPECT_TRUE(w.failedWith<CancellationError>());
    EXPECT_FALSE(f.admission->hasPendingPoll());
    EXPECT_EQ(f.admission->pendingChangeWaiters(), 0u);
    f.admission->signalChange();  // wakes nobody, and nothing breaks
}

TEST(LocalSpeechResourceAdmission, ObserversStartWithTheFirstWaitAndSignalChanges) {
    auto clock = std::make_shared<ManualClock>();
    std::function<void()> signal;
    int started = 0;
    LocalSpeechResourceAdmission::Configuration c;
    c.clock = clock;
    c.headroom = [] {
        TranscriptionComputeHeadroom::Snapshot s;
        s.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
        return s;
    };
    c.observers = [&](std::function<void()> fire) {
        ++started;
        signal = fire;
        return std::make_shared<int>(0);
    };
    LocalSpeechResourceAdmission admission(std::move(c));
    EXPECT_EQ(started, 0);
    auto w = Running<Unit>([&](CancellationToken t) -> QCoro::Task<Unit> { co_await admission.waitForChange(t); co_return Unit{}; });
    auto w2 = Running<Unit>([&](CancellationToken t) -> QCoro::Task<Unit> { co_await admission.waitForChange(t); co_return Unit{}; });
    EXPECT_EQ(started, 1);
    signal();  // as from the observer's own thread: posted, not run inline
    EXPECT_FALSE(w.done());
    settle();
    EXPECT_TRUE(w.done() && w2.done());
}

TEST(AdmissionWaitingLoop, FirstAdmissionReportsNothingAndAsksNoDeadline) {
    Fixture f;
    bool askedDeadline = false;
    LocalSpeechResourceAdmission::WaitOptions o;
    o.deadline = [&]() -> QCoro::Task<std::optional<double>> { askedDeadline = true; co_return std::nullopt; };
    auto w = f.wait(o);
    settle();
    EXPECT_TRUE(w.done());
    EXPECT_FALSE(w.failed());
    EXPECT_TRUE(f.events.empty());
    EXPECT_FALSE(askedDeadline);
}

TEST(AdmissionWaitingLoop, OneWaitIdAndAnEventPerChangeOfReason) {
    Fixture f;
    f.machine.setPressure(4);
    LocalSpeechResourceAdmission::WaitOptions o;
    o.context = {UUID::random(), LocalSpeechWorkload::diarization};
    std::vector<double> durations;
    o.onWait = [&](Reason, double d) -> QCoro::Task<void> { durations.push_back(d); co_return; };
    auto w = f.wait(o);
    f.advance(1);  // memory again
    f.machine.setPressure(1);
    f.machine.setThermal("serious");
    f.advance(1);  // thermal
    f.machine.setThermal("nominal");
    f.advance(1);  // recovering
    f.advance(1);
    EXPECT_FALSE(w.done());
    f.advance(1);  // 2 s healthy: admitted
    ASSERT_TRUE(w.done());
    EXPECT_FALSE(w.failed());
    ASSERT_EQ(f.events.size(), 4u);
    EXPECT_EQ(f.events[0].kind, Event::Kind::waiting);
    EXPECT_EQ(f.events[0].reason, Reason::memory);
    EXPECT_EQ(f.events[1].reason, Reason::thermal);
    EXPECT_EQ(f.events[2].reason, Reason::recovering);
    EXPECT_EQ(f.events[3].kind, Event::Kind::ended);
    EXPECT_TRUE(f.events[3].resumed);
    for (const auto& e : f.events) {
        EXPECT_EQ(e.id, f.events[0].id);
        EXPECT_EQ(e.context, o.context);
    }
    EXPECT_EQ(durations, (std::vector<double>{0, 1, 0, 0, 0}));
}

TEST(AdmissionWaitingLoop, HoldReportsRecoveringUntilItEnds) {
    Fixture f;
    LocalSpeechResourceAdmission::WaitOptions o;
    o.holdReason = Reason::recovering;
    o.holdUntil = f.admission->now() + 1;
    auto w = f.wait(o);
    settle();
    EXPECT_FALSE(w.done());
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].reason, Reason::recovering);
    f.advance(1);
    ASSERT_TRUE(w.done());
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(f.events.back().kind, Event::Kind::ended);
}

TEST(AdmissionWaitingLoop, GateBlocksLikeAReason) {
    Fixture f;
    std::optional<Reason> gate = Reason::memory;
    LocalSpeechResourceAdmission::WaitOptions o;
    o.gate = [&]() -> QCoro::Task<std::optional<Reason>> { co_return gate; };
    auto w = f.wait(o);
    f.advance(1);
    EXPECT_FALSE(w.done());
    gate.reset();
    f.admission->signalChange();
    settle();
    EXPECT_TRUE(w.done());
    EXPECT_FALSE(w.failed());
}

TEST(AdmissionWaitingLoop, PassedDeadlineFailsOnTheFirstBlockedRound) {
    Fixture f;
    f.machine.setThermal("critical");
    LocalSpeechResourceAdmission::WaitOptions o;
    o.deadline = [&]() -> QCoro::Task<std::optional<double>> { co_return f.admission->now() - 1; };
    auto w = f.wait(o);
    settle();
    ASSERT_TRUE(w.failedWith<velnor::LocalSpeechAdmissionWaitError>());
    try {
        std::rethrow_exception(w.error());
    } catch (const velnor::LocalSpeechAdmissionWaitError& e) {
        EXPECT_EQ(e.message(), "Speaker processing could not resume within the resource recovery window.");
    }
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events[0].reason, Reason::thermal);
    EXPECT_EQ(f.events[1].kind, Event::Kind::ended);
    EXPECT_FALSE(f.events[1].resumed);
}

TEST(AdmissionWaitingLoop, CancellingASuspendedWaitFailsAtOnce) {
    Fixture f;
    f.machine.setPressure(4);
    auto w = f.wait();
    settle();
    EXPECT_FALSE(w.done());
    w.cancel();
    settle();
    EXPECT_TRUE(w.failedWith<CancellationError>());
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_FALSE(f.events[1].resumed);
    EXPECT_EQ(f.admission->pendingChangeWaiters(), 0u);
}

TEST(AdmissionWaitingLoop, FailuresOfHandlerOrOnWaitEndTheWait) {
    struct Case { const char* name; bool failWaiting; bool failOnWait; };
    for (const Case& c : std::vector<Case>{{"handler", true, false}, {"on wait", false, true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.machine.setPressure(4);
        f.failOn = [&](const Event& e) {
            if (c.failWaiting && e.kind == Event::Kind::waiting) throw std::runtime_error("save failed");
            if (e.kind == Event::Kind::ended) throw std::runtime_error("ignored");
        };
        LocalSpeechResourceAdmission::WaitOptions o;
        o.onWait = [&](Reason, double) -> QCoro::Task<void> {
            if (c.failOnWait) throw std::logic_error("on wait");
            co_return;
        };
        auto w = f.wait(o);
        settle();
        ASSERT_TRUE(w.failed());
        if (c.failWaiting) {
            EXPECT_TRUE(w.failedWith<std::runtime_error>());
        } else {
            EXPECT_TRUE(w.failedWith<std::logic_error>());
        }
        ASSERT_EQ(f.events.size(), 2u);
        EXPECT_EQ(f.events[1].kind, Event::Kind::ended);
        EXPECT_FALSE(f.events[1].resumed);
    }
}

TEST(ProtectedInference, CompetingRequestsRunStrictlyOneAtATime) {
    Fixture f;
    LocalSpeechInferenceArbiter arbiter;
    int running = 0, maxRunning = 0;
    std::vector<std::string> order;
    std::vector<platform::async::Promise<void>> gates(3);
    auto request = [&](int i, LocalSpeechWorkload workload) {
        return Running<Unit>([&, i, workload](CancellationToken token) -> QCoro::Task<Unit> {
            LocalSpeechResourceAdmission::WaitOptions o;
            o.context.workload = workload;
            ResourceProtectedLocalSpeechInference::Work work = [&, i]() -> QCoro::Task<void> {
                maxRunning = std::max(maxRunning, ++running);
                order.push_back("start " + std::to_string(i));
                co_await gates[i];
                order.push_back("end " + std::to_string(i));
                --running;
            };
            co_await ResourceProtectedLocalSpeechInference::run(*f.admission, arbiter, o, work, token);
            co_return Unit{};
        });
    };
    auto a = request(0, LocalSpeechWorkload::transcription);
    auto b = request(1, LocalSpeechWorkload::diarization);
    auto c = request(2, LocalSpeechWorkload::transcription);
    settle();
    EXPECT_EQ(arbiter.snapshot().queuedDiarization, 1);
    EXPECT_EQ(arbiter.snapshot().queuedTranscription, 1);
    for (int i = 0; i < 3; ++i) {
        gates[i].continuation().resume();
        settle();
    }
    EXPECT_TRUE(a.done() && b.done() && c.done());
    EXPECT_EQ(maxRunning, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));
    EXPECT_FALSE(arbiter.snapshot().active);
}

TEST(ProtectedInference, LostAdmissionReleasesThePermitAndTheNextWaitRecovers) {
    Fixture f;
    LocalSpeechInferenceArbiter arbiter;
    // Someone else holds the permit while conditions turn bad.
    auto holder = Running<LocalSpeechInferenceArbiter::Permit>(
        [&](CancellationToken t) { return arbiter.acquire(LocalSpeechWorkload::diarization, t); });
    bool ran = false;
    auto once = Running<Unit>([&](CancellationToken token) -> QCoro::Task<Unit> {
        LocalSpeechResourceAdmission::WaitOptions noOptions;
            ResourceProtectedLocalSpeechInference::Work work = [&]() -> QCoro::Task<void> {
            ran = true;
            co_return;
        };
            co_await ResourceProtectedLocalSpeechInference::runOnce(*f.admission, arbiter, noOptions, work, token);
        co_return Unit{};
    });
    settle();
    EXPECT_EQ(arbiter.snapshot().queuedTranscription, 1);
    f.machine.setPressure(4);
    arbiter.release(holder.value()->id);
    settle();
    EXPECT_TRUE(once.failedWith<AdmissionChanged>());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(arbiter.snapshot().active) << "the permit is back before the caller hears of it";

    f.machine.setPressure(1);
    auto again = Running<Unit>([&](CancellationToken token) -> QCoro::Task<Unit> {
        LocalSpeechResourceAdmission::WaitOptions noOptions;
            ResourceProtectedLocalSpeechInference::Work work = [&]() -> QCoro::Task<void> {
            ran = true;
            co_return;
        };
            co_await ResourceProtectedLocalSpeechInference::run(*f.admission, arbiter, noOptions, work, token);
        co_return Unit{};
    });
    settle();
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events[0].reason, Reason::recovering);
    f.advance(1);
    f.advance(1);
    EXPECT_TRUE(again.done());
    EXPECT_TRUE(ran);
    EXPECT_EQ(arbiter.releaseMismatchCount(), 0u);
}

TEST(ProtectedInference, CancelledAfterTheGrantGivesThePermitBack) {
    Fixture f;
    LocalSpeechInferenceArbiter arbiter;
    auto holder = Running<LocalSpeechInferenceArbiter::Permit>(
        [&](CancellationToken t) { return arbiter.acquire(LocalSpeechWorkload::diarization, t); });
    bool ran = false;
    auto once = Running<Unit>([&](CancellationToken token) -> QCoro::Task<Unit> {
        LocalSpeechResourceAdmission::WaitOptions noOptions;
            ResourceProtectedLocalSpeechInference::Work work = [&]() -> QCoro::Task<void> {
            ran = true;
            co_return;
        };
            co_await ResourceProtectedLocalSpeechInference::runOnce(*f.admission, arbiter, noOptions, work, token);
        co_return Unit{};
    });
    // The grant and the cancellation race: the grant lands first.
    arbiter.release(holder.value()->id);
    once.cancel();
    settle();
    EXPECT_TRUE(once.failedWith<CancellationError>());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(arbiter.snapshot().active);
    EXPECT_EQ(arbiter.releaseMismatchCount(), 0u);
}

}  // namespace
