// The pause of a recording: a paused session with what was recorded, the
// failed ending of unusable audio, and the refusals that change nothing.

#include "capture/recording/recording_segments.h"
#include "store/recording/recording_pause.h"
#include "store/recording/route_evaluation.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

class PauseFlow : public RecordingFixture {
protected:
    UUID recordingSession(SessionRecordingMode mode = SessionRecordingMode::inPerson) {
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, mode));
        EXPECT_TRUE(driver->isRecording());
        clock->advance(std::chrono::seconds(3));
        return id;
    }
    void pause() { platform::async::test::runToCompletion(pauseSession(*store)); }

    // After every outcome the gate is idle and no shutdown mark is left.
    void expectSettled() {
        EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
        EXPECT_FALSE(store->recording().gate().activeTransition.has_value());
        EXPECT_TRUE(store->recordingControl().captureShutdownRequestedSessionIDs.empty());
    }
    size_t stops() const { return size_t(std::count(driver->steps.begin(), driver->steps.end(), "stop")); }
};

TEST_F(PauseFlow, PausedSessionKeepsWhatWasRecorded) {
    const UUID id = recordingSession();
    const Date pausedAt = clock->now();
    const auto recorded = trackFiles(id);
    ASSERT_FALSE(recorded.empty());
    pause();

    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_FALSE(store->recordingControl().activeRecordingSessionID.has_value());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "paused");
    EXPECT_EQ(session->recordingPausedAt, pausedAt);
    EXPECT_FALSE(session->recordingActiveStartedAt.has_value());
    EXPECT_DOUBLE_EQ(session->recordingAccumulatedDurationSeconds.value_or(-1), 3.0);
    EXPECT_EQ(session->durationSeconds, 3);
    EXPECT_FALSE(session->endedAt.has_value());
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].endedAt, pausedAt);
    EXPECT_EQ(speech->calls.back(), "seal:paused");
    ASSERT_TRUE(sent(sessionEvents->events, "recording_paused"));
    EXPECT_EQ(sessionEvents->events.back().second, (AnalyticsProperties{{"session_mode", "in_person"}}));
    EXPECT_FALSE(store->activeErrorAlert().has_value());
    EXPECT_EQ(trackFiles(id), recorded) << "the recorded files stay";
}

TEST_F(PauseFlow, TheOutputRouteRestartStateIsKeptOnTheLastSegment) {
    const UUID id = recordingSession();
    store->captureRecovery().echoCancellationRouteTransitionStateBySessionID[id] =
        std::make_shared<RemoteEchoCancellationRouteTransitionState>(int64_t(2), true);
    pause();
    auto session = storedSession(id);
    auto segments = capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].echoCancellationOutputRouteRestartCount, 2);
    EXPECT_EQ(segments[0].echoCancellationOutputRouteRawLatched, true);
}

TEST_F(PauseFlow, UnusableAudioEndsTheSessionAsFailed) {
    const UUID id = recordingSession(SessionRecordingMode::remote);
    auto stop = usableStop();
    stop.microphoneWriteDiagnostics.failedWriteBufferCount = 1;
    driver->stopMetadata = stop;
    pause();

    expectSettled();
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "transcription_failed");
    EXPECT_TRUE(session->endedAt.has_value());
    EXPECT_FALSE(session->recordingPausedAt.has_value());
    ASSERT_TRUE(session->transcriptionErrorMessage);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording Failed");
    EXPECT_FALSE(sent(sessionEvents->events, "recording_paused"));
    ASSERT_TRUE(sent(sessionEvents->events, "transcription_failed"));
    const auto& properties = sessionEvents->events.back().second;
    EXPECT_EQ(properties.at("failure_stage"), "capture_integrity");
    EXPECT_EQ(properties.at("session_mode"), "remote");
    EXPECT_TRUE(std::count(speech->calls.begin(), speech->calls.end(), "cancel:discard"));
}

TEST_F(PauseFlow, ALowStorageStopIsSettledByTheStopReport) {
    const UUID id = recordingSession();
    auto stop = usableStop();
    stop.storageStop = RecordingStorageStop{};
    stop.storageStop->observedAt = clock->now();
    driver->stopMetadata = stop;
    pause();

    expectSettled();
    EXPECT_EQ(storedSession(id)->stateRaw, "transcription_failed");
    EXPECT_FALSE(sent(sessionEvents->events, "recording_paused"));
}

// Pauses that find nothing to pause leave everything as it was.
TEST_F(PauseFlow, RefusalsChangeNothing) {
    {
        SCOPED_TRACE("a stop in progress");
        const UUID id = recordingSession();
        store->recordingControl().stoppingSessionID = id;
        pause();
        EXPECT_TRUE(driver->isRecording());
        EXPECT_EQ(storedSession(id)->stateRaw, "recording");
        EXPECT_TRUE(store->recordingControl().captureShutdownRequestedSessionIDs.empty());
        store->recordingControl().stoppingSessionID.reset();
        pause();
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    }
    {
        SCOPED_TRACE("nothing records");
        const size_t before = stops();
        pause();
        EXPECT_EQ(stops(), before);
        expectSettled();
    }
}

TEST_F(PauseFlow, ASaveFailureIsShownAndEndsTheTransition) {
    const UUID id = recordingSession();
    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("disk I/O error"); };
    pause();
    expectSettled();
    EXPECT_FALSE(driver->isRecording());
    EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_FALSE(sent(sessionEvents->events, "recording_paused"));
}

}  // namespace
}  // namespace velnor::test
