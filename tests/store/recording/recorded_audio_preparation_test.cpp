// The preparation of recorded audio through the store: a real store file, a
// real recordings folder with track files, the real recovery echo
// cancellation on the thread pool, and the speech area's bind, check and
// commit on the main thread.

#include <filesystem>
#include <fstream>

#include "capture/echo/audio_preparation.h"
#include "platform/coding/json.h"
#include "store/errors.h"
#include "store/recording/recorded_audio_preparation.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using platform::async::CancellationError;
using Segments = std::vector<RecordingSegmentMetadata>;
using Status = RecordingEchoCancellationRecoveryStatus;

float noise(int64_t index) {
    uint64_t x = uint64_t(index) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return float(double(x >> 11) / double(1ull << 53) - 0.5) * 0.4f;
}

void writeSamples(const std::string& path, const std::vector<float>& samples) {
    auto writer = platform::audio::CAFFileWriter::create(path, 16000, 1);
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) pcm[i] = int16_t(samples[i] * 32767.0f);
    writer->write(pcm.data(), uint32_t(pcm.size()));
    writer->close();
}

// Speech orchestration as preparation reaches it: transcription
// cancellations and the session analytics events.
class PreparationSpeech : public RecordingSessionEvents {
public:
    int cancellations = 0;
    QCoro::Task<void> cancelTranscription(UUID, bool removeCheckpoint) override {
        EXPECT_FALSE(removeCheckpoint) << "the checkpoint is reset by the recovery, not by the cancellation";
        ++cancellations;
        co_return;
    }
};

class RecordedAudioPreparationTest : public RecordingFixture {
protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        store->state().dependencies.areas.speech = preparationSpeech;
        area = std::make_shared<RecordedAudioPreparation>(*store);
        store->state().dependencies.areas.capture = area;
    }

    std::string directory(const UUID& id) const {
        auto dir = files().sessionDirectory(id);
        std::filesystem::create_directories(dir);
        return dir;
    }

    // A segment whose live echo cancellation was interrupted: a microphone
    // carrying the echo of the system track, both saved in the folder.
    RecordingSegmentMetadata pendingSegment(const UUID& id, bool managed, double seconds = 6) {
        const auto dir = directory(id);
        std::vector<float> sys(size_t(seconds * 16000)), mic(sys.size());
        for (size_t i = 0; i < sys.size(); ++i) sys[i] = noise(int64_t(i));
        const int64_t lag = 3680;  // 0.23 s
        for (size_t i = 0; i < mic.size(); ++i) {
            const int64_t j = int64_t(i) - lag;
            mic[i] = (j >= 0 ? 0.5f * sys[size_t(j)] : 0.0f) + 0.001f * noise(int64_t(i) + 99991);
        }
        writeSamples(dir + "/mic.caf", mic);
        writeSamples(dir + "/sys.caf", sys);
        RecordingSegmentMetadata s;
        s.rawTherapistTrackPath = dir + "/mic.caf";
        s.therapistTrackPath = dir + "/mic.caf";
        s.clientTrackPath = dir + "/sys.caf";
        s.rawTherapistDurationSeconds = seconds;
        s.systemAudioStartOffsetFromMicrophoneSeconds = 0.2;
        s.echoCancellationMode = RecordingEchoCancellationMode::disabled;
        if (managed) {
            s.capturePipeline = RecordingCapturePipeline::appleManagedPostSession;
            s.echoCancellationOutcome = RecordingEchoCancellationOutcome::deferred;
            s.postSessionAECIntervals = std::vector<RecordingPostSessionAECInterval>{{0, seconds}};
        } else {
            s.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
        }
        RecordingEchoCancellationDiagnostics d;
        d.requestedMode = RecordingEchoCancellationMode::active;
        d.recoveryStatus = Status::pending;
        s.echoCancellationDiagnostics = d;
        return s;
    }

    // A session waiting for transcription with the given segments stored,
    // and its current pipeline token.
    UUID seedProcessing(const std::function<Segments(const UUID&)>& segmentsOf) {
        auto record = session();
        record.stateRaw = "processing_transcription";
        seed(record);
        const auto segments = segmentsOf(record.id);
        SessionAudioAssetRecord asset;
        asset.sessionID = record.id;
        asset.therapistTrackPath = segments.front().therapistTrackPath;
        asset.clientTrackPath = segments.front().clientTrackPath;
        asset.therapistTrackStatusRaw = "finalized";
        asset.clientTrackStatusRaw = "finalized";
        const std::string encoded = platform::coding::json::encode(segments);
        asset.recordingSegmentsData = Data(encoded.begin(), encoded.end());
        store->context().insert(asset);
        store->savePersistentChanges(true);
        token = UUID::random();
        store->speech().state().transcriptionPipelineTokensBySessionID[record.id] = token;
        return record.id;
    }

    Segments storedSegments(const UUID& id) {
        auto asset = storedAsset(id);
        const auto& data = *asset->recordingSegmentsData;
        return platform::coding::json::decode<Segments>(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }

    std::string checkpoint(const UUID& id) const {
        return files().sessionDirectory(id) + "/transcription-v2/" + id.lowercaseString() +
               ".transcription-checkpoint.json";
    }
    void writeCheckpoint(const UUID& id) const {
        std::filesystem::create_directories(std::filesystem::path(checkpoint(id)).parent_path());
        std::ofstream(checkpoint(id)) << "{}";
    }

    std::vector<std::string> replayFiles(const UUID& id) const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(files().sessionDirectory(id)))
            if (e.path().filename().string().rfind("aec-replay-", 0) == 0) found.push_back(e.path().string());
        return found;
    }

    void prepare(const UUID& id, const UUID& pipelineToken) {
        auto task = store->dependencies().areas.capture->prepareRecordedAudio(id, pipelineToken, {});
        platform::async::test::runToCompletion(std::move(task));
    }

    const AnalyticsProperties* onlyEvent() const {
        if (preparationSpeech->events.size() != 1) return nullptr;
        EXPECT_EQ(preparationSpeech->events[0].first, "recording_audio_preparation_result");
        return &preparationSpeech->events[0].second;
    }

    std::shared_ptr<PreparationSpeech> preparationSpeech = std::make_shared<PreparationSpeech>();
    std::shared_ptr<RecordedAudioPreparation> area;
    UUID token;
};

