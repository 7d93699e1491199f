// The stop flow: the good ending, the failed ending, a low-storage stop, a
// paused session, a refused stop, a stop during the teardown of a stop.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {



class StopFlow : public RecordingFixture {
protected:
    UUID recordingSession(SessionRecordingMode mode = SessionRecordingMode::inPerson) {
        const UUID id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, mode));
        EXPECT_TRUE(driver->isRecording());
        clock->advance(std::chrono::seconds(3));
        return id;
    }
};

TEST_F(StopFlow, GoodEndingHandsTheSessionToTranscription) {
    const UUID id = recordingSession();
    store->setSelectedSessionID(id);
    platform::async::test::runToCompletion(store->recording().stopSession(id));

    expectNoCaptureRunning();
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "processing_transcription");
    EXPECT_TRUE(session->endedAt.has_value());
    EXPECT_EQ(session->durationSeconds, 3);
    EXPECT_FALSE(session->recordingActiveStartedAt.has_value());
    auto asset = storedAsset(id);
    auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].endedAt.has_value());
    EXPECT_EQ(asset->therapistTrackStatusRaw, "finalized");
    EXPECT_EQ(store->selectedTab(), DetailTab::processNote);
    ASSERT_TRUE(store->notificationChip());
    EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::sessionFinished);
    EXPECT_TRUE(sent(sessionEvents->events, "recording_stopped"));
    EXPECT_EQ(speech->calls.back(), "seal:stopped");
    EXPECT_FALSE(store->activeErrorAlert().has_value());
}

TEST_F(StopFlow, DroppedBufferLeadsToTheFailedEnding) {
    const UUID id = recordingSession(SessionRecordingMode::remote);
    auto stop = usableStop();
    stop.systemAudioCaptureExpected = true;
    stop.systemAudioFileMetadata = capture::RecordingTrackFileMetadata{1, 16000, 16000, 1};
    stop.systemAudioWriteDiagnostics.droppedWriteBufferCount = 1;
    driver->stopMetadata = stop;
    platform::async::test::runToCompletion(store->recording().stopSession(id));

    expectNoCaptureRunning();
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "transcription_failed");
    ASSERT_TRUE(session->transcriptionErrorMessage);
    EXPECT_EQ(session->transcriptionErrorMessage->rfind("Velnor could not save readable session audio", 0), 0u);
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording Failed");
    ASSERT_TRUE(sent(sessionEvents->events, "transcription_failed"));
    for (const auto& [name, p] : sessionEvents->events) {
        if (name == "transcription_failed") {
            EXPECT_EQ(p.at("failure_stage"), "capture_integrity");
        }
    }
    EXPECT_TRUE(std::count(speech->calls.begin(), speech->calls.end(), "cancel:discard"));
}

TEST_F(StopFlow, LowStorageStopSettlesTheSessionItself) {
    const UUID id = recordingSession();
    auto stop = usableStop();
    stop.storageStop = RecordingStorageStop{};
    stop.storageStop->observedAt = clock->now().addingTimeInterval(-1);
    driver->stopMetadata = stop;
    platform::async::test::runToCompletion(store->recording().stopSession(id));

    expectNoCaptureRunning();
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "transcription_failed");
    EXPECT_EQ(*session->transcriptionErrorMessage,
              "Velnor stopped recording because free storage is low. Your recorded audio has been saved. Free some "
              "space before transcribing the saved audio.");
    EXPECT_EQ(session->endedAt, stop.storageStop->observedAt);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Recording stopped because storage is low");
    ASSERT_TRUE(store->recordingInterruption());
    EXPECT_EQ(store->recordingInterruption()->alertID, store->activeErrorAlert()->id);
    EXPECT_FALSE(sent(sessionEvents->events, "recording_stopped"));
    // The saved audio is transcribed later: the transcription run's checkpoint stays.
    EXPECT_EQ(std::count(speech->calls.begin(), speech->calls.end(), "cancel:keep"), 1);
    EXPECT_EQ(std::count(speech->calls.begin(), speech->calls.end(), "cancel:discard"), 0);
}

