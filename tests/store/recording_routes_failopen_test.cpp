// A fail-open of live echo cancellation during a remote recording on the
// legacy back end, through the fake driver's report: the raw microphone
// becomes the segment's track, live transcription follows it, the back end
// commits, and the boot-recovery marker is cleared only when safe.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/log/log.h"
#include "speech/durable/checkpoint_store.h"
#include "store/pending_area_states.h"
#include "store/recording/echo_failover.h"
#include "store/recording/output_route.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using Mode = RecordingEchoCancellationMode;

class HandOffSpeech : public FakeLiveSpeech {
public:
    bool handOffWorks = true;
    std::vector<std::pair<int64_t, LiveSpeechTrackInput>> handOffs;
    QCoro::Task<void> replaceLiveMicrophoneTrack(UUID, int64_t index, LiveSpeechTrackInput input) override {
        handOffs.emplace_back(index, input);
        if (!handOffWorks) throw std::runtime_error("transcriber went away");
        co_return;
    }
};

class FailOpen : public RecordingFixture {
protected:
    void SetUp() override {
        previousLogging = platform::log::currentLogConfiguration();
        platform::log::LogConfiguration config;
        config.toStderr = false;
        config.memory = logs;
        platform::log::configureLogging(config);
        RecordingFixture::SetUp();
        handOff = std::make_shared<HandOffSpeech>();
        speech = handOff;
        sessionEvents->cancelLog = &handOff->calls;
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
        driver->pipeline = RecordingCapturePipeline::legacy;
        driver->startMetadata.echoCancellationMode = Mode::active;
        driver->stopMetadata = usableStop();
        driver->onStarted = [this](const capture::RecordingFileSet& files) {
            writeTrack(files.rawTherapistTrackURL, 16000);
            if (files.therapistTrackURL != files.rawTherapistTrackURL) writeTrack(files.therapistTrackURL, 16000);
            driver->startMetadata.rawTherapistTrackURL = files.rawTherapistTrackURL;
        };
        id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::remote));
        ASSERT_TRUE(driver->isRecording());
        telemetry->events.clear();
        logs->clear();
    }
    void TearDown() override {
        RecordingFixture::TearDown();
        platform::log::configureLogging(previousLogging);
    }

    std::vector<RecordingSegmentMetadata> segments() {
        return capture::audio_asset::decodedRecordingSegments(*storedAsset(id), std::nullopt);
    }
    RecordingEchoCancellationFailover failover() {
        const auto s = segments();
        RecordingEchoCancellationFailover f;
        f.message = "canceller stopped";
        f.captureGeneration = *driver->captureGeneration();
        f.captureAttemptID = s.back().captureAttemptID;
        f.rawMicrophoneURL = *s.back().rawTherapistTrackPath;
        f.diagnostics.failureReason = "canceller stopped";
        return f;
    }
    void report(const RecordingEchoCancellationFailover& f) {
        // The start's own look at the microphones is forgotten, so the one
        // the fail-open leaves behind can be seen.
        output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
        driver->handlerSet.echoCancellationDidFailOpen(f);
        platform::async::test::drainEvents();
    }
    // The store's log lines that mention fail-open work, in order.
    std::vector<std::string> failOpenLines() const {
        std::vector<std::string> out;
        for (const auto& line : logs->lines())
            for (const char* key : {"AEC fail-open", "Live microphone transcription handoff"})
                if (auto at = line.find(key); at != std::string::npos) {
                    out.push_back(line.substr(at, line.find(" session=", at) - at));
                    break;
                }
        return out;
    }
    bool markerPending() {
        const auto d = segments().back().echoCancellationDiagnostics;
        return d && d->transcriptionCheckpointResetPending == true;
    }
    void expectSettled() {
        EXPECT_FALSE(store->activeSessionCaptureTransition());
        EXPECT_TRUE(store->captureRecovery().activeEchoCancellationFailoverSessionIDs.empty());
        EXPECT_TRUE(driver->isRecording());
        // The end of the fail-open's transition looks at the microphones again.
        EXPECT_TRUE(store->captureRecovery().automaticMicrophoneRouteSwitchEvaluationToken);
    }

    std::shared_ptr<platform::log::MemorySink> logs = std::make_shared<platform::log::MemorySink>();
    platform::log::LogConfiguration previousLogging;
    std::shared_ptr<HandOffSpeech> handOff;
    UUID id;
};

TEST_F(FailOpen, TheRawMicrophoneBecomesTheTrackAndTheHandOffIsCommitted) {
    driver->commitsFailover = true;
    const auto f = failover();
    report(f);
    const auto s = segments().back();
    EXPECT_EQ(s.therapistTrackPath, f.rawMicrophoneURL);
    EXPECT_EQ(s.echoCancellationMode, Mode::disabled);
    EXPECT_EQ(s.echoCancellationOutcome, RecordingEchoCancellationOutcome::failed);
    EXPECT_FALSE(markerPending());
    ASSERT_EQ(handOff->handOffs.size(), 1u);
    EXPECT_EQ(handOff->handOffs[0].first, 0);
    EXPECT_EQ(handOff->handOffs[0].second.audioPath, f.rawMicrophoneURL);
    EXPECT_EQ(handOff->handOffs[0].second.timelineOffsetSeconds, 0);
    EXPECT_EQ(driver->failoverCommits, std::vector{f});
    EXPECT_TRUE(store->captureRecovery().echoCancellationDisabledSessionIDs.count(id));
    ASSERT_EQ(telemetry->events.size(), 1u);
    EXPECT_EQ(telemetry->events[0].second.at("echo_cancellation_latch_reason"), "runtime_processing_failure");
    EXPECT_EQ(failOpenLines(), std::vector<std::string>{
                                   "AEC fail-open completed; raw microphone capture remains active"});
    expectSettled();

    // A repeated report finds the segment again: nothing persisted changes,
    // the hand-off runs again and the commit answers stale.
    driver->commitsFailover = false;
    const auto bytes = storedAsset(id)->recordingSegmentsData;
    logs->clear();
    report(f);
    EXPECT_EQ(storedAsset(id)->recordingSegmentsData, bytes);
    EXPECT_EQ(handOff->handOffs.size(), 2u);
    EXPECT_EQ(telemetry->events.size(), 1u);  // the fallback is reported once
    EXPECT_EQ(failOpenLines(), std::vector<std::string>{"AEC fail-open became stale before coordinator commit"});
    expectSettled();
}

