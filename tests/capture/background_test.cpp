#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/driver/recording_driving.h"
#include "capture/files/local_file_store_background.h"
#include "capture/files/library_file_cleanup.h"
#include "capture_test_support.h"
#include "platform/async/testing.h"

namespace velnor::capture {
namespace {

namespace fs = std::filesystem;
using platform::async::test::runToCompletion;
using test::TempDir;

TEST(LocalFileStoreBackground, RunsOffTheCallerAndHandsBackAnswersAndErrors) {
    TempDir dir;
    LocalFileStore store([&] { return dir.str(); }, LocalFileStore::kRetainedAudioRetryWindowSeconds);
    const UUID session = UUID::random(), dictation = UUID::random();
    const std::string audio = runToCompletion(background::makeSessionDictationAudioURL(store, session, dictation));
    EXPECT_EQ(fs::path(audio).filename(), "microphone.caf");
    EXPECT_TRUE(fs::is_directory(fs::path(audio).parent_path()));
    auto prepared = runToCompletion(background::prepareCaptureAttempt(
        store, session, 0, UUID::random(), Date(0), true, false, RecordingEchoCancellationMode::disabled,
        RecordingCapturePipeline::appleManagedPCM));
    EXPECT_THROW(runToCompletion(background::prepareCaptureAttempt(
                     store, session, 0, UUID::random(), Date(0), true, false, RecordingEchoCancellationMode::disabled,
                     RecordingCapturePipeline::appleManagedPCM)),
                 RecordingCaptureAttemptStoreError);
    runToCompletion(background::rollBackCaptureAttempt(store, prepared.attempt));
    EXPECT_FALSE(runToCompletion(background::checkRetainedAudioExpiry(store, {std::nullopt}, Date(0))));
    EXPECT_FALSE(runToCompletion(background::areRecordingTracksReadable({})));
    runToCompletion(background::removeSessionDictationDirectory(store, session, dictation));
    EXPECT_FALSE(fs::exists(fs::path(audio).parent_path()));
    EXPECT_TRUE(runToCompletion(background::removeRecordings(store, session)));
}

TEST(LocalFileStore, RetentionAndDictationSweeps) {
    TempDir dir;
    LocalFileStore store([&] { return dir.str(); }, LocalFileStore::kRetainedAudioRetryWindowSeconds, std::nullopt,
                         (dir.path / "tmp").string());
    const fs::path old = dir.path / "ContextDictation" / "old.caf";
    fs::create_directories(old.parent_path());
    std::ofstream(old) << "x";
    fs::create_directories(dir.path / "SessionDictation" / "S-D");
    const auto stamp = *LocalFileStore::fileDate(old.string());
    const Date now = stamp.addingTimeInterval(LocalFileStore::kRetainedAudioRetryWindowSeconds);
    EXPECT_TRUE(store.isRetainedAudioExpired({std::nullopt, old.string()}, now));
    EXPECT_FALSE(store.isRetainedAudioExpired({old.string()}, now.addingTimeInterval(-1)));
    EXPECT_EQ(store.pruneExpiredDictationAudio(now), 1);  // the file, not the per-dictation folder
    EXPECT_TRUE(fs::exists(dir.path / "SessionDictation" / "S-D"));

    const fs::path scratch = dir.path / "tmp" / "velnor-live-transcription";
    fs::create_directories(scratch / "a");
    std::ofstream(scratch / "b") << "x";
    std::ofstream(scratch / ".hidden") << "x";
    EXPECT_EQ(store.removeLiveTranscriptionScratch(), 2);
    EXPECT_TRUE(fs::exists(scratch));  // the hidden entry keeps it
    fs::remove(scratch / ".hidden");
    EXPECT_EQ(store.removeLiveTranscriptionScratch(), 0);
    EXPECT_FALSE(fs::exists(scratch));
}

TEST(SessionStoreFileStore, AnswersTheStoreInterface) {
    TempDir dir;
    SessionStoreFileStore adapter(LocalFileStore([&] { return dir.str(); }, 10, std::nullopt, (dir.path / "tmp").string()));
    velnor::LocalFileStore& files = adapter;
    const UUID session = UUID::random();
    fs::create_directories(dir.path / "Recordings" / session.uuidString() / "transcription-v2");
    EXPECT_TRUE(files.removeRecordings(session));
    EXPECT_FALSE(fs::exists(dir.path / "Recordings" / session.uuidString()));
    files.removeSessionDictationAudio(session);
    EXPECT_EQ(files.removeExpiredDictationAudio(Date(0)), 0);
    // The retained-audio window is the capture store's (10 s here).
    const auto track = dir.path / "track.caf";
    std::ofstream(track) << "x";
    const auto written = LocalFileStore::fileDate(track.string());
    ASSERT_TRUE(written);
    EXPECT_FALSE(files.isRetainedAudioExpired({track.string()}, written->addingTimeInterval(9.5)));
    EXPECT_TRUE(files.isRetainedAudioExpired({track.string()}, written->addingTimeInterval(10)));
    // The account closure's reset empties the live transcription scratch folder.
    const fs::path scratch = dir.path / "tmp" / "velnor-live-transcription";
    fs::create_directories(scratch / "range-1");
    std::ofstream(scratch / "range-2.caf") << "x";
    EXPECT_EQ(files.removeLiveTranscriptionScratch(), 2);
    EXPECT_FALSE(fs::exists(scratch));
}

TEST(RecordingDriverHandlers, UnassignedHandlersDoNothing) {
    RecordingDriverHandlers handlers;
    handlers.recordingDidFail(RecordingCoordinatorFailure{});
    handlers.systemAudioCaptureEventHandler(SystemAudioCaptureEvent{});
    handlers.microphoneCaptureDidStall(MicrophoneCaptureInterruption{});
    handlers.microphoneRouteRecoveryRequested(MicrophoneRouteRecoveryRequest{});
    handlers.echoCancellationDidFailOpen(RecordingEchoCancellationFailover{});
    handlers.recordingDidFail = nullptr;
    deliver(handlers.recordingDidFail, RecordingCoordinatorFailure{});

    const auto empty = RecordingStopMetadata::empty();
    EXPECT_EQ(empty.capturePipeline, RecordingCapturePipeline::legacy);
    EXPECT_FALSE(empty.postSessionAECIntervals);
    EXPECT_EQ(empty.microphoneWriteDiagnostics, RecorderWriteDiagnostics{});
    EXPECT_FALSE(empty.microphoneCaptureExpected || empty.systemAudioCaptureExpected);
    EXPECT_EQ(empty.echoCancellationOutcome, RecordingEchoCancellationOutcome::inactive);
}

}  // namespace
}  // namespace velnor::capture
