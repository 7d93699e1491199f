// The capture transition gate and the capture work queries.

#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using K = SessionCaptureTransitionKind;
using Gate = RecordingFixture;

TEST_F(Gate, FinishEndsOnlyTheCurrentTransition) {
    auto& area = store->recording();
    EXPECT_FALSE(area.gate().finish(UUID::random()));  // idle
    const UUID a = UUID::random();
    auto first = area.beginCaptureTransition(K::pause, a);
    ASSERT_TRUE(first);
    area.endCaptureTransition(*first);
    auto second = area.beginCaptureTransition(K::stop, a);
    ASSERT_TRUE(second);
    EXPECT_FALSE(area.gate().finish(*first));  // an earlier, ended transition
    EXPECT_TRUE(area.gate().isCurrent(*second, a));
    EXPECT_FALSE(area.gate().isCurrent(*second, UUID::random()));
    area.endCaptureTransition(*first);  // stale: no change
    EXPECT_TRUE(store->activeSessionCaptureTransition().has_value());
    area.endCaptureTransition(*second);
    EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
    EXPECT_FALSE(area.gate().isCurrent(*second, a));
}

TEST_F(Gate, EveryBeginIsRefusedWhileATransitionIsActive) {
    auto& area = store->recording();
    ASSERT_TRUE(area.beginCaptureTransition(K::captureStartup, UUID::random()));
    for (int k = 0; k <= int(K::recordingFailure); ++k)
        EXPECT_FALSE(area.beginCaptureTransition(K(k), UUID::random())) << k;
}

TEST_F(Gate, TerminationRefusesTheFourKindsThatStartOrMoveACapture) {
    auto& area = store->recording();
    area.requestApplicationTermination();
    const std::vector<std::pair<K, bool>> table{
        {K::captureStartup, false}, {K::captureRecovery, false}, {K::microphoneRouteSwitch, false},
        {K::outputRouteSwitch, false}, {K::echoCancellationFailover, true}, {K::pause, true},
        {K::stop, true}, {K::recordingFailure, true}};
    for (const auto& [kind, accepted] : table) {
        auto token = area.beginCaptureTransition(kind, UUID::random());
        EXPECT_EQ(token.has_value(), accepted) << int(kind);
        if (token) {
            // Termination also takes every transition's authority.
            EXPECT_FALSE(area.isCaptureAuthoritative(*token, store->activeSessionCaptureTransition()->sessionID));
            area.endCaptureTransition(*token);
        }
    }
}

TEST_F(Gate, OneFinishResumesEveryWaiterInOrderAndTheFirstToBeginWins) {
    auto& area = store->recording();
    const UUID s = UUID::random();
    auto held = area.beginCaptureTransition(K::pause, s);
    ASSERT_TRUE(held);
    std::vector<int> woke;
    std::vector<std::optional<UUID>> began(3);
    auto waiter = [&](int i) -> QCoro::Task<void> {
        co_await area.gate().waitUntilIdle();
        woke.push_back(i);
        began[size_t(i)] = area.beginCaptureTransition(K::stop, s);
    };
    auto w0 = waiter(0);
    auto w1 = waiter(1);
    auto w2 = waiter(2);
    EXPECT_EQ(area.gate().waiterCount(), 3u);
    area.endCaptureTransition(*held);
    platform::async::test::drainEvents();
    // All three were resumed in order; the first began, the other two found
    // the gate busy again and wait anew, still in their order.
    EXPECT_EQ(woke, (std::vector<int>{0}));
    ASSERT_TRUE(began[0]);
    EXPECT_EQ(area.gate().waiterCount(), 2u);
    area.endCaptureTransition(*began[0]);
    platform::async::test::drainEvents();
    EXPECT_EQ(woke, (std::vector<int>{0, 1}));
    ASSERT_TRUE(began[1]);
    area.endCaptureTransition(*began[1]);
    platform::async::test::waitFor(w0);
    platform::async::test::waitFor(w1);
    platform::async::test::waitFor(w2);
    EXPECT_EQ(woke, (std::vector<int>{0, 1, 2}));
    ASSERT_TRUE(began[2]);
    area.endCaptureTransition(*began[2]);
}

TEST_F(Gate, WaitingOnAnIdleGateDoesNotSuspend) {
    auto wait = store->recording().gate().waitUntilIdle();
    EXPECT_TRUE(wait.isReady());
}

