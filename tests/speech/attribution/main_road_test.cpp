// The main road of a recorded remote session: its two tracks go through the
// real transcription service and child and the real diarization service and
// child, each over tiny TorchScript models, and the builder turns the words
// and lanes into a participant transcript whose flat text is golden.
//
// The tracks hold synthetic voices: the transcription models hear a planned
// phrase wherever a window turns loud, the diarization model tells the low
// voice from the high one.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/audio/audio_file.h"
#include "platform/crypto/sha256.h"
#include "speech/attribution/participant_transcript_builder.h"
#include "speech/diarization/diarization_worker_client.h"
#include "speech/session_transcription/range_executor.h"
#include "speech/session_transcription/session_transcription_controller.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "tests/speech/attribution/fixtures.h"
#include "tests/speech/live_diarization/live_diarization_support.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"
#include "tests/speech/support/virtual_time.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/speechkit/diarizer/nemotron3_fixture.h"
#include "tests/workers/services/service_harness.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace fx = sondrel::test;
using platform::async::CancellationToken;
using speechtest::Running;
using livetest::pumpUntil;

constexpr double kSeconds = 38.0;
constexpr int kRate = 48000;

// The therapist on the microphone; two clients, a low and a high voice, on
// the system audio.
const std::vector<fx::ToneSpan> kMicrophone{{0, 6, fx::kLowVoiceHz}, {6, kSeconds, 0}};
const std::vector<fx::ToneSpan> kSystem{{0, 8, 0}, {8, 20, fx::kLowVoiceHz}, {20, 22, 0}, {22, 34, fx::kHighVoiceHz},
                                        {34, kSeconds, 0}};

std::vector<int16_t> recordingOf(const std::vector<fx::ToneSpan>& plan) {
    std::vector<int16_t> out(static_cast<size_t>(kSeconds * kRate));
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / kRate;
        for (const auto& span : plan)
            if (t >= span.startSeconds && t < span.endSeconds && span.frequency > 0)
                out[i] = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * span.frequency * t)));
    }
    return out;
}

void writeTrack(const fs::path& file, const std::vector<int16_t>& pcm) {
    auto writer = platform::audio::CAFFileWriter::create(file.string(), kRate, 1);
    writer->write(pcm.data(), uint32_t(pcm.size()));
    writer->close();
}

bool spinUntil(const std::function<bool()>& done, std::chrono::seconds cap = std::chrono::seconds(240)) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

SessionTranscriptionController::SessionASRResult transcribe(const UUID& sessionID, const fs::path& folder,
                                                            const RecordingSegmentMetadata& segment) {
    servicetest::ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    fx::writeShippedParakeetModels(std::getenv("VELNOR_INSTALL_ROOT"), fx::ShippedModels::speechKeyed);
    auto clock = std::make_shared<platform::foundation::ManualClock>();
    auto dependencies = ParakeetWorkerClient::defaultDependencies();
    dependencies.connectionFactory = [name = service.serviceName()](ParakeetWorkerConnectionCallbacks callbacks) {
        return makeParakeetXPCConnection(std::move(callbacks), name);
    };
    dependencies.sleep = [clock](double seconds, CancellationToken token) {
        return platform::async::sleepFor(txtest::seconds(seconds), std::move(token), clock);
    };
    dependencies.now = [clock] { return clock->continuous(); };
    dependencies.readExitReport = [store = service.store(VelnorModelWorkerKind::parakeet)] { return store.read(); };
    auto client = ParakeetWorkerClient::create(std::move(dependencies));

    TranscriptionComputeHeadroom::Snapshot headroom;
    headroom.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
    headroom.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::normal;
    LocalSpeechResourceAdmission::Configuration a;
    a.headroom = [headroom] { return headroom; };
    LocalSpeechResourceAdmission admission(std::move(a));
    LocalSpeechInferenceArbiter arbiter;
    auto transcription = std::make_shared<XPCParakeetTranscriptionService>(
        XPCParakeetTranscriptionService::Dependencies{client, &arbiter, &admission, nullptr, nullptr, nullptr});
    TranscriptionWorkerLeaseCoordinator::Configuration c;
    c.service = transcription.get();
    c.sleep = [](double s, CancellationToken token) { return platform::async::sleepFor(txtest::seconds(s), std::move(token)); };
    c.now = [] { return std::chrono::duration<double>(platform::foundation::SystemClock::shared()->monotonic()).count(); };
    c.headroom = [headroom] { return headroom; };
    auto leases = std::make_shared<TranscriptionWorkerLeaseCoordinator>(std::move(c));

    SessionTranscriptionController::Configuration config;
    config.transcriptionService = transcription;
    config.workerLeases = leases;
    config.executor = std::make_shared<TranscriptionServiceRangeExecutor>(transcription);
    config.liveHeadroom = [headroom] { return headroom; };
    config.vocabularyEnabled = [] { return false; };
    config.resourceAdmission = &admission;
    config.eventHandler = [](SessionTranscriptionController::Event) -> QCoro::Task<void> { co_return; };
    auto controller = std::make_unique<SessionTranscriptionController>(std::move(config));
    Running<SessionTranscriptionController::SessionASRResult> run(
        controller->finalizeTranscription(sessionID, {segment}, SessionRecordingMode::remote, folder.string()));
    EXPECT_TRUE(spinUntil([&] { return run.done(); }));
    auto result = run.get();
    controller.reset();
    spinUntil([] { return false; }, std::chrono::seconds(0));
    return result;
}

