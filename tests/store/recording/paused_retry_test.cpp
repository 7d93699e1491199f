// The later restart of a paused session's capture: preconditions, the
// back-off ladder, the immediate run the user asks for, the latest
// scheduling winning, and the notice it publishes; on virtual time.

#include "capture/recording/recording_segments.h"
#include "platform/async/sleep.h"
#include "store/pending_area_states.h"
#include "store/recording/paused_retry.h"
#include "store/recording/recording_interruption_actions.h"
#include "store/recording/recording_pause.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using platform::async::test::drainEvents;
using platform::async::test::runToCompletion;

class PausedRetry : public RecordingFixture {
protected:
    void SetUp() override {
        moreDependencies = [this](SessionStoreDependencies& d) {
            auto clockOfTest = clock;
            auto waits = sleeps;
            d.captureRecoveryRetrySleep = [clockOfTest, waits](std::chrono::nanoseconds duration,
                                                               platform::async::CancellationToken token) {
                waits->push_back(std::chrono::duration_cast<std::chrono::seconds>(duration));
                return platform::async::sleepFor(duration, token, clockOfTest);
            };
        };
        RecordingFixture::SetUp();
    }

    // An in-person session paused after two seconds, with an open capture
    // gap in its segment as a failed capture leaves it.
    UUID pausedSessionWithGap() {
        const UUID id = seedSession();
        runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
        clock->advance(std::chrono::seconds(2));
        runToCompletion(pauseSession(*store));
        auto session = store->fetchSessionRecord(id);
        auto asset = store->fetchSessionAudioAssetRecord(id);
        auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
        RecordingCaptureGap gap;
        gap.id = UUID::random();
        gap.interruptionAt = clock->now();
        gap.sessionOffsetSeconds = 2;
        segments.back().captureRecoveryGaps = std::vector<RecordingCaptureGap>{gap};
        capture::audio_asset::storeRecordingSegments(segments, *asset);
        store->savePersistentChanges(true);
        gapID = gap.id;
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
        return id;
    }
    void schedule(const UUID& id, int64_t index, bool immediately = false) {
        schedulePendingCaptureRecovery(*store, id, gapID, interruptedAt, failure, index, immediately);
        drainEvents();  // the retry task begins on the next turn of the event loop
    }
    std::optional<int> backoffIndex(const UUID& id) {
        auto& cadence = store->captureRecovery().captureRecoveryCadence;
        auto found = cadence.find(id);
        if (found == cadence.end() || !found->second) return std::nullopt;
        return found->second->nextBackoffIndex;
    }
    int64_t starts() const { return std::count(driver->steps.begin(), driver->steps.end(), "start"); }
    // Moves virtual time a second at a time, letting the work it wakes run.
    void advanceSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock->advance(std::chrono::seconds(1));
            drainEvents();
        }
    }

    // The restart's file work runs on the pool: wait, bounded, for its end.
    void waitForRestart() {
        runUntil([&] { return !store->pendingCaptureRecovery() && !store->activeSessionCaptureTransition(); },
                 "the restart");
    }

    std::shared_ptr<std::vector<std::chrono::seconds>> sleeps = std::make_shared<std::vector<std::chrono::seconds>>();
    UUID gapID;
    Date interruptedAt{700000000.0};
    capture::RecordingCaptureFailure failure{RecordingCaptureTrack::microphone,
                                             capture::RecordingCaptureFailure::Origin::inputStall, "Velnor.Test", 1,
                                             "The microphone stopped delivering audio."};
};

TEST_F(PausedRetry, TheRetryWaitsItsBackoffThenRestartsTheCapture) {
    const std::pair<int64_t, int> ladder[] = {{0, 5}, {1, 10}, {2, 20}, {7, 30}};
    for (const auto& [index, seconds] : ladder) {
        SCOPED_TRACE(index);
        const UUID id = pausedSessionWithGap();
        const Date scheduledAt = clock->now();
        sleeps->clear();
        schedule(id, index);
        const auto pending = store->pendingCaptureRecovery();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->sessionID, id);
        EXPECT_EQ(pending->gapID, gapID);
        EXPECT_EQ(pending->interruptionAt, interruptedAt);
        EXPECT_EQ(pending->retryIndex, index);
        EXPECT_EQ(pending->nextAttemptAt, scheduledAt.addingTimeInterval(seconds));
        ASSERT_TRUE(store->captureRecovery().scheduledCaptureRecovery);
        EXPECT_EQ(store->captureRecovery().scheduledCaptureRecovery->failure, failure) << "kept for the retry";

        const auto before = starts();
        advanceSeconds(seconds - 1);
        EXPECT_EQ(starts(), before) << "not before its delay";
        EXPECT_EQ(store->pendingCaptureRecovery(), pending);
        advanceSeconds(1);
        waitForRestart();
        EXPECT_EQ(*sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(seconds)});
        EXPECT_EQ(starts(), before + 1);
        EXPECT_EQ(storedSession(id)->stateRaw, "recording");
        EXPECT_FALSE(store->pendingCaptureRecovery().has_value());
        runToCompletion(store->recording().stopSession(id));
    }
}

