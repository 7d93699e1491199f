// What the store owes a paused session whose capture failed: the
// interruption notice, the pending recovery with its one retry task, the
// retry that gives up, and the actions of the capture alerts; on a real
// store file and virtual time.

#include "capture/echo/capture_warnings.h"
#include "capture/recording/recording_segments.h"
#include "store/recording/capture_recovery.h"
#include "store/recording/paused_retry.h"
#include "store/recording/recording_pause.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using Failure = capture::RecordingCaptureFailure;
using GapOutcome = RecordingCaptureGap::Outcome;

const Failure kGone{RecordingCaptureTrack::systemAudio, Failure::Origin::stream, "Velnor.Test", 5, "gone"};

class CaptureRecovery : public RecordingFixture {
protected:
    // A recorded, paused session whose last segment holds one reconnecting gap.
    UUID pausedSession(SessionRecordingMode mode = SessionRecordingMode::inPerson) {
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, mode));
        clock->advance(std::chrono::seconds(2));
        platform::async::test::runToCompletion(pauseSession(*store));
        auto session = store->fetchSessionRecordReportingFailure(id);
        auto asset = store->fetchSessionAudioAssetRecord(id);
        auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
        RecordingCaptureGap gap;
        gap.id = gapID = UUID::random();
        gap.interruptionAt = clock->now();
        gap.outcome = GapOutcome::reconnecting;
        segments.back().captureRecoveryGaps = std::vector<RecordingCaptureGap>{gap};
        capture::audio_asset::storeRecordingSegments(segments, *asset);
        store->savePersistentChanges(true);
        telemetry->events.clear();
        return id;
    }
    GapOutcome gapOutcome(const UUID& id) {
        auto session = storedSession(id);
        for (const auto& s : capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt))
            for (const auto& g : s.captureRecoveryGaps.value_or(std::vector<RecordingCaptureGap>{}))
                if (g.id == gapID) return g.outcome;
        ADD_FAILURE() << "no gap";
        return GapOutcome::failed;
    }
    void schedule(const UUID& id, int64_t index, bool immediate = false) {
        schedulePendingCaptureRecovery(*store, id, gapID, clock->now(), kGone, index, immediate);
    }
    void cancelRetry() {
        if (auto& task = store->captureRecovery().captureRecoveryRetryTask) task->cancel();
    }
    UUID gapID;
};

TEST_F(CaptureRecovery, AnInterruptionNoticeNamesTheAlertOnScreen) {
    const UUID a = UUID::random(), b = UUID::random();
    presentRecordingInterruption(*store, a, "Recording Paused", "  first\n");
    ASSERT_TRUE(store->activeErrorAlert());
    const auto first = *store->activeErrorAlert();
    EXPECT_EQ(first.message, "first") << "trimmed";
    EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{a, first.id}));

    presentRecordingInterruption(*store, b, "Recording Paused", "second");
    const auto second = *store->activeErrorAlert();
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{b, second.id})) << "the newer one wins";

    presentRecordingInterruption(*store, a, "Ignored", " \n\t");
    EXPECT_EQ(store->activeErrorAlert(), second) << "a blank message leaves the alert on screen";
    EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{a, second.id})) << "and links it";

    store->setActiveErrorAlert(std::nullopt);
    presentRecordingInterruption(*store, a, "Ignored", "");
    EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{a, std::nullopt}));
}

