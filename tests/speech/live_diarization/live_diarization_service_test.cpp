// The controller over the real diarization service and child with a tiny
// Nemotron 3 model: a recording of two voices, written while the controller
// reads it, comes back as the planned speaker lanes in source time.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/audio/audio_file.h"
#include "platform/crypto/sha256.h"
#include "speech/diarization/diarization_worker_client.h"
#include "tests/speech/live_diarization/live_diarization_support.h"
#include "tests/speech/support/running.h"
#include "tests/speech/support/virtual_time.h"
#include "tests/speechkit/diarizer/nemotron3_fixture.h"
#include "tests/workers/services/service_harness.h"

namespace velnor::livetest {
namespace {

namespace fs = std::filesystem;
namespace fx = sondrel::test;
using speechtest::Running;

// The model in the harness's install tree, and the digests the fixture
// build of the child is told to expect.
void shipModel() {
    const fs::path folder =
        fs::path(std::getenv("VELNOR_INSTALL_ROOT")) / "share/velnor/NemotronDiarizationModels/nemotron3";
    fx::writeNemotron3Fixture(folder);
    const fs::path digests = folder.parent_path().parent_path() / "digests.txt";
    std::ofstream out(digests);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out << fs::relative(entry.path(), folder).generic_string() << " " << platform::crypto::sha256Hex(bytes) << "\n";
    }
    ::setenv("VELNOR_TEST_DIARIZATION_DIGESTS", digests.c_str(), 1);
}

// 48 kHz mono PCM16 samples of the planned voices.
std::vector<int16_t> recordingOf(const std::vector<fx::ToneSpan>& plan, double seconds) {
    std::vector<int16_t> out(static_cast<size_t>(seconds * 48000));
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / 48000;
        for (const auto& span : plan)
            if (t >= span.startSeconds && t < span.endSeconds && span.frequency > 0)
                out[i] = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * span.frequency * t)));
    }
    return out;
}

