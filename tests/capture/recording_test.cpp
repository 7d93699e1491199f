#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include "capture/driver/capture_metadata.h"
#include "capture/files/local_file_store.h"
#include "capture/files/pcm16_writer.h"
#include "capture/recording/recording_segments.h"
#include "capture_test_support.h"
#include "model/presentation/date_format.h"
#include "model/records.h"
#include "platform/audio/audio_file.h"

namespace velnor::capture {
namespace {

using namespace platform::audio;
using test::TempDir;

const UUID kSession = *UUID::fromString("11111111-2222-3333-4444-555555555555");

float sampleAt(int segment, int64_t frame) { return float(((frame * 13 + segment * 1000) % 20000) - 10000) / 32768.0f; }

// Three segments: each prepared in the journal, written through the PCM16
// writer into its file set, folded into the manifest, then read back
// sample-exact; the second is read while it grows.
TEST(Recording, ThreeSegmentsWrittenAndReadBackSampleExact) {
    TempDir dir;
    LocalFileStore store([&] { return dir.str(); }, LocalFileStore::kRetainedAudioRetryWindowSeconds);
    SessionRecord session;
    session.id = kSession;
    session.createdAt = Date::fromUnixSeconds(1'700'000'000);
    SessionAudioAssetRecord asset;
    asset.sessionID = kSession;
    const auto mono = *AudioFormat::standard(CommonFormat::float32, 16000, 1, false);
    constexpr uint32_t kBlock = 1600;
    const int64_t frames[3] = {16000, 24000, 8000};
    std::vector<std::string> tracks;

    for (int seg = 0; seg < 3; ++seg) {
        const Date start = Date::fromUnixSeconds(1'700'000'000 + seg * 100);
        auto prepared = store.prepareCaptureAttempt(kSession, seg, UUID::random(), start, true, false,
                                                    RecordingEchoCancellationMode::disabled,
                                                    RecordingCapturePipeline::appleManagedPCM);
        RecordingCaptureMetadata meta;
        meta.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
        meta.therapistTrackURL = prepared.files.therapistTrackURL;
        meta.clientTrackURL = prepared.files.clientTrackURL;
        meta.captureSampleRate = 16000;
        meta.captureChannelCount = 1;
        if (seg == 0)
            recording_lifecycle::beginRecording(session, asset, prepared.files, meta, true, false, start,
                                                DateTimeDisplayFormat::uk);
        else {
            recording_lifecycle::appendRecordingSegment(session, asset, prepared.files, meta, true, false, start);
            recording_lifecycle::applyRecordingState(session, start);
        }

        PCM16AudioFileWriter writer(prepared.files.therapistTrackURL, mono);
        std::atomic<bool> done{false}, failed{false};
        std::thread producer([&] {
            try {
                auto block = PCMBuffer::make(mono, kBlock);
                for (int64_t at = 0; at < frames[seg]; at += kBlock) {
                    block->setFrameLength(kBlock);
                    for (uint32_t i = 0; i < kBlock; ++i) block->floatChannelData(0)[i] = sampleAt(seg, at + i);
                    writer.append(*block);
                }
            } catch (...) {
                failed = true;
            }
            done = true;
        });
        if (seg == 1) {  // follow the growing file
            auto reader = AudioFileReader::open(prepared.files.therapistTrackURL);
            int64_t seen = 0;
            std::vector<float> got(kBlock);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (seen < frames[seg] && std::chrono::steady_clock::now() < deadline && !failed) {
                // A file opened before its first audio may not open yet: try again.
                if (!reader) reader = AudioFileReader::open(prepared.files.therapistTrackURL);
                const int64_t visible = reader ? reader->length() : 0;
                if (visible <= seen) {
                    std::this_thread::yield();
                    continue;
                }
                const uint32_t n = reader->read(seen, uint32_t(std::min<int64_t>(kBlock, visible - seen)), got.data());
                for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], sampleAt(seg, seen + i)) << seen + i;
                seen += n;
            }
            EXPECT_EQ(seen, frames[seg]);
        }
        producer.join();
        ASSERT_FALSE(failed);
        writer.close();
        store.removeCaptureAttempt(prepared.attempt);  // committed

        RecordingStopMetadata stop;
        stop.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
        stop.microphoneCaptureExpected = true;
        stop.microphoneFileMetadata = RecordingTrackFileMetadata::read(prepared.files.therapistTrackURL);
        recording_lifecycle::applyPausedState(session, &asset, start.addingTimeInterval(double(frames[seg]) / 16000),
                                              stop);
        tracks.push_back(prepared.files.therapistTrackURL);
    }

    const auto segments = audio_asset::decodedRecordingSegments(asset, session.startedAt);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_TRUE(recording_lifecycle::areRecordingTracksReadable(segments));
    EXPECT_DOUBLE_EQ(recording_lifecycle::completedSegmentsSeconds(3, segments), 3.0);
    EXPECT_EQ(session.durationSeconds, 3);
    EXPECT_TRUE(store.loadAllCaptureAttempts().empty());
    for (int seg = 0; seg < 3; ++seg) {
        EXPECT_EQ(*segments[size_t(seg)].therapistTrackPath, tracks[size_t(seg)]);
        auto verified = RecordingTrackFileMetadata::readVerified(tracks[size_t(seg)]);
        ASSERT_TRUE(verified);
        EXPECT_EQ(verified->frameCount, frames[seg]);
        auto reader = AudioFileReader::open(tracks[size_t(seg)]);
        std::vector<float> all(size_t(frames[seg]));
        ASSERT_EQ(reader->read(0, uint32_t(frames[seg]), all.data()), uint32_t(frames[seg]));
        for (int64_t i = 0; i < frames[seg]; ++i) ASSERT_EQ(all[size_t(i)], sampleAt(seg, i)) << seg << ":" << i;
    }
}

RecordingSegmentMetadata goldenSegment() {
    RecordingSegmentMetadata s;
    s.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    s.captureAttemptID = *UUID::fromString("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    s.therapistTrackPath = "/lib/Recordings/S/therapist-raw-v1-s0-a.caf";
    s.clientTrackPath = "/lib/Recordings/S/client-v1-s0-a.caf";
    s.startedAt = Date(700'000'000);
    s.endedAt = Date(700'000'060.5);
    s.therapistDurationSeconds = 60.5;
    s.microphoneCaptureExpected = true;
    s.systemAudioCaptureExpected = false;
    s.storageStop = RecordingStorageStop{1024, 268435456, Date(700'000'060)};
    return s;
}

TEST(RecordingManifest, GoldenBytes) {
    const std::string expected =
        R"([{"capturePipeline":"apple_mic_pcm_system_v1","storageStop":{"availableBytes":1024,"thresholdBytes":268435456,)"
        R"("observedAt":700000060},"captureAttemptID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",)"
        R"("therapistTrackPath":"\/lib\/Recordings\/S\/therapist-raw-v1-s0-a.caf",)"
        R"("clientTrackPath":"\/lib\/Recordings\/S\/client-v1-s0-a.caf","startedAt":700000000,"endedAt":700000060.5,)"
        R"("therapistDurationSeconds":60.5,"microphoneCaptureExpected":true,"systemAudioCaptureExpected":false}])";
    EXPECT_EQ(audio_asset::encodeManifest({goldenSegment()}), expected);
    SessionAudioAssetRecord asset;
    audio_asset::storeRecordingSegments({goldenSegment()}, asset);
    EXPECT_EQ(audio_asset::decodedRecordingSegments(asset, std::nullopt), Segments{goldenSegment()});
}

// Stored bytes that do not decode are never replaced by the fallback.
TEST(RecordingManifest, UndecodableManifestIsLeftAsItIs) {
    SessionAudioAssetRecord asset;
    asset.clientTrackPath = "/lib/client.caf";
    const std::vector<uint8_t> junk{'{', 'n', 'o'};
    asset.recordingSegmentsData = junk;
    EXPECT_EQ(audio_asset::decodedRecordingSegments(asset, std::nullopt).size(), 1u);  // reading falls back
    RecordingMicrophoneRouteWarning warning;
    SessionRecord session;
    session.stateRaw = "recording";
    EXPECT_THROW(audio_asset::appendMicrophoneRouteWarning(warning, asset, std::nullopt), RecordingManifestError);
    EXPECT_THROW(audio_asset::applyStopMetadata(asset, std::nullopt, Date(1), std::nullopt), RecordingManifestError);
    EXPECT_THROW(audio_asset::clearTranscriptionCheckpointResetPending(asset, std::nullopt), RecordingManifestError);
    EXPECT_THROW(recording_lifecycle::applyPausedState(session, &asset, Date(2), std::nullopt), RecordingManifestError);
    EXPECT_EQ(session.stateRaw, "recording");
    EXPECT_EQ(asset.recordingSegmentsData, junk);
    // "[]" is a readable, empty manifest: the legacy fallback applies.
    const std::string empty = "[]";
    asset.recordingSegmentsData = std::vector<uint8_t>(empty.begin(), empty.end());
    EXPECT_EQ(audio_asset::segmentsForUpdate(asset, std::nullopt).size(), 1u);
    // A manifest that cannot be encoded leaves the stored one too.
    auto bad = goldenSegment();
    bad.therapistDurationSeconds = std::nan("");
    asset.recordingSegmentsData = junk;
    EXPECT_ANY_THROW(audio_asset::storeRecordingSegments({bad}, asset));
    EXPECT_EQ(asset.recordingSegmentsData, junk);
}

TEST(RecordingDurations, OffsetsGapsAndRepair) {
    RecordingSegmentMetadata a;
    a.startedAt = Date(0);
    a.startedAtHostTime = 1'000'000'000;
    a.microphoneTimelineOriginHostTime = 1'000'000'000;
    a.systemAudioTimelineOriginHostTime = 1'400'000'000;  // 0.4 s late
    a.therapistDurationSeconds = 10;
    a.clientDurationSeconds = 10;
    EXPECT_DOUBLE_EQ(segment::plainDurationSeconds(a, std::nullopt), 10);
    EXPECT_DOUBLE_EQ(segment::durationSeconds(a), 10.4);
    RecordingSegmentMetadata b;
    b.startedAt = Date(100);
    b.captureRecoveryGapBeforeSeconds = 2.5;
    b.therapistDurationSeconds = 5;
    const Segments list{a, b};
    EXPECT_DOUBLE_EQ(recording_lifecycle::completedSegmentsSeconds(1, list), 12.9);
    EXPECT_DOUBLE_EQ(recording_lifecycle::trackTimelineOffsetSeconds(0, true, list), 0.4);
    EXPECT_DOUBLE_EQ(recording_lifecycle::trackTimelineOffsetSeconds(9, false, list), 17.9);
    EXPECT_DOUBLE_EQ(recording_lifecycle::trackTimelineOffsetSeconds(-3, false, list), 0);

    SessionRecord s;
    s.durationSeconds = 3700;
    s.recordingAccumulatedDurationSeconds = 3700;
    SessionAudioAssetRecord asset;
    RecordingSegmentMetadata seg;
    seg.therapistTrackPath = "mic";
    seg.microphoneCaptureExpected = true;
    seg.systemAudioCaptureExpected = false;
    audio_asset::storeRecordingSegments({seg}, asset);
    auto reader = [](const std::string&) {
        return std::optional<RecordingTrackFileMetadata>(RecordingTrackFileMetadata{3600, 3600 * 16000, 16000, 1});
    };
    EXPECT_FALSE(repairRecordedDuration(s, asset, reader));
    s.durationSeconds = 100;
    s.recordingAccumulatedDurationSeconds.reset();
    EXPECT_TRUE(repairRecordedDuration(s, asset, reader));
    EXPECT_EQ(s.durationSeconds, 3600);
}

TEST(RecordingArtifacts, FinalizedArtifactsTakeFirstPathsOrFallbacks) {
    auto empty = recording_lifecycle::FinalizedRecordingArtifacts::make({}, std::nullopt, std::string("c"));
    EXPECT_EQ(std::string(empty.recordingSegmentsData->begin(), empty.recordingSegmentsData->end()), "[]");
    EXPECT_EQ(empty.clientTrackPath, "c");
    RecordingSegmentMetadata first, second;
    first.clientTrackPath = "one";
    first.systemAudioCaptureExpected = false;
    second.clientTrackPath = "two";
    auto made = recording_lifecycle::FinalizedRecordingArtifacts::make({first, second}, std::nullopt, std::nullopt);
    EXPECT_EQ(made.clientTrackPath, "two");
    EXPECT_EQ(made.therapistTrackPath, std::nullopt);
}

}  // namespace
}  // namespace velnor::capture

namespace velnor::capture {
namespace {

RecordingCaptureMetadata micOnlyStart() {
    RecordingCaptureMetadata m;
    m.therapistTrackURL = "/lib/mic.caf";
    m.clientTrackURL = "/lib/client.caf";
    m.captureSampleRate = 48000;
    m.captureChannelCount = 1;
    return m;
}

TEST(RecordingLifecycle, SegmentsStopsWarningsAndFlags) {
    SessionRecord session;
    session.createdAt = Date::fromUnixSeconds(1'700'000'000);
    session.title = formatLongDate(session.createdAt, DateTimeDisplayFormat::uk);
    SessionAudioAssetRecord asset;
    RecordingFileSet files;
    files.captureAttemptID = UUID::random();
    const Date next = session.createdAt.addingTimeInterval(86400);
    recording_lifecycle::beginRecording(session, asset, files, micOnlyStart(), true, false, next,
                                        DateTimeDisplayFormat::uk);
    EXPECT_EQ(session.title, formatLongDate(next, DateTimeDisplayFormat::uk));  // the default title follows
    EXPECT_FALSE(asset.clientTrackPath);
    EXPECT_EQ(asset.clientTrackStatusRaw, "deleted");
    EXPECT_EQ(asset.therapistTrackStatusRaw, "recording");
    auto segments = audio_asset::decodedRecordingSegments(asset, session.startedAt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].clientTrackPath, "/lib/client.caf");  // kept in the segment
    EXPECT_EQ(segments[0].captureAttemptID, files.captureAttemptID);

    // A route warning while the only segment is open is dropped.
    const auto before = asset.recordingSegmentsData;
    audio_asset::appendMicrophoneRouteWarning(RecordingMicrophoneRouteWarning{}, asset, session.startedAt);
    EXPECT_EQ(asset.recordingSegmentsData, before);
    EXPECT_FALSE(audio_asset::clearTranscriptionCheckpointResetPending(asset, session.startedAt));

    // An actively echo-cancelled segment stopped with outcome failed falls back to its raw track.
    RecordingSegmentMetadata active;
    active.therapistTrackPath = "/lib/clean.caf";
    active.rawTherapistTrackPath = "/lib/raw.caf";
    active.echoCancellationMode = RecordingEchoCancellationMode::active;
    RecordingStopMetadata failed;
    failed.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
    failed.rawMicrophoneFileMetadata = RecordingTrackFileMetadata{2, 32000, 16000, 1};
    auto folded = segment::applyStop(failed, active, next);
    EXPECT_EQ(folded.therapistTrackPath, "/lib/raw.caf");
    EXPECT_EQ(folded.therapistFrameCount, 32000);
    EXPECT_EQ(folded.systemAudioStreamFailed, false);

    // A stop on a closed last segment changes no segment but refreshes the paths.
    audio_asset::applyStopMetadata(asset, session.startedAt, next.addingTimeInterval(5), std::nullopt);
    const auto closed = asset.recordingSegmentsData;
    asset.therapistTrackPath.reset();
    audio_asset::applyStopMetadata(asset, session.startedAt, next.addingTimeInterval(9), std::nullopt);
    EXPECT_EQ(asset.recordingSegmentsData, closed);
    EXPECT_EQ(asset.therapistTrackPath, "/lib/mic.caf");
    audio_asset::appendMicrophoneRouteWarning(RecordingMicrophoneRouteWarning{}, asset, session.startedAt);
    EXPECT_NE(asset.recordingSegmentsData, closed);  // now a segment has ended

    // A stop without metadata leaves the expectation flags absent, which
    // counts the client path as referenced.
    EXPECT_EQ(audio_asset::allTrackPaths(asset),
              (std::vector<std::optional<std::string>>{"/lib/mic.caf", std::nullopt, std::nullopt, "/lib/client.caf",
                                                       std::nullopt}));
    audio_asset::markAudioDeleted(asset);
    EXPECT_FALSE(asset.recordingSegmentsData);
    EXPECT_TRUE(audio_asset::decodedRecordingSegments(asset, std::nullopt).empty());
}

TEST(RecordingFileChecks, TruncatedTrackAndFileIdentity) {
    TempDir dir;
    const std::string path = (dir.path / "cut.caf").string();
    auto mono = *AudioFormat::standard(CommonFormat::float32, 16000, 1, false);
    {
        PCM16AudioFileWriter writer(path, mono);
        auto block = PCMBuffer::make(mono, 16000);
        block->setFrameLength(16000);
        writer.append(*block);
    }
    EXPECT_TRUE(RecordingTrackFileMetadata::readVerified(path));
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);  // the last packet cut short
    auto readable = RecordingTrackFileMetadata::measureReadable(path);
    ASSERT_TRUE(readable);
    EXPECT_LT(readable->frameCount, 16000);
    EXPECT_GE(readable->frameCount, 15998);
    auto header = RecordingTrackFileMetadata::read(path);
    EXPECT_EQ(RecordingTrackFileMetadata::readVerified(path).has_value(), header && *header == *readable);

    auto identity = RecordingRecoveryAECFileIdentity::read(path);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size, std::filesystem::file_size(path));
    EXPECT_FALSE(RecordingRecoveryAECFileIdentity::read(dir.str()));
    EXPECT_FALSE(RecordingRecoveryAECFileIdentity::read(dir.str() + "/missing"));
    removeItemIfPresent(dir.str() + "/missing");
    removeItemIfPresent(std::nullopt);
}

}  // namespace
}  // namespace velnor::capture
