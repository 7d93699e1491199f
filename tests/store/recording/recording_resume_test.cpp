// Resuming a paused session: a new segment continues the session's timeline;
// a failed start leaves the session paused with nothing half-done.

#include "capture/recording/recording_segments.h"
#include "store/recording/recording_pause.h"
#include "store/recording/recording_resume.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using Segments = std::vector<RecordingSegmentMetadata>;

class ResumeFlow : public RecordingFixture {
protected:
    // Three seconds recorded, then paused.
    UUID pausedSession() {
        driver->onStarted = [](const capture::RecordingFileSet& files) { writeTrack(files.therapistTrackURL, 48000); };
        driver->stopMetadata = usableStop(48000);
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
        clock->advance(std::chrono::seconds(3));
        platform::async::test::runToCompletion(pauseSession(*store));
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
        return id;
    }
    void resume(const UUID& id) { platform::async::test::runToCompletion(resumeSession(*store, id)); }
    Segments segmentsOf(const UUID& id) {
        auto session = storedSession(id);
        return capture::audio_asset::decodedRecordingSegments(*storedAsset(id), session->startedAt);
    }
    void expectGateIdle() {
        EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
        EXPECT_FALSE(store->recording().gate().activeTransition.has_value());
    }
    size_t starts() const { return size_t(std::count(driver->steps.begin(), driver->steps.end(), "start")); }
};

TEST_F(ResumeFlow, ResumeAddsASegmentThatContinuesTheTimeline) {
    const UUID id = pausedSession();
    clock->advance(std::chrono::seconds(10));  // the pause itself is not recorded time
    const Date resumedAt = clock->now();
    resume(id);

    expectGateIdle();
    EXPECT_TRUE(driver->isRecording());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "recording");
    EXPECT_EQ(session->recordingActiveStartedAt, resumedAt);
    EXPECT_FALSE(session->recordingPausedAt.has_value());
    auto segments = segmentsOf(id);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].startedAt, resumedAt);
    EXPECT_FALSE(segments[1].endedAt.has_value());
    EXPECT_NE(segments[1].therapistTrackPath, segments[0].therapistTrackPath);
    EXPECT_DOUBLE_EQ(capture::recording_lifecycle::trackTimelineOffsetSeconds(1, false, segments), 3.0);
    ASSERT_TRUE(store->activeRecordingDurationAnchor());
    EXPECT_DOUBLE_EQ(store->activeRecordingDurationAnchor()->accumulatedSeconds, 3.0);
    EXPECT_EQ(store->recordingControl().activeRecordingSessionID, id);
    EXPECT_TRUE(journal().empty()) << "the new attempt is committed";
    EXPECT_TRUE(sent(sessionEvents->events, "recording_resumed"));

    // Two more seconds, then the stop counts both segments.
    clock->advance(std::chrono::seconds(2));
    platform::async::test::runToCompletion(store->recording().stopSession(id));
    EXPECT_EQ(storedSession(id)->stateRaw, "processing_transcription");
    EXPECT_EQ(storedSession(id)->durationSeconds, 5);
    EXPECT_EQ(segmentsOf(id).size(), 2u);
}

TEST_F(ResumeFlow, TheToolbarPreviewLetsGoOfTheDevicesBeforeTheSegmentStarts) {
    const UUID id = pausedSession();
    std::vector<size_t> startsAtReconcile;
    factory->meters->onReconcile = [&] { startsAtReconcile.push_back(starts()); };
    resume(id);
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(startsAtReconcile, std::vector<size_t>{1}) << "once, while only the first segment had started";
}

TEST_F(ResumeFlow, AFailedStartLeavesTheSessionPaused) {
    const UUID id = pausedSession();
    const auto before = storedSession(id);
    const auto segmentsBefore = segmentsOf(id);
    const auto filesBefore = trackFiles(id);
    driver->startError = std::make_exception_ptr(
        capture::RecordingStartError(capture::RecordingStartError::Kind::microphoneUnavailable));
    resume(id);

    expectGateIdle();
    EXPECT_FALSE(driver->isRecording());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "paused");
    EXPECT_EQ(session->recordingPausedAt, before->recordingPausedAt);
    EXPECT_EQ(segmentsOf(id), segmentsBefore);
    EXPECT_TRUE(journal().empty()) << "the new attempt is rolled back";
    runUntil([&] { return trackFiles(id) == filesBefore; }, "the new attempt's files to go");
    EXPECT_FALSE(store->recordingControl().activeRecordingSessionID.has_value());
    ASSERT_TRUE(store->activeErrorAlert());
    ASSERT_TRUE(sent(telemetry->events, "product_error"));
    for (const auto& [name, p] : telemetry->events) {
        if (name == "product_error") {
            EXPECT_EQ(p, (AnalyticsProperties{{"subsystem", "recording"},
                                              {"operation", "start_recording"},
                                              {"stage", "request"},
                                              {"error_code", "recording_start_failed"},
                                              {"retryability", "retryable"},
                                              {"recovery", "user_retry"}}));
        }
    }
    EXPECT_FALSE(sent(sessionEvents->events, "recording_resumed"));
}

// Sessions that cannot be resumed are left alone.
TEST_F(ResumeFlow, OnlyAPausedSessionResumes) {
    for (const char* state : {"draft", "complete", "recording"}) {
        SCOPED_TRACE(state);
        const UUID id = seedSession(state);
        const size_t before = starts();
        resume(id);
        EXPECT_EQ(starts(), before);
        EXPECT_EQ(storedSession(id)->stateRaw, state);
        expectGateIdle();
    }
}

TEST_F(ResumeFlow, AnotherRecordingKeepsThePausedSessionPaused) {
    const UUID paused = pausedSession();
    const UUID other = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(other, SessionRecordingMode::inPerson));
    const size_t before = starts();
    resume(paused);
    EXPECT_EQ(starts(), before);
    EXPECT_EQ(storedSession(paused)->stateRaw, "paused");
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->recordingControl().activeRecordingSessionID, other);
}

}  // namespace
}  // namespace velnor::test
