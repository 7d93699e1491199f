// The store's output-route evaluations during a remote recording, on the
// fake recording driver and virtual time: a confirming second look before
// echo cancellation is switched on, the restart budget and its latch kept on
// the last segment, and nothing at all under the system-managed back ends.

#include <gtest/gtest.h>

#include "store/pending_area_states.h"
#include "store/recording/echo_failover.h"
#include "store/recording/output_route.h"
#include "store/recording/route_evaluation.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using capture::AudioOutputRouteObservation;
using capture::AudioOutputTelemetryRoute;
using capture::HeadphoneStatusKind;
using Mode = RecordingEchoCancellationMode;
using State = RemoteEchoCancellationRouteTransitionState;
using Action = OutputRouteDecision::Action;

const AudioOutputRouteObservation kSpeakers{HeadphoneStatusKind::notConnected, std::nullopt,
                                            AudioOutputTelemetryRoute::builtInSpeakers};
const AudioOutputRouteObservation kHeadphones{HeadphoneStatusKind::connected, "Headset",
                                              AudioOutputTelemetryRoute::wiredHeadphones};

TEST(OutputRouteDecisions, MonitoredTable) {
    const UUID gen = UUID::random(), older = UUID::random();
    auto with = [](int64_t restarts, std::optional<UUID> pending = std::nullopt, bool latched = false) {
        State s;
        s.completedOutputDrivenRestarts = restarts;
        s.pendingSpeakerConfirmationGeneration = pending;
        s.rawLatched = latched;
        return s;
    };
    const struct {
        const char* name;
        State before;
        Mode mode;
        bool eligible, allowed, confirmation;
        OutputRouteDecision expected;
    } cases[] = {
        {"active on speakers stays", with(1, gen), Mode::active, true, true, false, {with(1), Action::none, false}},
        {"active, headphones: restart", with(0, gen), Mode::active, false, true, false, {with(0), Action::restart, false}},
        {"active, not allowed: restart", with(2), Mode::active, true, false, false, {with(2), Action::restart, false}},
        {"active, fourth restart latches", with(3), Mode::active, false, true, false,
         {with(3, std::nullopt, true), Action::restart, true}},
        {"already latched stays latched quietly", with(4, std::nullopt, true), Mode::active, false, false, false,
         {with(4, std::nullopt, true), Action::restart, false}},
        {"disabled, eligible first look: confirm", with(0), Mode::disabled, true, true, false,
         {with(0, gen), Action::confirm, false}},
        {"disabled, confirmation of the same capture: restart", with(1, gen), Mode::disabled, true, true, true,
         {with(1, gen), Action::restart, false}},
        {"disabled, confirmation of another capture: confirm anew", with(1, older), Mode::disabled, true, true, true,
         {with(1, gen), Action::confirm, false}},
        {"disabled, same capture but not the confirmation", with(1, gen), Mode::disabled, true, true, false,
         {with(1, gen), Action::confirm, false}},
        {"disabled with three restarts latches without restart", with(3, gen), Mode::disabled, true, true, true,
         {with(3, std::nullopt, true), Action::none, true}},
        {"disabled, headphones: nothing", with(1, gen), Mode::disabled, false, true, false,
         {with(1, gen), Action::none, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideMonitoredOutputRoute(c.before, c.mode, c.eligible, c.allowed, gen, c.confirmation), c.expected)
            << c.name;
}

TEST(OutputRouteDecisions, UnmonitoredRestartsAnActiveCaptureRaw) {
    State three;
    three.completedOutputDrivenRestarts = 3;
    three.pendingSpeakerConfirmationGeneration = UUID::random();
    State threeLatched = three;
    threeLatched.pendingSpeakerConfirmationGeneration.reset();
    threeLatched.rawLatched = true;
    EXPECT_EQ(decideUnmonitoredOutputRoute(three, Mode::active), (OutputRouteDecision{threeLatched, Action::restart, true}));
    State cleared = three;
    cleared.pendingSpeakerConfirmationGeneration.reset();
    EXPECT_EQ(decideUnmonitoredOutputRoute(three, Mode::disabled), (OutputRouteDecision{cleared, Action::none, false}));
    EXPECT_EQ(decideUnmonitoredOutputRoute(State{}, Mode::active), (OutputRouteDecision{State{}, Action::restart, false}));
}

class OutputRoute : public RecordingFixture {
protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        customize = [this, base = customize](SessionStoreDependencies& d) {
            base(d);
            d.recordingControl.currentOutputRoute = [this]() -> QCoro::Task<AudioOutputRouteObservation> {
                ++routeReads;
                co_return route;
            };
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
        factory->observer->observing = true;
        factory->observer->monitoringHealthy = true;
    }

    // A remote recording on the given back end, running with the given mode.
    void record(RecordingCapturePipeline pipeline, Mode mode) {
        driver->pipeline = pipeline;
        id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::remote));
        ASSERT_TRUE(driver->isRecording());
        driver->mode = mode;
        telemetry->events.clear();
        routeReads = 0;  // the start read it once
    }
    void evaluateNow() {
        output_route::scheduleEchoCancellationRouteEvaluation(*store, id, 0, std::nullopt);
        settle();
    }
    void advance(std::chrono::milliseconds ms) {
        clock->advance(ms);
        settle();
    }
    // A route switch that began runs to its end (its files are written on
    // the thread pool).
    void settle() {
        platform::async::test::drainEvents();
        runUntil([this] { return !store->activeSessionCaptureTransition(); }, "the route switch");
    }
    std::vector<std::string> routeSwitches() const {
        std::vector<std::string> reasons;
        for (const auto& [name, p] : telemetry->events)
            if (name == "recording_echo_cancellation_lifecycle" &&
                p.at("echo_cancellation_lifecycle_event") == "route_transition_started")
                reasons.push_back(p.at("echo_cancellation_transition_reason"));
        return reasons;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& e : telemetry->events) n += e.first == name;
        return n;
    }
    std::optional<State> state() {
        auto& states = store->captureRecovery().echoCancellationRouteTransitionStateBySessionID;
        auto it = states.find(id);
        if (it == states.end() || !it->second) return std::nullopt;
        return *it->second;
    }
    void setState(int64_t restarts) {
        auto s = std::make_shared<State>();
        s->completedOutputDrivenRestarts = restarts;
        store->captureRecovery().echoCancellationRouteTransitionStateBySessionID[id] = s;
    }

    AudioOutputRouteObservation route = kSpeakers;
    int routeReads = 0;
    UUID id;
};

