// A dictation recorded from the test sound server by the dictation driver
// and transcribed by the real transcription service and child over tiny
// planned-output models. Those models hear no words in speech (every
// sample of speech reads as a blank code), so the road is checked end to
// end: the recorded file is read, cut into ranges, recognised by the child
// and given back as an empty transcript, the outcome that leaves the
// dictation saved as having no words recognised.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/foundation/clock.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/session_transcription/range_executor.h"
#include "speech/session_transcription/session_transcription_controller.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "store/dictation/controller_transcription.h"
#include "store/dictation/recording_driver.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"
#include "tests/workers/services/service_harness.h"

namespace velnor::servicetest {
namespace {

using namespace std::chrono_literals;
using platform::async::CancellationToken;
using speechtest::Running;
using Controller = SessionTranscriptionController;

bool spinUntil(const std::function<bool()>& done, std::chrono::seconds cap = std::chrono::seconds(240)) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

TEST(DictationOnTheSoundServer, ARecordedDictationGoesThroughTheRealTranscriptionRoad) {
    auto failure = velnor::test::ensurePulseHarness();
    ASSERT_TRUE(failure.empty()) << failure;
    const std::filesystem::path root = velnor::test::makeTempDir("dictation-real");
    const UUID dictationID = UUID::random();
    const std::filesystem::path folder = root / "Dictations" / dictationID.uuidString();
    std::filesystem::create_directories(folder);
    const std::string microphone = (folder / "microphone.caf").string();

    // Recorded by the driver from spoken words played into the test microphone.
    const std::string speech = (root / "speech.wav").string();
    auto written = velnor::test::writeSpeechFile(speech, "The client reported sleeping better this week.");
    ASSERT_FALSE(written) << *written;
    {
        MicrophoneDictationRecordingDriver driver([] { return RecordingCapturePipeline::legacy; },
                                                  RecordingStorageSafeguard{});
        platform::async::test::runToCompletion(driver.start(microphone, 1, RecordingCapturePipeline::legacy));
        ASSERT_EQ(platform::async::test::runToCompletion(driver.verifyStartupFrames(true, 3.0)).outcome,
                  DictationFrameVerification::Outcome::stable);
        auto played = velnor::test::playIntoSink(speech, velnor::test::kTestMicrophoneSink);
        ASSERT_FALSE(played) << *played;
        std::this_thread::sleep_for(300ms);
        platform::async::test::runToCompletion(driver.stop());
        ASSERT_TRUE(driver.committedDurationSeconds());
        EXPECT_GT(*driver.committedDurationSeconds(), 1.0);
    }

    // The real service and child, over the tiny models.
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    sondrel::test::writeShippedParakeetModels(std::getenv("VELNOR_INSTALL_ROOT"), sondrel::test::ShippedModels::working);
    auto dependencies = ParakeetWorkerClient::defaultDependencies();
    dependencies.connectionFactory = [name = service.serviceName()](ParakeetWorkerConnectionCallbacks callbacks) {
        return makeParakeetXPCConnection(std::move(callbacks), name);
    };
    dependencies.readExitReport = [store = service.store(VelnorModelWorkerKind::parakeet)] { return store.read(); };
    auto client = ParakeetWorkerClient::create(std::move(dependencies));
    TranscriptionComputeHeadroom::Snapshot headroom;
    headroom.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
    headroom.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::normal;
    LocalSpeechResourceAdmission::Configuration a;
    a.headroom = [headroom] { return headroom; };
    LocalSpeechResourceAdmission admission(std::move(a));
    LocalSpeechInferenceArbiter arbiter;
    auto transcriptionService = std::make_shared<XPCParakeetTranscriptionService>(
        XPCParakeetTranscriptionService::Dependencies{client, &arbiter, &admission, nullptr, nullptr, nullptr});
    TranscriptionWorkerLeaseCoordinator::Configuration c;
    c.service = transcriptionService.get();
    c.sleep = [](double s, CancellationToken token) { return platform::async::sleepFor(txtest::seconds(s), std::move(token)); };
    c.now = [] { return std::chrono::duration<double>(platform::foundation::SystemClock::shared()->monotonic()).count(); };
    c.headroom = [headroom] { return headroom; };
    auto leases = std::make_shared<TranscriptionWorkerLeaseCoordinator>(std::move(c));
    Controller::Configuration config;
    config.transcriptionService = transcriptionService;
    config.workerLeases = leases;
    config.executor = std::make_shared<TranscriptionServiceRangeExecutor>(transcriptionService);
    config.liveHeadroom = [headroom] { return headroom; };
    config.vocabularyEnabled = [] { return false; };
    config.resourceAdmission = &admission;
    auto controller = std::make_shared<Controller>(std::move(config));
    ControllerDictationTranscription transcription(controller);

    RecordingSegmentMetadata segment;
    segment.therapistTrackPath = microphone;
    segment.clientTrackPath = "";
    segment.microphoneCaptureExpected = true;
    segment.systemAudioCaptureExpected = false;
    Running<std::string> run(transcription.finalizeTranscription(dictationID, segment, folder.string(), std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return run.done(); }));
    EXPECT_EQ(run.get(), "") << "speech holds no planned codes for the tiny models";
    const auto work = controller->pendingWork(dictationID);
    ASSERT_TRUE(work.has_value());
    EXPECT_GE(work->succeededJobCount, 1) << "the recording was recognised by the child";
    EXPECT_EQ(work->succeededJobCount, work->totalJobCount);
    EXPECT_FALSE(leases->hasOwners());

    Running<void> cancelling(transcription.cancelTranscription(dictationID, true));
    ASSERT_TRUE(spinUntil([&] { return cancelling.done(); }));
    controller.reset();
    spinUntil([] { return false; }, std::chrono::seconds(0));
}

}  // namespace
}  // namespace velnor::servicetest