TEST_F(CaptureRecovery, ClearingAPendingRecoveryClosesItsGapOutsideATransition) {
    const UUID id = pausedSession();
    struct Case {
        const char* name;
        bool otherSession, inTransition, clearNotice, failSave;
        bool cleared;
        GapOutcome outcome;
    };
    for (const auto& c : std::vector<Case>{
             {"another session's recovery stays", true, false, true, false, false, GapOutcome::reconnecting},
             {"inside a transition the gap is the transition's", false, true, false, false, true, GapOutcome::reconnecting},
             {"outside one the gap is cancelled and saved", false, false, false, false, true, GapOutcome::cancelled},
             {"with the notice flag the notice goes too", false, false, true, false, true, GapOutcome::cancelled},
             {"a failed save is shown and the recovery still goes", false, false, false, true, true,
              GapOutcome::reconnecting},
         }) {
        SCOPED_TRACE(c.name);
        schedule(id, 0);
        ASSERT_TRUE(store->pendingCaptureRecovery());
        auto retry = *store->captureRecovery().captureRecoveryRetryTask;
        presentRecordingInterruption(*store, id, "Recording Paused", "message");
        std::optional<UUID> token;
        if (c.inTransition)
            token = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::stop, id);
        if (c.failSave) commitHook = [](auto&) { throw std::runtime_error("The disk is full."); };

        clearPendingCaptureRecovery(*store, c.otherSession ? UUID::random() : id, c.clearNotice);

        commitHook = nullptr;
        if (token) store->recording().endCaptureTransition(*token);
        EXPECT_EQ(!store->pendingCaptureRecovery(), c.cleared);
        EXPECT_EQ(retry.isCancelled(), c.cleared);
        EXPECT_EQ(!store->captureRecovery().captureRecoveryRetryTask, c.cleared);
        EXPECT_EQ(!store->captureRecovery().scheduledCaptureRecovery, c.cleared);
        EXPECT_EQ(gapOutcome(id), c.outcome);
        EXPECT_EQ(store->recordingInterruption().has_value(), !(c.cleared && c.clearNotice));
        if (c.failSave) {
            ASSERT_TRUE(store->activeErrorAlert());
            EXPECT_EQ(store->activeErrorAlert()->title, kAttentionAlertTitle);
            EXPECT_TRUE(store->transientErrorMessage());
            store->context().rollback();
        }
        // Back to a reconnecting gap and no recovery for the next case.
        cancelRetry();
        store->setPendingCaptureRecovery(std::nullopt);
        auto asset = store->fetchSessionAudioAssetRecord(id);
        capture::setCaptureGapOutcome(gapID, *asset, GapOutcome::reconnecting);
        store->savePersistentChanges(true);
        store->setActiveErrorAlert(std::nullopt);
    }
}

TEST_F(CaptureRecovery, SchedulingPicksTheBackOffAndReplacesTheRetry) {
    const UUID id = pausedSession();
    struct Case {
        int64_t index;
        bool immediate;
        double delaySeconds;
        int backoffAfter;
    };
    int backoff = 0;
    std::optional<StoreTask<>> previous;
    for (const auto& c : std::vector<Case>{{0, false, 5, 1},
                                           {1, false, 10, 2},
                                           {2, false, 20, 3},
                                           {7, false, 30, 3},
                                           {-1, false, 5, 3},
                                           {2, true, 0, 3}}) {
        SCOPED_TRACE(c.index);
        store->setRecordingInterruption(RecordingInterruptionNotice{id, UUID::random()});
        schedule(id, c.index, c.immediate);
        const auto pending = store->pendingCaptureRecovery();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->retryIndex, c.index);
        if (!c.immediate) {
            EXPECT_EQ(pending->nextAttemptAt, clock->now().addingTimeInterval(c.delaySeconds));
        }
        backoff = store->captureRecovery().captureRecoveryCadence.at(id)->nextBackoffIndex;
        EXPECT_EQ(backoff, c.backoffAfter) << "grows by one per delayed scheduling, at most 3";
        EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{id, std::nullopt}))
            << "published without an alert";
        EXPECT_EQ(store->captureRecovery().scheduledCaptureRecovery->failure, kGone);
        if (previous) EXPECT_TRUE(previous->isCancelled()) << "the newer scheduling wins";
        previous = store->captureRecovery().captureRecoveryRetryTask;
        if (c.immediate) break;
    }
    // The immediate retry restarts at once, without waiting.
    runUntil([&] { return driver->isRecording() && !store->activeSessionCaptureTransition(); }, "the immediate retry");
    EXPECT_FALSE(store->pendingCaptureRecovery());
    EXPECT_EQ(gapOutcome(id), GapOutcome::verified);
    platform::async::test::runToCompletion(store->recording().stopSession(id));
}

