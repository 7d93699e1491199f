// The capture operation of a paused session's resume: audio that is gone
// stops it without an error, what a throw leaves is in the out-values, a
// resume committed while its capture is being shut down opens no live
// transcription, and a resume superseded after its segment started keeps
// the session paused with nothing half-done.

#include "capture/files/library_file_cleanup.h"
#include "capture/recording/recording_segments.h"
#include "store/recording/paused_audio.h"
#include "store/recording/paused_resume.h"
#include "store/recording/recording_pause.h"
#include "store/recording/recording_resume.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using platform::async::test::runToCompletion;
using Segments = std::vector<RecordingSegmentMetadata>;

class PausedResume : public RecordingFixture {
protected:
    void SetUp() override {
        moreDependencies = [this](SessionStoreDependencies& d) {
            d.fileStore = std::make_shared<capture::SessionStoreFileStore>(files());
        };
        RecordingFixture::SetUp();
    }

    UUID pausedSession() {
        const UUID id = seedSession();
        runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
        clock->advance(std::chrono::seconds(2));
        runToCompletion(pauseSession(*store));
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
        telemetry->events.clear();
        sessionEvents->events.clear();
        speech->calls.clear();
        return id;
    }
    Segments segmentsOf(const UUID& id) {
        return capture::audio_asset::decodedRecordingSegments(*storedAsset(id), storedSession(id)->startedAt);
    }
    int64_t starts() const { return std::count(driver->steps.begin(), driver->steps.end(), "start"); }

    // The operation alone, under a captureStartup transition of its own.
    std::exception_ptr runDirectly(const UUID& id) {
        out = std::make_shared<PausedSessionResumeOutValues>();
        const auto token = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::captureStartup, id);
        EXPECT_TRUE(token);
        std::exception_ptr error;
        try {
            runToCompletion(resumePausedSessionCapture(*store, *token, id, store->fetchSessionRecord(id), out));
        } catch (...) {
            error = std::current_exception();
        }
        store->recording().endCaptureTransition(*token);
        return error;
    }
    // What a throw left behind is the caller's to undo.
    void undoDirectRun(const UUID& id) {
        if (driver->isRecording()) runToCompletion(driver->stopRecording(false));
        if (out->attempt && out->files)
            runToCompletion(store->recording().rollBackCaptureAttempt(*out->attempt, *out->files, "test"));
        store->recording().clearActiveRecordingState(id);
        store->context().rollback();
    }

    std::shared_ptr<PausedSessionResumeOutValues> out;
};

TEST_F(PausedResume, GoneAudioEndsTheResumeWithoutAnError) {
    struct Case {
        const char* name;
        std::function<void(const UUID&)> arrange;
        const char* title;
        bool assetKept;
    };
    const std::vector<Case> cases = {
        {"no audio asset record",
         [this](const UUID& id) {
             auto asset = store->fetchSessionAudioAssetRecord(id);
             store->context().remove(asset);
             store->savePersistentChanges(true);
         },
         kPausedAudioUnavailableTitle, false},
        {"audio past the retention window",
         [this](const UUID&) { clock->advance(std::chrono::hours(24 * 365 * 5)); },
         kPausedAudioDeletedTitle, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = pausedSession();
        c.arrange(id);
        const auto before = starts();
        EXPECT_EQ(runDirectly(id), nullptr);
        EXPECT_EQ(starts(), before);
        EXPECT_EQ(storedSession(id)->stateRaw, "transcription_failed");
        ASSERT_TRUE(store->activeErrorAlert());
        EXPECT_EQ(store->activeErrorAlert()->title, c.title);
        EXPECT_EQ(out->audioAsset != nullptr, c.assetKept);
        EXPECT_EQ(out->pausedSnapshot.has_value(), c.assetKept);
        EXPECT_FALSE(out->files || out->attempt);
        EXPECT_FALSE(sent(telemetry->events, "product_error"));
    }
}

TEST_F(PausedResume, TheOutValuesTellWhatAThrowLeft) {
    const UUID id = pausedSession();
    driver->startError = std::make_exception_ptr(
        capture::RecordingStartError(capture::RecordingStartError::Kind::microphoneUnavailable));
    EXPECT_NE(runDirectly(id), nullptr);
    EXPECT_TRUE(out->audioAsset && out->pausedSnapshot);
    EXPECT_FALSE(out->files || out->attempt) << "a failed segment start undid itself";
    undoDirectRun(id);

    // The commit's save fails after the segment started.
    driver->startError = nullptr;
    driver->onStarted = [this](const capture::RecordingFileSet& files) {
        writeTrack(files.therapistTrackURL, 16000);
        commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("The store file is locked."); };
    };
    EXPECT_NE(runDirectly(id), nullptr);
    commitHook = nullptr;
    EXPECT_TRUE(out->audioAsset && out->pausedSnapshot && out->files && out->attempt);
    EXPECT_FALSE(sent(sessionEvents->events, "recording_resumed"));
    undoDirectRun(id);
    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
}