TEST_F(Gate, AuthorityIsLostToAStopShutdownOrExpiredReconnect) {
    auto& area = store->recording();
    const UUID s = UUID::random();
    auto token = *area.beginCaptureTransition(K::captureStartup, s);
    EXPECT_TRUE(area.isCaptureAuthoritative(token, s));
    EXPECT_FALSE(area.isCaptureAuthoritative(token, UUID::random()));

    store->recordingControl().stoppingSessionID = UUID::random();  // a stop of any session
    EXPECT_FALSE(area.isCaptureAuthoritative(token, s));
    store->recordingControl().stoppingSessionID.reset();

    store->recordingControl().captureShutdownRequestedSessionIDs.insert(s);
    EXPECT_FALSE(area.isCaptureAuthoritative(token, s));
    store->recordingControl().captureShutdownRequestedSessionIDs.clear();

    store->setReconnectingAudioSessionID(s);
    store->captureRecovery().captureRecoveryDeadline = clock->continuous() + std::chrono::seconds(15);
    EXPECT_TRUE(area.isCaptureAuthoritative(token, s));
    clock->advance(std::chrono::seconds(15));
    EXPECT_FALSE(area.isCaptureAuthoritative(token, s));

    platform::async::CancellationSource cancelled;
    cancelled.cancel();
    store->setReconnectingAudioSessionID(std::nullopt);
    EXPECT_FALSE(area.isCaptureAuthoritative(token, s, cancelled.token()));
}

TEST_F(Gate, EndingARouteSwitchClearsThePendingMicrophoneChoice) {
    auto& area = store->recording();
    for (auto [kind, clears] : std::vector<std::pair<K, bool>>{
             {K::microphoneRouteSwitch, true}, {K::outputRouteSwitch, true}, {K::pause, false}}) {
        store->setPendingMicrophoneDeviceID(7u);
        auto token = *area.beginCaptureTransition(kind, UUID::random());
        area.endCaptureTransition(token);
        EXPECT_EQ(store->pendingMicrophoneDeviceID().has_value(), !clears) << int(kind);
    }
}

TEST_F(Gate, EndingResumesRouteWorkDeferredForItsSessionOnly) {
    auto& area = store->recording();
    const UUID s = UUID::random();
    struct Row {
        bool deferred, healthy;
        std::vector<std::string> expected;
    };
    for (const auto& row : std::vector<Row>{{false, true, {}}, {true, false, {"route"}}, {true, true, {"microphone"}}}) {
        routeWork->calls.clear();
        factory->observer->observing = row.healthy;
        factory->observer->monitoringHealthy = row.healthy;
        auto token = *area.beginCaptureTransition(K::pause, s);
        if (row.deferred) store->captureRecovery().pendingEchoCancellationOutputRouteEvaluationSessionIDs.insert(s);
        area.endCaptureTransition(token);
        EXPECT_EQ(routeWork->calls, row.expected);
        EXPECT_TRUE(store->captureRecovery().pendingEchoCancellationOutputRouteEvaluationSessionIDs.empty());
    }
}

TEST_F(Gate, BackgroundProcessingFollowsThePipelineWhileNothingRecords) {
    auto& area = store->recording();
    for (auto [pipeline, allows] : std::vector<std::pair<RecordingCapturePipeline, bool>>{
             {RecordingCapturePipeline::legacy, false}, {RecordingCapturePipeline::appleManagedPCM, true}}) {
        driver->pipeline = pipeline;
        EXPECT_EQ(area.allowsBackgroundSpeechProcessing(), allows);
        auto token = *area.beginCaptureTransition(K::captureStartup, UUID::random());
        EXPECT_EQ(store->activeSessionCaptureTransition()->allowsBackgroundProcessing, allows);
        EXPECT_FALSE(area.gate().activeTransition->allowsBackgroundProcessing.has_value());
        area.endCaptureTransition(token);
    }
}

// ---------------------------------------------------------------- queries

using Queries = RecordingFixture;

SessionListItem listed(const UUID& id, SessionState state) {
    SessionListItem item;
    item.id = id;
    item.state = state;
    return item;
}