TEST_F(OutputRoute, HeadphonesPluggedInSwitchesEchoCancellationOff) {
    record(RecordingCapturePipeline::legacy, Mode::active);
    route = kHeadphones;
    evaluateNow();
    EXPECT_EQ(routeSwitches(), std::vector<std::string>{"route_ineligible"});
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->completedOutputDrivenRestarts, 1);
    EXPECT_FALSE(state()->rawLatched);
    // The capture was restarted in a new segment and the transition ended.
    EXPECT_FALSE(store->activeSessionCaptureTransition());
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(capture::audio_asset::decodedRecordingSegments(*storedAsset(id), std::nullopt).size(), 2u);
}

TEST_F(OutputRoute, HeadphonesRemovedNeedAConfirmingLookASecondLater) {
    record(RecordingCapturePipeline::legacy, Mode::disabled);
    evaluateNow();
    EXPECT_TRUE(routeSwitches().empty());
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->pendingSpeakerConfirmationGeneration, driver->captureGeneration());
    advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(routeSwitches().empty());
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(routeSwitches(), std::vector<std::string>{"route_eligible"});
    // The two looks, and the switch's own look before it restarts.
    EXPECT_EQ(routeReads, 3);
}

TEST_F(OutputRoute, ANewCaptureBetweenTheTwoLooksStartsTheConfirmationOver) {
    record(RecordingCapturePipeline::legacy, Mode::disabled);
    evaluateNow();
    const auto first = driver->captureGeneration();
    driver->generation = UUID::random();
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(routeSwitches().empty());
    EXPECT_EQ(state()->pendingSpeakerConfirmationGeneration, first);
    evaluateNow();
    EXPECT_EQ(state()->pendingSpeakerConfirmationGeneration, driver->captureGeneration());
    advance(std::chrono::seconds(1));
    EXPECT_EQ(routeSwitches(), std::vector<std::string>{"route_eligible"});
}