// A shutdown that arrives after the commit's authority check lets the
// resume commit but opens no live transcription.
TEST_F(PausedResume, ACommitDuringAShutdownOpensNoLiveTranscription) {
    for (bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "a stop in progress" : "a capture shutdown requested");
        const UUID id = pausedSession();
        driver->onStarted = [this, id, stopping](const capture::RecordingFileSet& files) {
            writeTrack(files.therapistTrackURL, 16000);
            commitHook = [this, id, stopping](platform::persistence::ModelContext& context) {
                context.save();
                if (stopping) store->recordingControl().stoppingSessionID = UUID::random();
                else store->recordingControl().captureShutdownRequestedSessionIDs.insert(id);
            };
        };
        EXPECT_EQ(runDirectly(id), nullptr);
        commitHook = nullptr;
        EXPECT_EQ(storedSession(id)->stateRaw, "recording");
        EXPECT_TRUE(sent(sessionEvents->events, "recording_resumed"));
        EXPECT_TRUE(speech->calls.empty()) << "no live speech for this segment";
        EXPECT_FALSE(out->files || out->attempt);
        EXPECT_TRUE(journal().empty());
        store->recordingControl().stoppingSessionID.reset();
        store->recordingControl().captureShutdownRequestedSessionIDs.clear();
        runToCompletion(store->recording().stopSession(id));
    }
}

TEST_F(PausedResume, ASupersededResumeKeepsTheSessionPaused) {
    for (bool usable : {true, false}) {
        SCOPED_TRACE(usable ? "the new segment kept audio" : "the new segment recorded nothing");
        const UUID id = pausedSession();
        const auto segmentsBefore = segmentsOf(id);
        driver->stopMetadata = usableStop(usable ? 16000 : 0);
        driver->onStarted = [this, id](const capture::RecordingFileSet& files) {
            writeTrack(files.therapistTrackURL, 16000);
            store->recordingControl().captureShutdownRequestedSessionIDs.insert(id);
        };
        runToCompletion(resumeSession(*store, id));
        store->recordingControl().captureShutdownRequestedSessionIDs.clear();

        EXPECT_FALSE(driver->isRecording());
        EXPECT_EQ(storedSession(id)->stateRaw, "paused");
        EXPECT_EQ(segmentsOf(id).size(), usable ? segmentsBefore.size() + 1 : segmentsBefore.size());
        if (!usable) EXPECT_EQ(segmentsOf(id), segmentsBefore) << "the snapshot is back";
        runUntil([&] { return journal().empty(); }, "the attempt to be settled");
        EXPECT_FALSE(store->recordingControl().activeRecordingSessionID.has_value());
        EXPECT_FALSE(store->activeRecordingDurationAnchor().has_value());
        EXPECT_FALSE(store->recording().gate().activeTransition.has_value());
        EXPECT_FALSE(sent(sessionEvents->events, "recording_resumed"));
        EXPECT_FALSE(sent(telemetry->events, "product_error")) << "a superseded resume is not a failure";
        driver->stopMetadata = usableStop();
    }
}

// The stopped capture of a superseded resume reports its echo cancellation
// as a start-up rollback.
TEST_F(PausedResume, ASupersededRemoteResumeReportsItsEchoCancellation) {
    const UUID id = seedSession();
    runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::remote));
    clock->advance(std::chrono::seconds(2));
    runToCompletion(pauseSession(*store));
    ASSERT_EQ(storedSession(id)->stateRaw, "paused");
    telemetry->events.clear();
    auto stop = usableStop();
    stop.systemAudioCaptureExpected = true;
    stop.systemAudioFileMetadata = stop.microphoneFileMetadata;
    stop.echoCancellationMode = RecordingEchoCancellationMode::active;
    stop.echoCancellationOutcome = RecordingEchoCancellationOutcome::processed;
    driver->stopMetadata = stop;
    driver->onStarted = [this, id](const capture::RecordingFileSet& files) {
        writeTrack(files.therapistTrackURL, 16000);
        store->recordingControl().captureShutdownRequestedSessionIDs.insert(id);
    };
    runToCompletion(resumeSession(*store, id));
    store->recordingControl().captureShutdownRequestedSessionIDs.clear();

    EXPECT_EQ(storedSession(id)->stateRaw, "paused");
    int reported = 0;
    for (const auto& [name, properties] : telemetry->events) {
        if (name != "recording_echo_cancellation_result") continue;
        ++reported;
        EXPECT_EQ(properties.at("segment_end_reason"), "startup_rollback");
        EXPECT_EQ(properties.at("session_mode"), "remote");
    }
    EXPECT_EQ(reported, 1);
}

}  // namespace
}  // namespace velnor::test
