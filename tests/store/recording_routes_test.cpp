// The output-route pieces echo cancellation decisions rest on: the restart
// record of a session, the restart predicate, the mode agreement and the
// one-slot evaluation scheduler on virtual time.

#include <gtest/gtest.h>

#include <QObject>

#include "platform/async/testing.h"
#include "platform/foundation/clock.h"
#include "store/recording/route_evaluation.h"
#include "store/services/echo_cancellation.h"

namespace velnor {
namespace {

using capture::AudioOutputRouteObservation;
using capture::AudioOutputTelemetryRoute;
using capture::HeadphoneStatusKind;
using Mode = RecordingEchoCancellationMode;
using State = RemoteEchoCancellationRouteTransitionState;
using platform::async::test::drainEvents;

TEST(RouteTransitionState, FromStoredValues) {
    const struct {
        std::optional<int64_t> count;
        std::optional<bool> latched;
        int64_t restarts;
        bool raw;
    } cases[] = {
        {std::nullopt, std::nullopt, 0, false}, {std::nullopt, true, 0, true}, {std::nullopt, false, 0, false},
        {0, std::nullopt, 0, false},            {3, std::nullopt, 3, false},   {3, true, 3, true},
        {4, std::nullopt, 4, true},             {4, false, 4, true},           {7, std::nullopt, 4, true},
        {-1, false, 4, true},
    };
    for (const auto& c : cases) {
        State s(c.count, c.latched);
        EXPECT_EQ(s.completedOutputDrivenRestarts, c.restarts) << c.count.value_or(-99);
        EXPECT_EQ(s.rawLatched, c.raw) << c.count.value_or(-99);
        EXPECT_FALSE(s.pendingSpeakerConfirmationGeneration);
    }
}

TEST(RouteTransitionState, RestoredFromTheLastSegmentThatCarriesIt) {
    RecordingSegmentMetadata withTwo, withLatch, plain;
    withTwo.echoCancellationOutputRouteRestartCount = 2;
    withLatch.echoCancellationOutputRouteRawLatched = true;
    EXPECT_EQ(State::restored({}), std::nullopt);
    EXPECT_EQ(State::restored({plain, plain}), std::nullopt);
    EXPECT_EQ(State::restored({withTwo, plain}), State(2, std::nullopt));
    EXPECT_EQ(State::restored({withTwo, withLatch, plain}), State(std::nullopt, true));
    EXPECT_EQ(State::restored({withLatch, withTwo}), State(2, std::nullopt));
}

TEST(OutputRouteRestart, Predicate) {
    const AudioOutputRouteObservation speakers{HeadphoneStatusKind::notConnected, std::nullopt,
                                               AudioOutputTelemetryRoute::builtInSpeakers};
    const AudioOutputRouteObservation headphones{HeadphoneStatusKind::connected, "Buds",
                                                 AudioOutputTelemetryRoute::bluetoothOutput};
    const AudioOutputRouteObservation unknownHeadphones{HeadphoneStatusKind::unknown, std::nullopt,
                                                        AudioOutputTelemetryRoute::builtInSpeakers};
    const auto remote = SessionCaptureType::remote;
    const struct {
        const char* name;
        std::optional<SessionCaptureType> type;
        bool mic, system;
        Mode mode;
        bool request;
        std::optional<AudioOutputRouteObservation> observation;
        bool restart;
    } cases[] = {
        {"speakers came into use", remote, true, true, Mode::disabled, true, speakers, true},
        {"already active on speakers", remote, true, true, Mode::active, true, speakers, false},
        {"shadow never restarts", remote, true, true, Mode::shadow, true, speakers, false},
        {"shadow never restarts, no route", remote, true, true, Mode::shadow, true, std::nullopt, false},
        {"no observation while active", remote, true, true, Mode::active, true, std::nullopt, true},
        {"headphones while active", remote, true, true, Mode::active, true, headphones, true},
        {"headphones while disabled", remote, true, true, Mode::disabled, true, headphones, false},
        {"unknown headphones are not speakers", remote, true, true, Mode::disabled, true, unknownHeadphones, false},
        {"not requested while active", remote, true, true, Mode::active, false, speakers, true},
        {"not requested while disabled", remote, true, true, Mode::disabled, false, speakers, false},
        {"undeclared counts as remote", std::nullopt, true, true, Mode::disabled, true, speakers, true},
        {"in person", SessionCaptureType::inPerson, true, true, Mode::active, true, headphones, false},
        {"dictation", SessionCaptureType::dictate, true, true, Mode::disabled, true, speakers, false},
        {"no system audio", remote, true, false, Mode::active, true, headphones, false},
        {"no microphone", remote, false, true, Mode::disabled, true, speakers, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outputRouteRestartPredicate(c.type, c.mic, c.system, c.mode, c.request, c.observation), c.restart)
            << c.name;
}

TEST(OutputRouteRestart, ModeAgreement) {
    using O = RecordingEchoCancellationOutcome;
    EXPECT_EQ(echoCancellationModeAgreement(Mode::active, Mode::active, O::processed), 0);
    EXPECT_EQ(echoCancellationModeAgreement(Mode::active, Mode::disabled, O::inactive), 1);
    EXPECT_EQ(echoCancellationModeAgreement(Mode::disabled, Mode::active, O::processing), 1);
    EXPECT_EQ(echoCancellationModeAgreement(Mode::active, Mode::active, O::failed), 2);
    EXPECT_EQ(echoCancellationModeAgreement(Mode::active, Mode::disabled, O::failed), 2);
}

class RouteEvaluationScheduler : public ::testing::Test {
protected:
    static constexpr uint64_t kMs = 1'000'000;

    void schedule(uint64_t delay, int tag) {
        scheduleRouteEvaluation(scheduler, &owner, clock, delay, [this, tag](platform::async::CancellationToken) -> QCoro::Task<void> {
            runs.push_back(tag);
            co_return;
        });
        drainEvents();
    }
    void advance(std::chrono::milliseconds ms) {
        clock->advance(ms);
        drainEvents();
    }
    void TearDown() override {
        cancelRouteEvaluation(scheduler);
        drainEvents();
    }

    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    QObject owner;
    RemoteEchoCancellationRouteEvaluationScheduler scheduler;
    std::vector<int> runs;
};

TEST_F(RouteEvaluationScheduler, RunsOnceAfterTheDelayAndClearsItsSlot) {
    schedule(500 * kMs, 1);
    EXPECT_TRUE(scheduler.pendingToken);
    advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(runs.empty());
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(runs, std::vector<int>{1});
    EXPECT_FALSE(scheduler.pendingTask);
    EXPECT_FALSE(scheduler.pendingToken);
    advance(std::chrono::seconds(5));
    EXPECT_EQ(runs, std::vector<int>{1});
}

TEST_F(RouteEvaluationScheduler, ANewerScheduleReplacesTheOlder) {
    schedule(500 * kMs, 1);
    advance(std::chrono::milliseconds(10));
    schedule(500 * kMs, 2);
    advance(std::chrono::milliseconds(490));
    EXPECT_TRUE(runs.empty());
    advance(std::chrono::milliseconds(10));
    EXPECT_EQ(runs, std::vector<int>{2});
    advance(std::chrono::seconds(2));
    EXPECT_EQ(runs, std::vector<int>{2});
}

TEST_F(RouteEvaluationScheduler, AZeroDelayRunsAtOnce) {
    schedule(0, 1);
    EXPECT_EQ(runs, std::vector<int>{1});
}

TEST_F(RouteEvaluationScheduler, CancelAfterTheDelayBeforeTheOperationStarts) {
    schedule(500 * kMs, 1);
    // The clock reaches the deadline but the woken task has not run yet.
    clock->advance(std::chrono::milliseconds(500));
    cancelRouteEvaluation(scheduler);
    drainEvents();
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(scheduler.pendingToken);
}

TEST_F(RouteEvaluationScheduler, ATokenThatNoLongerMatchesDoesNotRun) {
    schedule(500 * kMs, 1);
    scheduler.pendingToken = platform::foundation::UUID::random();  // as if a newer one had been kept
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(runs.empty());
}

TEST(RouteEvaluationSchedulerOwner, AGoneOwnerLeavesTheSchedulerAlone) {
    auto clock = std::make_shared<platform::foundation::ManualClock>();
    auto scheduler = std::make_unique<RemoteEchoCancellationRouteEvaluationScheduler>();
    auto owner = std::make_unique<QObject>();
    bool ran = false;
    scheduleRouteEvaluation(*scheduler, owner.get(), clock, 100 * 1'000'000, [&](platform::async::CancellationToken) -> QCoro::Task<void> {
        ran = true;
        co_return;
    });
    drainEvents();
    // Releasing the owner does not cancel the pending task; it finds the owner gone.
    auto task = std::move(*scheduler->pendingTask);
    owner.reset();
    scheduler.reset();
    clock->advance(std::chrono::seconds(1));
    drainEvents();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(task.isFinished());
}

}  // namespace
}  // namespace velnor

#include "store/recording/route_switch.h"

namespace velnor {
namespace {

TEST(MicrophoneRouteSwitchTrigger, DescriptionWarningAndPreferredDevice) {
    using R = capture::AutomaticMicrophoneRouteSwitchReason;
    using D = capture::AutomaticMicrophoneRouteDecisionKind;
    using W = RecordingMicrophoneRouteWarningKind;
    using T = MicrophoneRouteSwitchTrigger;
    const struct {
        T trigger;
        const char* description;
        std::optional<W> warning;
        bool preferred;
    } cases[] = {
        {T::manual(), "manual", W::userSelected, true},
        {T::outputRouteChanged(), "automatic reason=outputRouteChanged decision=restart", std::nullopt, false},
        {T::automatic(R::deviceChange, D::bluetoothPromotion), "automatic reason=deviceChange decision=bluetoothPromotion",
         W::automaticPromotion, true},
        {T::automatic(R::deviceChange, D::fallback), "automatic reason=deviceChange decision=fallback", W::fallback, false},
        {T::automatic(R::inputFormatChanged, D::recovery), "automatic reason=inputFormatChanged decision=recovery",
         W::recovery, true},
        {T::automatic(R::livenessStall, D::restart), "automatic reason=livenessStall decision=restart", W::recovery, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captureRouteSwitchDescription(c.trigger), c.description);
        EXPECT_EQ(microphoneRouteWarningKind(c.trigger), c.warning) << c.description;
        EXPECT_EQ(routeSwitchSetsPreferredDevice(c.trigger), c.preferred) << c.description;
    }
}

}  // namespace
}  // namespace velnor