void shipDiarizationModel() {
    const fs::path folder = fs::path(std::getenv("VELNOR_INSTALL_ROOT")) / "share/velnor/NemotronDiarizationModels/nemotron3";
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

SessionDiarizationFinalResult diarize(const UUID& sessionID, const fs::path& systemTrack,
                                      const RecordingSegmentMetadata& segment) {
    servicetest::ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_FIXTURE_CHILD_PATH);
    shipDiarizationModel();
    const speechtest::VirtualTime clientTime;
    DiarizationWorkerClient::Dependencies dependencies;
    dependencies.connectionFactory = [name = service.serviceName()](DiarizationWorkerConnectionCallbacks callbacks) {
        return makeDiarizationXPCConnection(std::move(callbacks), name);
    };
    dependencies.sleep = clientTime.sleep();
    dependencies.now = clientTime.now();
    auto workerClient = DiarizationWorkerClient::create(std::move(dependencies));
    livetest::Environment env;
    auto controller = livetest::Controller::create(env.configuration(SessionDiarizationClient::over(workerClient)));
    const auto second = [&] {
        env.advance(1.0);
        clientTime.advance(0.25);
        return pumpUntil([&] { return !controller->hasDrainTask(); });
    };
    const int64_t frames = segment.therapistFrameCount.value_or(0);
    livetest::Controller::TrackInput input;
    input.sourceTrack = AudioTrackKind::system;
    input.audioURL = systemTrack;
    input.committedExtent = [frames]() -> QCoro::Task<std::optional<livetest::Controller::CommittedExtent>> {
        co_return livetest::Controller::CommittedExtent{frames, kRate};
    };
    Running<void> begun(controller->beginLiveSession(sessionID, 0, SessionRecordingMode::remote, {input}));
    EXPECT_TRUE(pumpUntil([&] { return begun.done() && !controller->hasDrainTask(); }));
    begun.get();
    for (int i = 0; i < 30; ++i)
        if (!second()) break;
    Running<void> sealed(controller->sealLiveSegments(sessionID, livetest::Controller::SealReason::stopped));
    EXPECT_TRUE(pumpUntil([&] { return sealed.done(); }));
    Running<void> stopped(controller->markRecordingStopped(sessionID));
    EXPECT_TRUE(pumpUntil([&] { return stopped.done(); }));
    Running<SessionDiarizationFinalResult> finalized(controller->finalizeSession(
        sessionID, SessionRecordingMode::remote, {segment}, std::nullopt, std::nullopt, std::nullopt, [] {}));
    for (int i = 0; i < 120 && !finalized.done(); ++i)
        if (!second()) break;
    EXPECT_TRUE(finalized.done());
    auto result = finalized.get();
    Running<void> ended(controller->prepareForTermination());
    EXPECT_TRUE(pumpUntil([&] { return ended.done(); }));
    return result;
}

TEST(AttributionMainRoad, ARecordedRemoteSessionBecomesAParticipantTranscript) {
    const UUID sessionID = testing_attribution::kSession;
    const fs::path root(velnor::test::makeTempDir("main-road"));
    const fs::path folder = root / "Recordings" / sessionID.uuidString();
    fs::create_directories(folder);
    const auto mic = recordingOf(kMicrophone);
    writeTrack(folder / "microphone.caf", mic);
    writeTrack(folder / "system.caf", recordingOf(kSystem));
    RecordingSegmentMetadata segment;
    segment.therapistTrackPath = (folder / "microphone.caf").string();
    segment.therapistFrameCount = int64_t(mic.size());
    segment.clientTrackPath = (folder / "system.caf").string();
    segment.clientFrameCount = int64_t(mic.size());

    const auto asr = transcribe(sessionID, folder, segment);
    ASSERT_TRUE(asr.microphone.timedWords && asr.system.timedWords);
    const auto diarization = diarize(sessionID, folder / "system.caf", segment);

    ParticipantTranscriptBuildInput input;
    input.sessionID = sessionID;
    input.recordingMode = SessionRecordingMode::remote;
    input.microphoneWords = *asr.microphone.timedWords;
    input.systemWords = *asr.system.timedWords;
    input.diarizationSegments = ParticipantTranscriptBuilder::diarizationSegments(diarization);
    input.transcriptionModelProfile = "parakeet-tdt-v3";
    input.diarizationModelProfile = diarization.modelProfileID.empty() ? "nemotron3" : diarization.modelProfileID;
    const auto transcript = ParticipantTranscriptBuilder::build(input);
    const std::string flat = transcript.flatTranscriptText(true);
    EXPECT_EQ(flat, testing_attribution::golden("main-road-remote.txt", flat));
    EXPECT_EQ(transcript.flatTranscriptText(false),
              testing_attribution::golden("main-road-remote-roles.txt", transcript.flatTranscriptText(false)));
    // Two confirmed lanes beside the therapist of the microphone track.
    EXPECT_EQ(transcript.confirmedSpeakers().size(), 3u);
    EXPECT_EQ(ParticipantTranscriptBuilder::build(input), transcript);
}

}  // namespace
}  // namespace velnor