TEST_F(StopFlow, SystemAudioInterruptionsSettleTheStopByTheirDisposition) {
    using Phase = capture::RecordingCaptureInterruptionPhase;
    struct Row {
        std::string name;
        Phase phase;
        bool systemMetadata;
        std::string domain;
        int64_t code;
        std::string state, alertTitle, disposition;
    };
    const std::vector<Row> rows{
        {"autoTranscribe", Phase::deliberateShutdown, true, "SCStreamErrorDomain", -3805, "processing_transcription",
         "", "auto_transcribe"},
        {"activeCapture", Phase::activeCapture, true, "SCStreamErrorDomain", -3805, "transcription_failed",
         "Transcribe the saved audio?", "confirmation_required"},
        {"unreadable", Phase::deliberateShutdown, false, "SCStreamErrorDomain", -3805, "transcription_failed",
         "Recording Audio Could Not Be Recovered", "unavailable"},
        {"diskFull", Phase::activeCapture, true, "posix", 28, "transcription_failed",
         "Recording stopped because storage is low", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        telemetry->events.clear();
        store->setActiveErrorAlert(std::nullopt);
        const UUID id = recordingSession(SessionRecordingMode::remote);
        auto stop = usableStop(48000);
        stop.microphoneFileMetadata = capture::RecordingTrackFileMetadata{3, 48000, 16000, 1};
        stop.systemAudioCaptureExpected = true;
        if (row.systemMetadata) stop.systemAudioFileMetadata = capture::RecordingTrackFileMetadata{3, 144000, 48000, 2};
        stop.microphoneTimelineOriginHostTime = 1'000'000'000;
        stop.systemAudioTimelineOriginHostTime = 1'000'000'000;
        stop.captureEndedAtHostTime = 4'000'000'000;
        stop.systemAudioCaptureInterruption = capture::RecordingCaptureInterruption{row.phase, row.domain, row.code, 0};
        driver->stopMetadata = stop;
        platform::async::test::runToCompletion(store->recording().stopSession(id));

        expectNoCaptureRunning();
        EXPECT_EQ(storedSession(id)->stateRaw, row.state);
        EXPECT_EQ(store->activeErrorAlert() ? store->activeErrorAlert()->title : "", row.alertTitle);
        std::string disposition;
        for (const auto& [name, p] : telemetry->events)
            if (name == "recording_capture_interrupted") disposition = p.at("capture_disposition");
        EXPECT_EQ(disposition, row.disposition);
        if (row.name == "activeCapture") {
            EXPECT_EQ(store->activeErrorAlert()->recoveryAction,
                      AppErrorAlertContext::RecoveryAction::transcribeSavedAudio(id));
        }
        if (row.name == "autoTranscribe") {
            EXPECT_EQ(store->notificationChip()->kind, VelnorNotificationChip::Kind::systemAudioRecovered);
        }
    }
}

TEST_F(StopFlow, PausedSessionStopsWithoutAudioShutdown) {
    const UUID id = seedSession("paused");
    platform::async::test::runToCompletion(store->library().reloadLibrary());
    platform::async::test::runToCompletion(store->recording().stopSession(id));
    EXPECT_TRUE(driver->steps.empty());
    EXPECT_EQ(storedSession(id)->stateRaw, "processing_transcription");
    EXPECT_TRUE(sent(sessionEvents->events, "recording_stopped"));
    expectNoCaptureRunning();
}

TEST_F(StopFlow, StoppingAPausedSessionWhileAnotherRecordsIsRefused) {
    const UUID recording = recordingSession();
    const UUID paused = seedSession("paused");
    store->setIsPresentingStopConfirmation(true);
    platform::async::test::runToCompletion(store->recording().stopSession(paused));
    EXPECT_EQ(store->activeErrorAlert()->title, "Another Session Is Recording");
    EXPECT_FALSE(store->isPresentingStopConfirmation());
    EXPECT_EQ(storedSession(paused)->stateRaw, "paused");
    EXPECT_TRUE(driver->isRecording());
    EXPECT_EQ(store->recordingControl().activeRecordingSessionID, recording);
}

TEST_F(StopFlow, AStopDuringTheTeardownOfAStopChangesNothing) {
    const UUID id = recordingSession();
    auto held = driver->holdStop = hold();
    auto first = store->recording().stopSession(id);
    runUntil([&] { return std::count(driver->steps.begin(), driver->steps.end(), "stop") == 1; }, "driver stop");
    auto second = store->recording().stopSession(id);
    EXPECT_TRUE(second.isReady());
    store->recording().stopActiveCaptureSession();  // no confirmation while a stop runs
    EXPECT_FALSE(store->isPresentingStopConfirmation());
    release(held);
    platform::async::test::waitFor(first);
    EXPECT_EQ(std::count(driver->steps.begin(), driver->steps.end(), "stop"), 1);
    EXPECT_EQ(storedSession(id)->stateRaw, "processing_transcription");
    expectNoCaptureRunning();
}

TEST_F(StopFlow, SaveFailureInTheGoodEndingEndsTheTransition) {
    const UUID id = recordingSession();
    commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("disk I/O error"); };
    platform::async::test::runToCompletion(store->recording().stopSession(id));
    EXPECT_FALSE(driver->isRecording());
    EXPECT_FALSE(store->recordingControl().stoppingSessionID.has_value());
    EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
    EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");  // nothing half-written
}