// A refusal leaves the published pending recovery, the retry task and the
// back-off as they were.
TEST_F(PausedRetry, ASessionThatMayNotRestartIsNotScheduled) {
    struct Case {
        const char* name;
        std::function<void(const UUID&)> arrange;
        std::function<void(const UUID&)> undo;
    };
    const std::vector<Case> cases = {
        {"not paused",
         [this](const UUID& id) {
             auto session = store->fetchSessionRecord(id);
             session->stateRaw = "transcription_failed";
             store->savePersistentChanges(true);
         },
         [](const UUID&) {}},
        {"being stopped", [this](const UUID& id) { store->recordingControl().stoppingSessionID = id; },
         [this](const UUID&) { store->recordingControl().stoppingSessionID.reset(); }},
        {"shut down for capture",
         [this](const UUID& id) {
             store->recordingControl().captureShutdownRequestedSessionIDs.insert(id);
         },
         [this](const UUID&) { store->recordingControl().captureShutdownRequestedSessionIDs.clear(); }},
        {"recording again", [this](const UUID&) { driver->recording = true; },
         [this](const UUID&) { driver->recording = false; }},
        {"quitting",
         [this](const UUID&) { store->recording().gate().isApplicationTerminationRequested = true; },
         [this](const UUID&) {
             store->recording().gate().isApplicationTerminationRequested = false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = pausedSessionWithGap();
        const PendingCaptureRecovery earlier{UUID::random(), id, gapID, interruptedAt, 1, std::nullopt};
        store->setPendingCaptureRecovery(earlier);
        store->setRecordingInterruption(std::nullopt);
        c.arrange(id);
        schedule(id, 0);
        EXPECT_EQ(store->pendingCaptureRecovery(), earlier);
        EXPECT_FALSE(store->captureRecovery().captureRecoveryRetryTask.has_value());
        EXPECT_FALSE(backoffIndex(id).has_value());
        EXPECT_FALSE(store->recordingInterruption().has_value());
        c.undo(id);
        store->setPendingCaptureRecovery(std::nullopt);
    }
}

TEST_F(PausedRetry, DelayedSchedulingsRaiseTheBackoffToThree) {
    const UUID id = pausedSessionWithGap();
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        schedule(id, backoffIndex(id).value_or(0));
        seen.push_back(backoffIndex(id).value_or(-1));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 3}));
    EXPECT_EQ(store->pendingCaptureRecovery()->retryIndex, 3);
    store->captureRecovery().captureRecoveryRetryTask->cancel();
}

TEST_F(PausedRetry, AnImmediateRunRestartsAtOnceAndKeepsTheBackoff) {
    const UUID id = pausedSessionWithGap();
    schedule(id, 0);
    schedule(id, 1);
    ASSERT_EQ(backoffIndex(id), 2);
    const auto pending = *store->pendingCaptureRecovery();
    sleeps->clear();
    const auto before = starts();

    // The notice's resume: the published fields unchanged, immediately.
    schedulePendingCaptureRecovery(*store, id, gapID, interruptedAt, failure, pending.retryIndex, true);
    const auto now = store->pendingCaptureRecovery();
    ASSERT_TRUE(now);
    EXPECT_NE(now->id, pending.id);
    EXPECT_EQ(now->retryIndex, 1);
    EXPECT_EQ(now->nextAttemptAt, clock->now());
    EXPECT_EQ(backoffIndex(id), 2);
    waitForRestart();
    EXPECT_TRUE(sleeps->empty()) << "no wait";
    EXPECT_EQ(starts(), before + 1);
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    runToCompletion(store->recording().stopSession(id));
}

// The notice's resume runs the owed restart now and returns once it ended.
TEST_F(PausedRetry, TheNoticesResumeRunsTheOwedRestartAtOnce) {
    const UUID id = pausedSessionWithGap();
    schedule(id, 2);  // 20 s away
    runToCompletion(store->library().reloadLibrary());
    store->setSelectedSessionID(std::nullopt);
    ASSERT_TRUE(store->recording().canResumeInterruptedRecording());
    sleeps->clear();
    const auto before = starts();
    runToCompletion(resumeInterruptedRecording(*store, id));
    EXPECT_EQ(store->selectedSessionID(), id);
    EXPECT_TRUE(sleeps->empty()) << "no back-off";
    EXPECT_EQ(starts(), before + 1);
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_FALSE(store->pendingCaptureRecovery().has_value());
    runToCompletion(store->recording().stopSession(id));
}

TEST_F(PausedRetry, OnlyTheLatestSchedulingRestarts) {
    const UUID id = pausedSessionWithGap();
    schedule(id, 0);  // would run after 5 s
    auto first = *store->captureRecovery().captureRecoveryRetryTask;
    const auto firstID = store->pendingCaptureRecovery()->id;
    schedule(id, 1);  // runs after 10 s
    EXPECT_TRUE(first.isCancelled());
    EXPECT_NE(store->pendingCaptureRecovery()->id, firstID);
    const auto before = starts();
    advanceSeconds(9);
    EXPECT_EQ(starts(), before);
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    advanceSeconds(1);
    waitForRestart();
    EXPECT_EQ(starts(), before + 1);
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    runToCompletion(store->recording().stopSession(id));
}

TEST_F(PausedRetry, TheNoticeAfterASchedulingHasNoAlert) {
    const UUID id = pausedSessionWithGap();
    const UUID alert = UUID::random();
    store->setRecordingInterruption(RecordingInterruptionNotice{id, alert});
    schedule(id, 0);
    EXPECT_EQ(store->recordingInterruption(), (RecordingInterruptionNotice{id, std::nullopt}));
    store->captureRecovery().captureRecoveryRetryTask->cancel();
}

}  // namespace
}  // namespace velnor::test