TEST_F(Queries, AListedRecordingSessionIsCaptureWorkWithoutAnyDriverActivity) {
    const UUID a = UUID::random();
    store->setSessions({listed(UUID::random(), SessionState::paused), listed(a, SessionState::recording)});
    auto& area = store->recording();
    EXPECT_TRUE(area.isRecordingInProgress());
    EXPECT_TRUE(area.hasActiveCaptureWork());
    ASSERT_TRUE(area.activeCaptureSessionItem());
    EXPECT_EQ(area.activeCaptureSessionItem()->id, a);
}

TEST_F(Queries, DictationTranscribingIsCaptureWork) {
    ContextDictationPresentation dictation;
    dictation.status = ContextDictationStatus::transcribing;
    store->setTranscriptDictation(dictation);
    EXPECT_FALSE(store->recording().isRecordingInProgress());
    EXPECT_TRUE(store->hasActiveCaptureWork());
}

TEST_F(Queries, TheOwnerOfCaptureIsTheActiveRecordingOrThePendingRecovery) {
    const UUID a = UUID::random(), b = UUID::random();
    store->setSessions({listed(a, SessionState::paused), listed(b, SessionState::recording)});
    PendingCaptureRecovery pending;
    pending.sessionID = a;
    store->setPendingCaptureRecovery(pending);
    EXPECT_EQ(store->recording().activeCaptureSessionItem()->id, a);
    // An owner that is not listed gives way to a listed recording session.
    store->recordingControl().activeRecordingSessionID = UUID::random();
    EXPECT_EQ(store->recording().activeCaptureSessionItem()->id, b);
}

TEST_F(Queries, InterruptionNoticeAndResume) {
    auto& area = store->recording();
    const UUID a = UUID::random();
    store->setSessions({listed(a, SessionState::paused)});
    store->setRecordingInterruption(RecordingInterruptionNotice{a, std::nullopt});
    EXPECT_TRUE(area.visibleRecordingInterruption());
    EXPECT_TRUE(area.canResumeInterruptedRecording());

    ContextDictationPresentation listening;
    listening.status = ContextDictationStatus::listening;
    store->setTranscriptDictation(listening);
    EXPECT_FALSE(area.canResumeInterruptedRecording());
    store->setTranscriptDictation(ContextDictationPresentation{});

    PendingCaptureRecovery pending;
    pending.sessionID = a;
    store->setPendingCaptureRecovery(pending);
    EXPECT_FALSE(area.canResumeInterruptedRecording());  // no next attempt scheduled
    pending.nextAttemptAt = clock->now();
    store->setPendingCaptureRecovery(pending);
    EXPECT_TRUE(area.canResumeInterruptedRecording());

    area.requestApplicationTermination();
    EXPECT_FALSE(area.visibleRecordingInterruption());
}

TEST_F(Queries, ElapsedSecondsCountFromTheAnchor) {
    auto& area = store->recording();
    const UUID a = UUID::random();
    const Date now = clock->now();
    store->setActiveRecordingDurationAnchor(ActiveRecordingDurationAnchor{a, now.addingTimeInterval(-10.6), 20});
    EXPECT_EQ(area.activeRecordingElapsedSeconds(a, now), 30);
    store->setActiveRecordingDurationAnchor(ActiveRecordingDurationAnchor{a, now.addingTimeInterval(5), 20});
    EXPECT_EQ(area.activeRecordingElapsedSeconds(a, now), 20);
    EXPECT_FALSE(area.activeRecordingElapsedSeconds(UUID::random(), now));
}

TEST_F(Queries, DeferredWorkWaitsWhileATransitionIsActive) {
    store->sessionPrep().deferredSessionPrepClientIDs.insert(UUID::random());
    auto token = *store->recording().beginCaptureTransition(K::pause, UUID::random());
    platform::async::test::runToCompletion(store->recording().runDeferredWorkAfterCapture());
    EXPECT_EQ(store->sessionPrep().deferredSessionPrepClientIDs.size(), 1u);
    store->recording().endCaptureTransition(token);
    platform::async::test::runToCompletion(store->recording().runDeferredWorkAfterCapture());
    EXPECT_TRUE(store->sessionPrep().deferredSessionPrepClientIDs.empty());
}

TEST_F(Queries, AlreadyInProgressAlert) {
    store->recording().presentRecordingAlreadyInProgressAlert();
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording Already in Progress");
}

}  // namespace
}  // namespace velnor::test