TEST(LiveDiarizationService, AGrowingRecordingOfTwoVoicesComesBackAsThePlannedLanesInSourceTime) {
    servicetest::ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_FIXTURE_CHILD_PATH);
    shipModel();
    const speechtest::VirtualTime clientTime;  // the client's own timers never fire
    DiarizationWorkerClient::Dependencies dependencies;
    const std::string name = service.serviceName();
    dependencies.connectionFactory = [name](DiarizationWorkerConnectionCallbacks callbacks) {
        return makeDiarizationXPCConnection(std::move(callbacks), name);
    };
    dependencies.sleep = clientTime.sleep();
    dependencies.now = clientTime.now();
    auto workerClient = DiarizationWorkerClient::create(std::move(dependencies));

    Environment env;
    auto controller = Controller::create(env.configuration(SessionDiarizationClient::over(workerClient)));

    // Low voice 0-8 s, a silence long enough to be compacted, high voice
    // 20-30 s, low voice 30-36.5 s: the recording stops inside a chunk.
    const std::vector<fx::ToneSpan> plan{{0, 8, fx::kLowVoiceHz}, {8, 20, 0}, {20, 30, fx::kHighVoiceHz},
                                         {30, 36.5, fx::kLowVoiceHz}};
    const auto pcm = recordingOf(plan, 36.5);
    const fs::path folder = fs::path(velnor::test::makeTempDir("live-diarization"));
    const fs::path track = folder / "microphone.caf";
    auto writer = platform::audio::CAFFileWriter::create(track.string(), 48000, 1);
    size_t written = 0;
    const auto write = [&](double seconds) {
        const size_t n = std::min(pcm.size() - written, static_cast<size_t>(seconds * 48000));
        writer->write(pcm.data() + written, uint32_t(n));
        written += n;
    };
    write(1);

    const UUID sessionID = UUID::random();
    Controller::TrackInput input;
    input.sourceTrack = AudioTrackKind::mic;
    input.audioURL = track;
    input.committedExtent = [&]() -> QCoro::Task<std::optional<Controller::CommittedExtent>> {
        co_return Controller::CommittedExtent{writer->length(), 48000};
    };
    Running<void> begun(controller->beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {input}));
    ASSERT_TRUE(pumpUntil([&] { return begun.done() && !controller->hasDrainTask(); }));
    begun.get();

    // The recording grows by 2.5 s a second; each poll pass sends what a
    // whole chunk of it holds.
    while (written < pcm.size()) {
        write(2.5);
        env.advance(1.0);
        ASSERT_TRUE(pumpUntil([&] { return !controller->hasDrainTask(); }));
    }
    const auto live = controller->runtimeSession(sessionID);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->clientSessionBegun);
    EXPECT_EQ(live->segments.at(0).deliveredSourceFrameCount, 35 * 48000);  // whole chunks only
    writer->close();

    Running<void> sealed(controller->sealLiveSegments(sessionID, Controller::SealReason::stopped));
    ASSERT_TRUE(pumpUntil([&] { return sealed.done(); }));
    Running<void> stopped(controller->markRecordingStopped(sessionID));
    ASSERT_TRUE(pumpUntil([&] { return stopped.done(); }));

    RecordingSegmentMetadata metadata;
    metadata.therapistTrackPath = track.string();
    metadata.therapistFrameCount = int64_t(pcm.size());
    metadata.clientTrackPath = (folder / "system.caf").string();
    bool inputFailure = false;
    Running<SessionDiarizationFinalResult> finalized(controller->finalizeSession(
        sessionID, SessionRecordingMode::inPerson, {metadata}, std::nullopt, std::nullopt, std::nullopt,
        [&] { inputFailure = true; }));
    ASSERT_TRUE(pumpUntil([&] { return finalized.done(); }, std::chrono::seconds(120)));
    const SessionDiarizationFinalResult result = finalized.get();
    EXPECT_FALSE(inputFailure);

    EXPECT_EQ(result.sessionID, sessionID);
    EXPECT_EQ(result.inputSampleCount, uint64_t(36.5 * 16000));
    ASSERT_TRUE(result.speakerConfidenceTimeline.sourceTimeMap);
    EXPECT_LT(result.speakerConfidenceTimeline.sourceTimeMap->compactFrameCount(), int64_t(36.5 * 16000));

    // The planned turns, each edge within 50 ms, in the time of the recording.
    struct Turn {
        int64_t lane;
        double start, end;
    };
    std::vector<Turn> turns;
    for (const auto& lane : result.lanes)
        for (const auto& segment : lane.segments) turns.push_back({lane.laneIndex, segment.startTimeSeconds, segment.endTimeSeconds});
    std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
    const std::vector<Turn> planned{{0, 0, 8}, {1, 20, 30}, {0, 30, 36.5}};
    ASSERT_EQ(turns.size(), planned.size());
    for (size_t i = 0; i < planned.size(); ++i) {
        EXPECT_EQ(turns[i].lane, planned[i].lane) << i;
        EXPECT_NEAR(turns[i].start, planned[i].start, 0.05) << i;
        EXPECT_NEAR(turns[i].end, planned[i].end, 0.05) << i;
    }

    // Delivered once: a later call answers from the stored result.
    Running<SessionDiarizationFinalResult> again(controller->finalizeSession(
        sessionID, SessionRecordingMode::inPerson, {}, std::nullopt, std::nullopt, std::nullopt, {}));
    ASSERT_TRUE(pumpUntil([&] { return again.done(); }));
    EXPECT_EQ(again.get(), result);
    EXPECT_TRUE(controller->recoverySummary(sessionID).cleanupConfirmed);
    EXPECT_FALSE(controller->holdsWorkerOwnership());
    EXPECT_TRUE(service.exitStatuses().empty() || service.exitStatuses() == std::vector<int>{0});

    Running<void> ended(controller->prepareForTermination());
    ASSERT_TRUE(pumpUntil([&] { return ended.done(); }));
}

}  // namespace
}  // namespace velnor::livetest