TEST_F(OutputRoute, TheFourthRestartLatchesOnceAndIsKeptOnTheLastSegment) {
    record(RecordingCapturePipeline::legacy, Mode::active);
    setState(3);
    route = kHeadphones;
    evaluateNow();
    EXPECT_TRUE(state()->rawLatched);
    EXPECT_EQ(routeSwitches(), std::vector<std::string>{"route_ineligible"});
    EXPECT_EQ(count("product_error"), 1);
    // The fallback, the switch's start and its end.
    EXPECT_EQ(count("recording_echo_cancellation_lifecycle"), 3);
    // The switch counted the fourth restart; the closed segment keeps it.
    EXPECT_EQ(state()->completedOutputDrivenRestarts, 4);
    for (const auto& [name, p] : telemetry->events)
        if (name == "product_error")
            EXPECT_EQ(p, (AnalyticsProperties{{"subsystem", "recording"},
                                              {"operation", "monitor_output_route"},
                                              {"stage", "recovery"},
                                              {"error_code", "echo_cancellation_route_flap_budget_exhausted"},
                                              {"retryability", "not_retryable"},
                                              {"recovery", "degraded_mode"},
                                              {"error_category", "service_unavailable"},
                                              {"correlation_id", id.lowercaseString()}}));
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), std::nullopt);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments.front().echoCancellationOutputRouteRestartCount, 4);
    EXPECT_EQ(segments.front().echoCancellationOutputRouteRawLatched, true);
    EXPECT_FALSE(output_route::shouldRequestEchoCancellation(*store, id, false));

    // Later, eligible speakers change nothing, and nothing is reported again.
    driver->mode = Mode::disabled;
    route = kSpeakers;
    telemetry->events.clear();
    evaluateNow();
    advance(std::chrono::seconds(2));
    EXPECT_TRUE(telemetry->events.empty());
}

TEST_F(OutputRoute, ThreeRestartsAndEligibleSpeakersLatchWithoutRestart) {
    record(RecordingCapturePipeline::legacy, Mode::disabled);
    setState(3);
    evaluateNow();
    advance(std::chrono::seconds(2));
    EXPECT_TRUE(state()->rawLatched);
    EXPECT_TRUE(routeSwitches().empty());
    EXPECT_EQ(count("product_error"), 1);
}

TEST_F(OutputRoute, UnwatchedRouteRestartsAnActiveCaptureRaw) {
    record(RecordingCapturePipeline::legacy, Mode::active);
    factory->observer->monitoringHealthy = false;
    evaluateNow();
    EXPECT_EQ(routeSwitches(), std::vector<std::string>{"monitor_unavailable"});
    EXPECT_EQ(routeReads, 0);
}

TEST_F(OutputRoute, NothingHappensUnderTheSystemManagedBackEndsOrWhileShadowing) {
    const struct {
        RecordingCapturePipeline pipeline;
        Mode mode;
    } cases[] = {{RecordingCapturePipeline::appleManagedPostSession, Mode::active},
                 {RecordingCapturePipeline::appleManagedPostSession, Mode::disabled},
                 {RecordingCapturePipeline::legacy, Mode::shadow}};
    for (const auto& c : cases) {
        record(c.pipeline, c.mode);
        const int reads = routeReads;
        for (auto r : {kHeadphones, kSpeakers}) {
            route = r;
            evaluateNow();
            advance(std::chrono::seconds(2));
        }
        factory->observer->monitoringHealthy = false;
        evaluateNow();
        factory->observer->monitoringHealthy = true;
        EXPECT_TRUE(telemetry->events.empty());
        EXPECT_FALSE(state());
        if (c.pipeline != RecordingCapturePipeline::legacy) EXPECT_EQ(routeReads, reads);
        platform::async::test::runToCompletion(store->recording().stopSession(id));
    }
}

