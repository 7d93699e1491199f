// A recorded two-track session through the controller, the real
// transcription service and the real transcription child over tiny
// TorchScript models, to its final transcript; and the same session with the
// controller dropped after its first range, finished by a new controller
// that reuses what succeeded.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstdlib>

#include "platform/async/sleep.h"
#include "platform/foundation/clock.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/session_transcription/range_executor.h"
#include "speech/session_transcription/session_transcription_controller.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/workers/services/service_harness.h"

namespace velnor::servicetest {
namespace {

using platform::async::CancellationToken;
using sondrel::test::PlannedToken;
using speechtest::Running;
using Controller = SessionTranscriptionController;

constexpr size_t kFrame = 1280;              // samples of one planned code
constexpr size_t kSecondRangeStart = 1320000;  // 82.5 s: the second range of a track

// 100 s of 16 kHz audio: the first range's codes at frames of the track, the
// second range's at frames counted from its own start (where that range's
// recognition reads them), and small pulses every 2 s between frame starts,
// which no range reads as a code but which keep every stretch from counting
// as silence.
std::vector<float> twoRangeRecording(const std::vector<PlannedToken>& first, const std::vector<PlannedToken>& second) {
    std::vector<float> audio(1600000, 0.0f);
    for (size_t p = kFrame / 2; p < audio.size(); p += 32000) audio[p] = 0.5f;
    for (const auto& t : first) audio.at(size_t(t.frame) * kFrame) = float(t.token * 5 + t.bin);
    for (const auto& t : second) audio.at(kSecondRangeStart + size_t(t.frame) * kFrame) = float(t.token * 5 + t.bin);
    return audio;
}

std::string joined(const std::vector<TranscriptSegment>& segments) {
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : " ") + s.text;
    return out;
}

std::shared_ptr<ParakeetWorkerClient> clientOf(const ServiceHarness& service) {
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
    return ParakeetWorkerClient::create(std::move(dependencies));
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

class RealSession {
public:
    RealSession() : service_(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH) {
        sondrel::test::writeShippedParakeetModels(std::getenv("VELNOR_INSTALL_ROOT"), sondrel::test::ShippedModels::working);
        client_ = clientOf(service_);
        headroom_.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
        headroom_.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::normal;
        LocalSpeechResourceAdmission::Configuration a;
        a.headroom = [h = headroom_] { return h; };
        admission_ = std::make_unique<LocalSpeechResourceAdmission>(std::move(a));
        transcription_ = std::make_shared<XPCParakeetTranscriptionService>(
            XPCParakeetTranscriptionService::Dependencies{client_, &arbiter_, admission_.get(), nullptr,
                                                      // The planned model times a word in the frame before its
                                                      // code sample, where this audio is silent: keep every
                                                      // segment here; the energy filter has tests of its own.
                                                      std::make_shared<MicrophoneEnergySource>(), nullptr});
        TranscriptionWorkerLeaseCoordinator::Configuration c;
        c.service = transcription_.get();
        c.sleep = [](double s, CancellationToken token) { return platform::async::sleepFor(txtest::seconds(s), std::move(token)); };
        c.now = [] {
            return std::chrono::duration<double>(platform::foundation::SystemClock::shared()->monotonic()).count();
        };
        c.headroom = [h = headroom_] { return h; };
        leases_ = std::make_shared<TranscriptionWorkerLeaseCoordinator>(std::move(c));

        root_ = velnor::test::makeTempDir("txreal");
        recordings_ = root_ / "Recordings" / sessionID.uuidString();
        std::filesystem::create_directories(recordings_);
        txtest::writeFloatWav(recordings_ / "therapist.wav", twoRangeRecording(micFirst, micSecond));
        txtest::writeFloatWav(recordings_ / "client.wav", twoRangeRecording(systemFirst, systemSecond));
        segment_.therapistTrackPath = (recordings_ / "therapist.wav").string();
        segment_.clientTrackPath = (recordings_ / "client.wav").string();
        rebuild();
    }

    ~RealSession() {
        controller.reset();
        spinUntil([] { return false; }, std::chrono::seconds(0));
    }

    void rebuild() {
        controller.reset();
        Controller::Configuration config;
        config.transcriptionService = transcription_;
        config.workerLeases = leases_;
        config.executor = std::make_shared<TranscriptionServiceRangeExecutor>(transcription_);
        config.liveHeadroom = [h = headroom_] { return h; };
        // No specialist-vocabulary models ship with this build.
        config.vocabularyEnabled = [] { return false; };
        config.resourceAdmission = admission_.get();
        config.eventHandler = [this](Controller::Event event) -> QCoro::Task<void> {
            if (event.kind == Controller::Event::Kind::progress) lastProgress = event.completedJobs;
            co_return;
        };
        controller = std::make_unique<Controller>(std::move(config));
    }

    std::vector<RecordingSegmentMetadata> segments() const { return {segment_}; }
    std::string directory() const { return recordings_.string(); }

    const std::vector<PlannedToken> micFirst{{100, 1, 1}, {101, 2, 1}, {500, 3, 1}, {900, 4, 1}};
    const std::vector<PlannedToken> micSecond{{150, 5, 1}, {200, 6, 1}};
    const std::vector<PlannedToken> systemFirst{{200, 6, 1}, {600, 10, 1}};
    const std::vector<PlannedToken> systemSecond{{100, 4, 1}};

    UUID sessionID = UUID::random();
    std::unique_ptr<Controller> controller;
    int64_t lastProgress = 0;
    std::shared_ptr<TranscriptionWorkerLeaseCoordinator> leases_;

private:
    ServiceHarness service_;
    std::shared_ptr<ParakeetWorkerClient> client_;
    TranscriptionComputeHeadroom::Snapshot headroom_;
    std::unique_ptr<LocalSpeechResourceAdmission> admission_;
    LocalSpeechInferenceArbiter arbiter_;
    std::shared_ptr<XPCParakeetTranscriptionService> transcription_;
    std::filesystem::path root_;
    std::filesystem::path recordings_;
    RecordingSegmentMetadata segment_;
};

std::string expected(const std::vector<PlannedToken>& first, const std::vector<PlannedToken>& second) {
    return sondrel::test::plannedText(first) + " " + sondrel::test::plannedText(second);
}

TEST(SessionTranscriptionRealService, ARecordedTwoTrackSessionBecomesItsFinalTranscript) {
    RealSession s;
    Running<Controller::SessionASRResult> run(
        s.controller->finalizeTranscription(s.sessionID, s.segments(), SessionRecordingMode::remote, s.directory()));
    ASSERT_TRUE(spinUntil([&] { return run.done(); }));
    const auto result = run.get();
    EXPECT_EQ(joined(result.microphone.segments), expected(s.micFirst, s.micSecond));
    EXPECT_EQ(joined(result.system.segments), expected(s.systemFirst, s.systemSecond));
    EXPECT_EQ(result.completedJobCount, 4);
    EXPECT_EQ(result.reusedJobCount, 0);
    EXPECT_EQ(s.lastProgress, 4);
    // The words keep their place on the session timeline: "how" of the
    // system track's second range at 82.5 s + 100 frames.
    ASSERT_TRUE(result.system.timedWords.has_value());
    ASSERT_EQ(result.system.timedWords->size(), 3u);
    EXPECT_NEAR(result.system.timedWords->back().startTimeSeconds, 82.5 + 100 * 0.08, 0.1);
    EXPECT_FALSE(s.leases_->hasOwners());
}

TEST(SessionTranscriptionRealService, ANewControllerFinishesARunWithoutRedoingItsSucceededRanges) {
    RealSession s;
    Running<void> start(s.controller->startScheduler(s.sessionID, s.segments(), SessionRecordingMode::remote, s.directory()));
    ASSERT_TRUE(spinUntil([&] {
        const auto work = s.controller->pendingWork(s.sessionID);
        return work && work->succeededJobCount >= 1;
    }));
    start.get();
    s.rebuild();  // the first controller goes, mid-run
    Running<Controller::SessionASRResult> run(
        s.controller->finalizeTranscription(s.sessionID, s.segments(), SessionRecordingMode::remote, s.directory()));
    ASSERT_TRUE(spinUntil([&] { return run.done(); }));
    const auto result = run.get();
    EXPECT_GE(result.reusedJobCount, 1);
    EXPECT_EQ(result.completedJobCount, 4);
    EXPECT_EQ(joined(result.microphone.segments), expected(s.micFirst, s.micSecond));
    EXPECT_EQ(joined(result.system.segments), expected(s.systemFirst, s.systemSecond));
}

TEST(SessionTranscriptionRealService, RangesRecognisedWhileRecordingAreReusedByTheFinalTranscription) {
    RealSession s;
    int64_t committed = 0;
    auto extent = [&committed]() -> QCoro::Task<std::optional<capture::RecordingCommittedAudioExtent>> {
        co_return capture::RecordingCommittedAudioExtent{committed, 16000};
    };
    const auto segment = s.segments().front();
    Running<void> begin(s.controller->beginSession(s.sessionID, SessionRecordingMode::remote, s.directory()));
    ASSERT_TRUE(spinUntil([&] { return begin.done(); }));
    begin.get();
    Running<void> reg(s.controller->registerRecordingSegment(
        s.sessionID, 0, SessionRecordingMode::remote, s.directory(),
        {{AudioTrackKind::mic, TranscriptSpeaker::therapist, *segment.therapistTrackPath, 0, extent},
         {AudioTrackKind::system, TranscriptSpeaker::client, segment.clientTrackPath, 0, extent}}));
    ASSERT_TRUE(spinUntil([&] { return reg.done(); }));
    reg.get();

    // 95 s committed: the poll plans each track's first whole range and the
    // live drain recognises both.
    committed = 95 * 16000;
    ASSERT_TRUE(spinUntil([&] { return s.controller->pendingWork(s.sessionID)->succeededJobCount == 2; }));
    Running<void> seal(s.controller->sealSegment(s.sessionID, RecordingSegmentSealReason::stopped));
    ASSERT_TRUE(spinUntil([&] { return seal.done(); }));
    seal.get();
    Running<Controller::SessionASRResult> run(
        s.controller->finalizeTranscription(s.sessionID, s.segments(), SessionRecordingMode::remote, s.directory()));
    ASSERT_TRUE(spinUntil([&] { return run.done(); }));
    const auto result = run.get();
    EXPECT_GE(result.reusedJobCount, 2);
    EXPECT_EQ(result.completedJobCount, 4);
    EXPECT_EQ(joined(result.microphone.segments), expected(s.micFirst, s.micSecond));
    EXPECT_EQ(joined(result.system.segments), expected(s.systemFirst, s.systemSecond));
    EXPECT_FALSE(s.leases_->hasOwners());
}

}  // namespace
}  // namespace velnor::servicetest