TEST_F(RecordedAudioPreparationTest, InterruptedEchoCancellationIsReplayedAndCommitted) {
    const auto id = seedProcessing([&](const UUID& s) { return Segments{pendingSegment(s, false)}; });
    writeCheckpoint(id);

    prepare(id, token);

    const auto stored = storedSegments(id);
    ASSERT_EQ(stored.size(), 1u);
    const auto& d = *stored[0].echoCancellationDiagnostics;
    ASSERT_EQ(d.recoveryStatus, Status::restored) << d.failureReason.value_or("");
    EXPECT_EQ(d.transcriptionCheckpointResetPending, false);
    ASSERT_TRUE(stored[0].therapistTrackPath.has_value());
    EXPECT_TRUE(std::filesystem::exists(*stored[0].therapistTrackPath));
    EXPECT_EQ(replayFiles(id), std::vector<std::string>{*stored[0].therapistTrackPath});
    EXPECT_EQ(stored[0].rawTherapistTrackPath, files().sessionDirectory(id) + "/mic.caf");
    EXPECT_EQ(storedAsset(id)->therapistTrackPath, stored[0].therapistTrackPath) << "the asset follows its segment";
    EXPECT_FALSE(std::filesystem::exists(checkpoint(id))) << "transcription starts over on the cleaned track";
    EXPECT_EQ(preparationSpeech->cancellations, 1);
    EXPECT_TRUE(preparationSpeech->events.empty()) << "the legacy pipeline sends no event";
}

TEST_F(RecordedAudioPreparationTest, NothingToDoIsReusedWithoutTouchingTranscription) {
    const auto id = seedProcessing([&](const UUID& s) {
        RecordingSegmentMetadata done;
        done.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
        done.therapistTrackPath = directory(s) + "/mic.caf";
        return Segments{done};
    });
    const auto before = storedSegments(id);

    prepare(id, token);

    EXPECT_EQ(storedSegments(id), before);
    EXPECT_EQ(preparationSpeech->cancellations, 0);
    auto event = onlyEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->at("audio_preparation_outcome"), "reused");
    EXPECT_EQ(event->at("audio_preparation_stage"), "complete");
    EXPECT_EQ(event->at("audio_preparation_reason"), "none");
}

TEST_F(RecordedAudioPreparationTest, AnUsedUpBudgetFallsBackToTheRawTrackAndIsPersisted) {
    store->state().dependencies.recoveryAEC.maximumDuration = std::chrono::nanoseconds(0);
    const auto id = seedProcessing([&](const UUID& s) { return Segments{pendingSegment(s, true, 2)}; });

    prepare(id, token);

    const auto stored = storedSegments(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].echoCancellationDiagnostics->recoveryStatus, Status::rawFallback);
    EXPECT_EQ(stored[0].echoCancellationDiagnostics->failureReason, "recovery_aec:timedOut");
    EXPECT_EQ(stored[0].echoCancellationOutcome, RecordingEchoCancellationOutcome::bypassed);
    EXPECT_EQ(stored[0].therapistTrackPath, stored[0].rawTherapistTrackPath);
    EXPECT_TRUE(replayFiles(id).empty());
    auto event = onlyEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->at("audio_preparation_outcome"), "prepared");
    EXPECT_EQ(event->at("audio_preparation_stage"), "complete");
}

// A run that is no longer current ends with a cancellation error and
// leaves the stored segments as they were.
TEST_F(RecordedAudioPreparationTest, StaleRunsAreCancelled) {
    struct Case {
        const char* name;
        std::function<void(SessionStore&, const UUID&)> staleBefore;
        const char* stage;
    };
    const std::vector<Case> cases = {
        {"token replaced", [](SessionStore& store, const UUID& id) {
             store.speech().state().transcriptionPipelineTokensBySessionID[id] = UUID::random();
         }, "complete"},
        {"session left transcription", [](SessionStore& store, const UUID& id) {
             auto record = store.fetchSessionRecord(id);
             record->stateRaw = "transcription_failed";
             store.savePersistentChanges(true);
         }, "system_export"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preparationSpeech->events.clear();
        const auto id = seedProcessing([&](const UUID& s) { return Segments{pendingSegment(s, true, 2)}; });
        const auto before = storedSegments(id);
        c.staleBefore(*store, id);

        EXPECT_THROW(prepare(id, token), CancellationError);

        EXPECT_EQ(storedSegments(id), before);
        EXPECT_TRUE(replayFiles(id).empty());
        auto event = onlyEvent();
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->at("audio_preparation_outcome"), "cancelled");
        EXPECT_EQ(event->at("audio_preparation_stage"), c.stage);
        EXPECT_EQ(event->at("audio_preparation_reason"), "cancelled");
    }
}

TEST_F(RecordedAudioPreparationTest, WithoutARecordingsFolderNothingIsPrepared) {
    store->state().dependencies.recordingControl.files.reset();
    EXPECT_THROW(prepare(UUID::random(), UUID::random()), AreaUnavailableError);
}

}  // namespace
}  // namespace velnor::test
