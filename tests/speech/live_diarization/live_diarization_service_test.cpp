// The controller over the real diarization service and child with a tiny
// Nemotron 3 model: a recording of two voices, written while the controller
// reads it, comes back as the planned speaker lanes in source time.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <fstream>

#include "platform/audio/audio_file.h"
#include "platform/crypto/sha256.h"
#include "platform/xpc/service_directory.h"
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

// Waits, at most 20 seconds (scaled), until no process serves the name.
bool serviceEnded(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + velnor::test::scaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < end) {
        if (!platform::xpc::ServiceDirectory::runningProcess(name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !platform::xpc::ServiceDirectory::runningProcess(name);
}

// Low voice 0-8 s, a silence long enough to be compacted, high voice
// 20-30 s, low voice 30-36.5 s: the recording stops inside a chunk.
const std::vector<fx::ToneSpan> kPlan{{0, 8, fx::kLowVoiceHz}, {8, 20, 0}, {20, 30, fx::kHighVoiceHz},
                                      {30, 36.5, fx::kLowVoiceHz}};

struct Diarized {
    SessionDiarizationFinalResult result;
    DiarizationSessionRecoverySummary summary;
    std::vector<Controller::Event> events;
};

// Streams the planned recording, written as the controller reads it,
// through a new client and controller, and finalizes it. killAtSecond: the
// worker child is killed with SIGKILL once that much has been written.
Diarized diarize(const servicetest::ServiceHarness& service, std::optional<double> killAtSecond = std::nullopt) {
    const speechtest::VirtualTime clientTime;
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
    // A pass of the controller: the poll's second on the manual clock, the
    // client's recovery pauses on its own, and the replies of the processes.
    const auto second = [&] {
        env.advance(1.0);
        clientTime.advance(0.25);
        // After a kill the client pauses on its own clock before it probes
        // again for proof that the worker exited; on a loaded machine that
        // proof comes only after the pause. Keep the clock moving while the
        // replies are awaited, slowly enough that its proof deadline (ten
        // seconds on that clock) still gives the processes forty real ones,
        // times the test-time factor (the service's timeouts stretch alike).
        auto lastTick = std::chrono::steady_clock::now();
        return pumpUntil([&] {
            if (!controller->hasDrainTask()) return true;
            if (std::chrono::steady_clock::now() - lastTick > velnor::test::scaled(std::chrono::seconds(1))) {
                clientTime.advance(0.25);
                lastTick = std::chrono::steady_clock::now();
            }
            return false;
        });
    };

    const auto pcm = recordingOf(kPlan, 36.5);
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
    EXPECT_TRUE(pumpUntil([&] { return begun.done() && !controller->hasDrainTask(); }));
    begun.get();

    // The recording grows by 2.5 s a second; each poll pass sends what a
    // whole chunk of it holds.
    while (written < pcm.size()) {
        write(2.5);
        if (killAtSecond && double(written) / 48000 >= *killAtSecond) {
            killAtSecond.reset();
            Running<DiarizationWorkerClient::ConnectionRecord> record(workerClient->connectedRecord(15));
            EXPECT_TRUE(pumpUntil([&] { return record.done(); }));
            EXPECT_EQ(::kill(record.get().processIdentifier, SIGKILL), 0);
        }
        if (!second()) return {};
    }
    writer->close();

    Running<void> sealed(controller->sealLiveSegments(sessionID, Controller::SealReason::stopped));
    EXPECT_TRUE(pumpUntil([&] { return sealed.done(); }));
    Running<void> stopped(controller->markRecordingStopped(sessionID));
    EXPECT_TRUE(pumpUntil([&] { return stopped.done(); }));

    RecordingSegmentMetadata metadata;
    metadata.therapistTrackPath = track.string();
    metadata.therapistFrameCount = int64_t(pcm.size());
    metadata.clientTrackPath = (folder / "system.caf").string();
    bool inputFailure = false;
    Running<SessionDiarizationFinalResult> finalized(controller->finalizeSession(
        sessionID, SessionRecordingMode::inPerson, {metadata}, std::nullopt, std::nullopt, std::nullopt,
        [&] { inputFailure = true; }));
    for (int i = 0; i < 120 && !finalized.done(); ++i)
        if (!second()) break;
    EXPECT_TRUE(finalized.done());
    EXPECT_FALSE(inputFailure);
    Diarized out{finalized.get(), controller->recoverySummary(sessionID), env.events};

    // Delivered once: a later call answers from the stored result.
    Running<SessionDiarizationFinalResult> again(controller->finalizeSession(
        sessionID, SessionRecordingMode::inPerson, {}, std::nullopt, std::nullopt, std::nullopt, {}));
    EXPECT_TRUE(pumpUntil([&] { return again.done(); }));
    EXPECT_EQ(again.get(), out.result);
    EXPECT_FALSE(controller->holdsWorkerOwnership());
    Running<void> ended(controller->prepareForTermination());
    EXPECT_TRUE(pumpUntil([&] { return ended.done(); }));
    EXPECT_TRUE(serviceEnded(service.serviceName()));
    return out;
}

TEST(LiveDiarizationService, AGrowingRecordingOfTwoVoicesComesBackAsThePlannedLanesInSourceTime) {
    servicetest::ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_FIXTURE_CHILD_PATH);
    shipModel();
    const Diarized run = diarize(service);
    const SessionDiarizationFinalResult& result = run.result;
    EXPECT_EQ(result.inputSampleCount, uint64_t(36.5 * 16000));
    ASSERT_TRUE(result.speakerConfidenceTimeline.sourceTimeMap);
    EXPECT_LT(result.speakerConfidenceTimeline.sourceTimeMap->compactFrameCount(), int64_t(36.5 * 16000));
    EXPECT_TRUE(run.summary.cleanupConfirmed);
    EXPECT_EQ(run.summary.reason, "none");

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
}

TEST(LiveDiarizationService, AWorkerKilledMidSessionIsRecoveredAndTheSessionReplayedOnceToTheSameResult) {
    servicetest::ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_FIXTURE_CHILD_PATH);
    shipModel();
    const Diarized undisturbed = diarize(service);
    Diarized killed = diarize(service, 12.0);

    // One restart from sample zero, announced as a recovery.
    EXPECT_EQ(killed.summary.replayCount + killed.summary.resourceReplayCount, 1);
    EXPECT_EQ(killed.summary.operation, DiarizationRecoveryOperation::append);
    EXPECT_NE(killed.summary.reason, "none");
    EXPECT_EQ(std::count_if(killed.events.begin(), killed.events.end(),
                            [](const Controller::Event& e) {
                                return e.kind == Controller::Event::Kind::replayingFromZero && e.replayCount == 1;
                            }),
              killed.summary.replayCount);
    EXPECT_NE(std::find_if(killed.events.begin(), killed.events.end(),
                           [](const Controller::Event& e) {
                               return e.kind == Controller::Event::Kind::recoveryStatus && e.flag;
                           }),
              killed.events.end());
    EXPECT_TRUE(std::none_of(killed.events.begin(), killed.events.end(), [](const Controller::Event& e) {
        return e.kind == Controller::Event::Kind::failed;
    }));
    // The same diarization as the undisturbed run, apart from its names.
    killed.result.sessionID = undisturbed.result.sessionID;
    killed.result.attemptID = undisturbed.result.attemptID;
    EXPECT_EQ(killed.result, undisturbed.result);
}

}  // namespace
}  // namespace velnor::livetest