TEST_F(CaptureRecovery, NothingIsScheduledForASessionThatCannotRestart) {
    const UUID id = pausedSession();
    struct Case {
        const char* name;
        std::function<void()> arrange, undo;
    };
    auto& control = store->recordingControl();
    auto& gate = store->recording().gate();
    auto session = store->fetchSessionRecordReportingFailure(id);
    const std::vector<Case> cases = {
        {"the session is being stopped", [&] { control.stoppingSessionID = id; }, [&] { control.stoppingSessionID.reset(); }},
        {"its capture is shutting down", [&] { control.captureShutdownRequestedSessionIDs.insert(id); },
         [&] { control.captureShutdownRequestedSessionIDs.clear(); }},
        {"the driver records", [&] { driver->recording = true; }, [&] { driver->recording = false; }},
        {"the application quits", [&] { gate.isApplicationTerminationRequested = true; },
         [&] { gate.isApplicationTerminationRequested = false; }},
        {"the session is not paused", [&] { session->stateRaw = "complete"; }, [&] { session->stateRaw = "paused"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        schedule(id, 0);
        c.undo();
        EXPECT_FALSE(store->pendingCaptureRecovery());
        EXPECT_FALSE(store->captureRecovery().captureRecoveryRetryTask);
        EXPECT_FALSE(store->captureRecovery().captureRecoveryCadence.count(id)) << "the back-off is untouched";
    }
}

TEST_F(CaptureRecovery, ARetryThatCannotSettleItsRecoveryGivesUpOnce) {
    const UUID id = pausedSession();
    struct Case {
        const char* name;
        bool quitting;
        bool alert;
    };
    for (const auto& c : std::vector<Case>{{"the notice is shown", false, true}, {"not while quitting", true, false}}) {
        SCOPED_TRACE(c.name);
        schedule(id, 0);
        platform::async::test::drainEvents();  // the retry begins its wait
        // The restart's admission refuses while the driver records.
        driver->recording = true;
        if (c.quitting) store->recording().gate().isApplicationTerminationRequested = true;
        clock->advance(std::chrono::seconds(5));
        platform::async::test::drainEvents();
        driver->recording = false;
        store->recording().gate().isApplicationTerminationRequested = false;

        EXPECT_FALSE(store->pendingCaptureRecovery());
        EXPECT_EQ(gapOutcome(id), GapOutcome::cancelled) << "closed outside a transition";
        EXPECT_EQ(store->activeErrorAlert().has_value(), c.alert);
        if (c.alert) {
            EXPECT_EQ(store->activeErrorAlert()->title, "Recording Paused");
            EXPECT_EQ(store->activeErrorAlert()->message.rfind("Velnor could not restart audio capture safely.", 0), 0u);
            EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{id, store->activeErrorAlert()->id}));
        }
        store->setActiveErrorAlert(std::nullopt);
        auto asset = store->fetchSessionAudioAssetRecord(id);
        capture::setCaptureGapOutcome(gapID, *asset, GapOutcome::reconnecting);
        store->savePersistentChanges(true);
    }
}

TEST_F(CaptureRecovery, ARetryOfAnotherRecoveryOrAfterCancellationDoesNothing) {
    const UUID id = pausedSession();
    schedule(id, 0);
    const auto first = *store->captureRecovery().scheduledCaptureRecovery;
    // A retry task whose recovery was replaced, though of the same session.
    auto stale = runPendingCaptureRecoveryRetry(*store, capture::PendingCaptureRecovery{UUID::random(), id, gapID,
                                                                                         clock->now(), kGone, 0, {}},
                                                std::chrono::seconds(0), true, {});
    platform::async::test::waitFor(stale);
    EXPECT_EQ(store->pendingCaptureRecovery()->id, first.id);
    EXPECT_FALSE(driver->isRecording());
    EXPECT_TRUE(store->pendingCaptureRecovery()->nextAttemptAt) << "untouched";
    // A cancelled wait reads nothing.
    cancelRetry();
    clock->advance(std::chrono::seconds(6));
    platform::async::test::drainEvents();
    EXPECT_EQ(store->pendingCaptureRecovery()->id, first.id);
    EXPECT_FALSE(driver->isRecording());
    EXPECT_FALSE(store->activeErrorAlert());
    EXPECT_EQ(gapOutcome(id), GapOutcome::reconnecting);
}