// The library on a small filesystem that fills up while a session records:
// the stop's save fails, the user is told, the capture's audio stays, and
// the stop offered again succeeds once space is freed, counting only the
// time recorded, not the time the disk was full.
TEST_F(StopFlow, AStopOnAFullDiskIsToldAndSucceedsOnceSpaceIsFreed) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
    const std::string mnt = makeTempDir("full-disk");
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    storePath = mnt + "/Velnor.store";
    container = openLibrary(storePath);
    root = mnt + "/Library";
    std::filesystem::create_directories(root);
    store = makeStore(container);
    store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    driver->onStarted = [](const capture::RecordingFileSet& files) { writeTrack(files.rawTherapistTrackURL, 80000); };
    driver->stopMetadata = usableStop(80000);
    const UUID id = recordingSession();
    clock->advance(std::chrono::seconds(2));  // 5 s recorded

    const std::string filler = mnt + "/filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(65536, 'x');
        for (size_t size = block.size(); size > 0;) {
            if (::write(fd, block.data(), size) < 0) size /= 2;
        }
        ::close(fd);
    }
    platform::async::test::runToCompletion(store->recording().stopSession(id));
    EXPECT_FALSE(driver->isRecording());
    EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
    EXPECT_FALSE(store->recordingControl().stoppingSessionID.has_value());
    ASSERT_TRUE(store->activeErrorAlert()) << "the user is told";
    EXPECT_NE(store->activeErrorAlert()->message.find("end the session again"), std::string::npos)
        << store->activeErrorAlert()->message;
    EXPECT_EQ(storedSession(id)->stateRaw, "recording");
    EXPECT_FALSE(trackFiles(id).empty()) << "the audio stays";
    store->setActiveErrorAlert(std::nullopt);

    clock->advance(std::chrono::seconds(60));  // nothing is recorded meanwhile
    std::filesystem::remove(filler);
    platform::async::test::runToCompletion(store->recording().stopSession(id));
    EXPECT_FALSE(store->activeErrorAlert().has_value());
    auto session = storedSession(id);
    EXPECT_EQ(session->stateRaw, "processing_transcription");
    EXPECT_EQ(session->durationSeconds, 5) << "only the time recorded";
    EXPECT_EQ(storedAsset(id)->therapistTrackStatusRaw, "finalized");
    EXPECT_FALSE(store->activeSessionCaptureTransition().has_value());
}

TEST_F(StopFlow, StopConfirmationSelectsTheActiveSession) {
    const UUID id = recordingSession();
    platform::async::test::runToCompletion(store->library().reloadLibrary());
    store->recording().stopActiveCaptureSession();
    EXPECT_TRUE(store->isPresentingStopConfirmation());
    EXPECT_EQ(store->recordingControl().pendingStopSessionID, id);
    EXPECT_EQ(store->selectedSessionID(), id);
}

// ---------------------------------------------------------------- prewarm

using Prewarm = RecordingFixture;

TEST_F(Prewarm, EndAndCancelActOnlyOnTheirOwnPrewarm) {
    auto& area = store->recording();
    const UUID a = UUID::random(), dictation = UUID::random();
    platform::async::test::runToCompletion(area.beginRecordingPrewarm(a, RecordingPrewarmSource::dictation(dictation)));
    ASSERT_TRUE(store->dictation().recordingPrewarmCapture);
    area.cancelRecordingPrewarm(UUID::random(), std::nullopt);          // another session
    area.cancelRecordingPrewarm(a, RecordingPrewarmSource::session());  // another source
    EXPECT_TRUE(store->dictation().recordingPrewarmCapture);
    platform::async::test::runToCompletion(area.endRecordingPrewarm(a, RecordingPrewarmSource::session(), true));
    EXPECT_TRUE(store->dictation().recordingPrewarmCapture);
    area.cancelRecordingPrewarm(a, std::nullopt);
    EXPECT_FALSE(store->dictation().recordingPrewarmCapture);  // at once, before the coordinator
    runUntil([&] { return speech->prewarms.empty(); }, "coordinator cancel");
}

TEST_F(Prewarm, ConditionsFollowTheRecordingAndItsTransitions) {
    auto& area = store->recording();
    const UUID id = seedSession();
    driver->pipeline = RecordingCapturePipeline::appleManagedPCM;
    platform::async::test::runToCompletion(area.startTranscription(id, SessionRecordingMode::inPerson));
    const auto prewarm = *store->dictation().recordingPrewarmCapture;
    auto conditions = platform::async::test::runToCompletion(
        area.recordingPrewarmConditions(prewarm.id, id, RecordingPrewarmSource::session()));
    EXPECT_TRUE(conditions.isCurrent);
    EXPECT_TRUE(conditions.canStart);
    EXPECT_TRUE(conditions.canRetain);
    // Its own stop keeps the warm worker but starts nothing.
    auto token = *area.beginCaptureTransition(SessionCaptureTransitionKind::stop, id);
    conditions = platform::async::test::runToCompletion(
        area.recordingPrewarmConditions(prewarm.id, id, RecordingPrewarmSource::session()));
    EXPECT_TRUE(conditions.canRetain);
    EXPECT_FALSE(conditions.canStart);
    area.endCaptureTransition(token);
    // Another session's transition blocks both.
    token = *area.beginCaptureTransition(SessionCaptureTransitionKind::pause, UUID::random());
    conditions = platform::async::test::runToCompletion(
        area.recordingPrewarmConditions(prewarm.id, id, RecordingPrewarmSource::session()));
    EXPECT_FALSE(conditions.canRetain);
    EXPECT_FALSE(conditions.canStart);
    area.endCaptureTransition(token);
}

}  // namespace
}  // namespace velnor::test