TEST_F(FailOpen, AFailedHandOffCancelsLiveTranscriptionAndStillCommits) {
    const struct {
        const char* name;
        bool cancelFails;
        bool committed;
        bool markerAfter;
        std::vector<std::string> lines;
    } cases[] = {
        {"checkpoint removed, committed", false, true, false,
         {"Live microphone transcription handoff failed; final transcription will rebuild from raw",
          "AEC fail-open completed; raw microphone capture remains active"}},
        {"checkpoint kept, committed", true, true, true,
         {"Live microphone transcription handoff failed; final transcription will rebuild from raw",
          "AEC fail-open checkpoint deletion remains pending for boot recovery",
          "AEC fail-open completed; raw microphone capture remains active"}},
        {"checkpoint removed, stale", false, false, true,
         {"Live microphone transcription handoff failed; final transcription will rebuild from raw",
          "AEC fail-open became stale before coordinator commit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        handOff->handOffWorks = false;
        // The live run's checkpoint beside the raw microphone file; a folder
        // in its place cannot be unlinked.
        const auto raw = std::filesystem::path(failover().rawMicrophoneURL);
        const auto checkpoint = raw.parent_path() / "transcription-v2" /
                                (id.lowercaseString() + TranscriptionCheckpointStore::kFileSuffix);
        std::filesystem::create_directories(checkpoint.parent_path());
        if (c.cancelFails) {
            std::filesystem::create_directories(checkpoint / "held");
        } else {
            std::ofstream(checkpoint) << "{}";
        }
        driver->commitsFailover = c.committed;
        report(failover());
        EXPECT_EQ(std::filesystem::exists(checkpoint), c.cancelFails);
        EXPECT_EQ(failOpenLines(), c.lines);
        EXPECT_EQ(markerPending(), c.markerAfter);
        EXPECT_EQ(handOff->calls.back(), "cancel:discard");
        EXPECT_EQ(segments().back().echoCancellationMode, Mode::disabled);
        expectSettled();
    }
}

TEST_F(FailOpen, ReportsThatDoNotBelongAreIgnored) {
    const auto before = storedAsset(id)->recordingSegmentsData;
    auto older = failover();
    older.captureGeneration = UUID::random();
    report(older);
    store->recordingControl().stoppingSessionID = id;
    report(failover());
    store->recordingControl().stoppingSessionID.reset();
    EXPECT_EQ(storedAsset(id)->recordingSegmentsData, before);
    EXPECT_TRUE(handOff->handOffs.empty());
    EXPECT_TRUE(telemetry->events.empty());
    EXPECT_FALSE(store->captureRecovery().echoCancellationDisabledSessionIDs.count(id));
    EXPECT_TRUE(failOpenLines().empty());
}

TEST_F(FailOpen, WaitsForARunningTransitionThenActs) {
    auto token = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::microphoneRouteSwitch, id);
    ASSERT_TRUE(token);
    report(failover());
    EXPECT_TRUE(handOff->handOffs.empty());
    store->recording().endCaptureTransition(*token);
    platform::async::test::drainEvents();
    EXPECT_EQ(handOff->handOffs.size(), 1u);
    expectSettled();
}

// A quit request refuses capture starts and route switches, not the
// fail-open that keeps the running recording's audio usable.
TEST_F(FailOpen, AQuitRequestDoesNotHoldTheFailOpenBack) {
    store->recording().requestApplicationTermination();
    store->recordingControl().captureShutdownRequestedSessionIDs.erase(id);
    report(failover());
    EXPECT_EQ(segments().back().echoCancellationMode, Mode::disabled);
    EXPECT_EQ(handOff->handOffs.size(), 1u);
    EXPECT_TRUE(store->captureRecovery().activeEchoCancellationFailoverSessionIDs.empty());
}

TEST_F(FailOpen, NoMatchingSegmentOrAnotherAttemptIsOnlyLogged) {
    auto stranger = failover();
    stranger.captureAttemptID = UUID::random();
    report(stranger);
    auto elsewhere = failover();
    elsewhere.rawMicrophoneURL = "/nowhere/raw.caf";
    elsewhere.captureAttemptID.reset();
    report(elsewhere);
    EXPECT_EQ(failOpenLines(),
              (std::vector<std::string>{
                  "AEC fail-open could not persist raw authority; recording continues on its physical files",
                  "AEC fail-open could not persist raw authority; recording continues on its physical files"}));
    EXPECT_EQ(segments().back().echoCancellationMode, Mode::active);
    EXPECT_TRUE(handOff->handOffs.empty());
    expectSettled();
}

}  // namespace
}  // namespace velnor::test