TEST_F(CaptureRecovery, UsesTheSystemManagedInputOfTheDriver) {
    EXPECT_FALSE(usesSystemManagedAudioInput(*store));
    driver->pipeline = RecordingCapturePipeline::appleManagedPCM;
    EXPECT_TRUE(usesSystemManagedAudioInput(*store));
    ContextDictationPresentation listening = store->transcriptDictation();
    listening.status = ContextDictationStatus::listening;
    store->setTranscriptDictation(listening);
    EXPECT_TRUE(usesSystemManagedAudioInput(*store)) << "a dictation selects the driver's pipeline";
    driver->pipeline = RecordingCapturePipeline::legacy;
    EXPECT_FALSE(usesSystemManagedAudioInput(*store));
}

TEST_F(CaptureRecovery, CaptureAlertsMapTheirActionCodes) {
    using Kind = AppErrorAlertContext::RecoveryAction::Kind;
    struct Case {
        int code;
        std::optional<Kind> kind;
    };
    for (const auto& c : std::vector<Case>{{0, Kind::openMicrophoneSettings},
                                           {1, Kind::openSystemAudioSettings},
                                           {2, Kind::quit},
                                           {7, std::nullopt}}) {
        SCOPED_TRACE(c.code);
        presentCaptureAlert(*store, CaptureAlertDescription{"Title", " Message ", c.code, true});
        ASSERT_TRUE(store->activeErrorAlert());
        EXPECT_EQ(store->activeErrorAlert()->message, "Message");
        EXPECT_TRUE(store->activeErrorAlert()->allowsRecoveryDeferral);
        EXPECT_EQ(store->activeErrorAlert()->recoveryAction ? std::optional(store->activeErrorAlert()->recoveryAction->kind)
                                                            : std::nullopt,
                  c.kind);
    }
    const auto shown = store->activeErrorAlert();
    presentCaptureAlert(*store, CaptureAlertDescription{"Title", "  \n", 2, false});
    EXPECT_EQ(store->activeErrorAlert(), shown) << "a blank message publishes nothing";
}

TEST_F(CaptureRecovery, TranscribingTheSavedAudioIsReportedBeforeTheRetry) {
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    platform::async::test::runToCompletion(store->recording().stopSession(id));
    telemetry->events.clear();
    std::optional<size_t> eventsAtRetry;
    sessionEvents->onRetryTranscription = [&](const UUID& retried) {
        EXPECT_EQ(retried, id);
        eventsAtRetry = telemetry->events.size();
    };
    platform::async::test::runToCompletion(
        performCaptureRecoveryAction(*store, AppErrorAlertContext::RecoveryAction::transcribeSavedAudio(id)));
    ASSERT_EQ(eventsAtRetry, 1u) << "the event goes first";
    EXPECT_EQ(telemetry->events[0].first, "recording_capture_recovery_started");
    EXPECT_EQ(telemetry->events[0].second,
              (AnalyticsProperties{{"capture_track", "system_audio"},
                                   {"capture_disposition", "confirmation_required"},
                                   {"session_mode", "in_person"}}));
    eventsAtRetry.reset();
    platform::async::test::runToCompletion(
        performCaptureRecoveryAction(*store, AppErrorAlertContext::RecoveryAction::retryTranscription(id)));
    EXPECT_EQ(eventsAtRetry, 1u) << "a plain retry sends nothing";
}

}  // namespace
}  // namespace velnor::test