TEST_F(OutputRoute, AStopOrAnotherSessionSchedulesNothing) {
    record(RecordingCapturePipeline::legacy, Mode::active);
    route = kHeadphones;
    output_route::scheduleEchoCancellationRouteEvaluation(*store, UUID::random(), 0, std::nullopt);
    store->recordingControl().captureShutdownRequestedSessionIDs.insert(id);
    evaluateNow();
    EXPECT_FALSE(store->captureRecovery().echoCancellationRouteEvaluationScheduler.pendingToken);
    EXPECT_TRUE(routeSwitches().empty());
}

TEST_F(OutputRoute, WhetherANewCaptureAsksForEchoCancellation) {
    id = UUID::random();
    EXPECT_TRUE(output_route::shouldRequestEchoCancellation(*store, id, false));
    EXPECT_FALSE(output_route::shouldRequestEchoCancellation(*store, id, true));
    factory->observer->monitoringHealthy = false;
    EXPECT_FALSE(output_route::shouldRequestEchoCancellation(*store, id, false));
    factory->observer->monitoringHealthy = true;
    store->captureRecovery().echoCancellationDisabledSessionIDs.insert(id);
    EXPECT_FALSE(output_route::shouldRequestEchoCancellation(*store, id, false));
}

TEST_F(OutputRoute, ALatchComesBackFromTheSegmentsUnlessAStateIsHeld) {
    id = UUID::random();
    RecordingSegmentMetadata first, last;
    first.echoCancellationOutputRouteRestartCount = 4;
    output_route::restoreEchoCancellationRouteState(*store, id, {first, last});
    ASSERT_TRUE(state());
    EXPECT_TRUE(state()->rawLatched);
    EXPECT_FALSE(output_route::shouldRequestEchoCancellation(*store, id, false));
    setState(1);
    output_route::restoreEchoCancellationRouteState(*store, id, {first});
    EXPECT_EQ(state()->completedOutputDrivenRestarts, 1);
    EXPECT_FALSE(state()->rawLatched);
}

TEST_F(OutputRoute, TheFallbackIsReportedOncePerSession) {
    id = UUID::random();
    output_route::reportEchoCancellationFallbackOnce(*store, id, output_route::FallbackReason::runtimeProcessingFailure);
    output_route::reportEchoCancellationFallbackOnce(*store, id, output_route::FallbackReason::routeFlapBudgetExhausted);
    ASSERT_EQ(telemetry->events.size(), 1u);
    EXPECT_EQ(telemetry->events[0].second.at("echo_cancellation_latch_reason"), "runtime_processing_failure");
}

TEST_F(OutputRoute, ClearingCaptureFailureMarksTouchesOnlyTheSession) {
    id = UUID::random();
    const UUID other = UUID::random();
    auto& control = store->recordingControl();
    auto& recovery = store->captureRecovery();
    for (const auto& s : {id, other}) {
        control.activeRecordingFailureSessionIDs.insert(s);
        control.captureShutdownRequestedSessionIDs.insert(s);
        recovery.activeEchoCancellationFailoverSessionIDs.insert(s);
        recovery.echoCancellationDisabledSessionIDs.insert(s);
        recovery.echoCancellationRouteTransitionStateBySessionID[s] = std::make_shared<State>();
        recovery.echoCancellationFallbackTelemetryReportedSessionIDs.insert(s);
    }
    clearCaptureFailureMarks(*store, id);
    clearCaptureFailureMarks(*store, UUID::random());  // a session without marks
    for (const auto& [s, held] : {std::pair{id, 0u}, std::pair{other, 1u}}) {
        EXPECT_EQ(control.activeRecordingFailureSessionIDs.count(s), held);
        EXPECT_EQ(control.captureShutdownRequestedSessionIDs.count(s), held);
        EXPECT_EQ(recovery.activeEchoCancellationFailoverSessionIDs.count(s), held);
        EXPECT_EQ(recovery.echoCancellationDisabledSessionIDs.count(s), held);
        EXPECT_EQ(recovery.echoCancellationRouteTransitionStateBySessionID.count(s), held);
        EXPECT_EQ(recovery.echoCancellationFallbackTelemetryReportedSessionIDs.count(s), held);
    }
}

}  // namespace
}  // namespace velnor::test
