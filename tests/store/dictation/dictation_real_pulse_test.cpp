// A dictation recorded from the test sound server by the dictation driver
// and transcribed by the real transcription service and child over tiny
// planned-output models.
//
// With the models that read codes from sample values, speech holds no
// codes: the road is checked end to end (the recorded file is read, cut
// into ranges, recognised by the child and given back as an empty
// transcript). With the speech-keyed models, any speech decodes to known
// words, so a dictation spoken on the sound server reaches its session's
// transcript through the store.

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
#include "store/recording/termination.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/store/dictation/dictation_fixture.h"
#include "tests/support/pulse_harness.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"
#include "tests/workers/services/service_harness.h"

namespace velnor::servicetest {
namespace {

using namespace std::chrono_literals;
using platform::async::CancellationToken;
using speechtest::Running;
using Controller = SessionTranscriptionController;

bool spinUntil(const std::function<bool()>& done, std::chrono::seconds cap = std::chrono::seconds(240)) {
    const auto deadline = std::chrono::steady_clock::now() + velnor::test::scaled(cap);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// The real transcription road: the service process and its child over the
// given tiny models, the worker client, admission, leases and the session
// transcription controller.
struct RealTranscriptionRoad {
    explicit RealTranscriptionRoad(sondrel::test::ShippedModels models)
        : service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH) {
        sondrel::test::writeShippedParakeetModels(std::getenv("VELNOR_INSTALL_ROOT"), models);
        auto dependencies = ParakeetWorkerClient::defaultDependencies();
        dependencies.connectionFactory = [name = service.serviceName()](ParakeetWorkerConnectionCallbacks callbacks) {
            return makeParakeetXPCConnection(std::move(callbacks), name);
        };
        dependencies.readExitReport = [store = service.store(VelnorModelWorkerKind::parakeet)] { return store.read(); };
        // The client's fail-safes run in real time here: stretched by the
        // test-time factor, as the service's timeouts are.
        dependencies.sleep = [](double s, CancellationToken token) {
            return platform::async::sleepFor(txtest::seconds(velnor::test::scaledSeconds(s)), std::move(token));
        };
        client = ParakeetWorkerClient::create(std::move(dependencies));
        headroom.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
        headroom.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::normal;
        LocalSpeechResourceAdmission::Configuration a;
        a.headroom = [h = headroom] { return h; };
        admission = std::make_unique<LocalSpeechResourceAdmission>(std::move(a));
        transcriptionService = std::make_shared<XPCParakeetTranscriptionService>(
            XPCParakeetTranscriptionService::Dependencies{client, &arbiter, admission.get(), nullptr, nullptr, nullptr});
        TranscriptionWorkerLeaseCoordinator::Configuration c;
        c.service = transcriptionService.get();
        c.sleep = [](double s, CancellationToken token) {
            return platform::async::sleepFor(txtest::seconds(s), std::move(token));
        };
        c.now = [] {
            return std::chrono::duration<double>(platform::foundation::SystemClock::shared()->monotonic()).count();
        };
        c.headroom = [h = headroom] { return h; };
        leases = std::make_shared<TranscriptionWorkerLeaseCoordinator>(std::move(c));
        Controller::Configuration config;
        config.transcriptionService = transcriptionService;
        config.workerLeases = leases;
        config.executor = std::make_shared<TranscriptionServiceRangeExecutor>(transcriptionService);
        config.liveHeadroom = [h = headroom] { return h; };
        config.vocabularyEnabled = [] { return false; };
        config.resourceAdmission = admission.get();
        controller = std::make_shared<Controller>(std::move(config));
    }

    // The controller goes before the services it uses; what it started
    // settles on the event loop.
    ~RealTranscriptionRoad() {
        controller.reset();
        spinUntil([] { return false; }, std::chrono::seconds(0));
    }

    ServiceHarness service;
    std::shared_ptr<ParakeetWorkerClient> client;
    TranscriptionComputeHeadroom::Snapshot headroom;
    std::unique_ptr<LocalSpeechResourceAdmission> admission;
    LocalSpeechInferenceArbiter arbiter;
    std::shared_ptr<XPCParakeetTranscriptionService> transcriptionService;
    std::shared_ptr<TranscriptionWorkerLeaseCoordinator> leases;
    std::shared_ptr<Controller> controller;
};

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

    RealTranscriptionRoad road(sondrel::test::ShippedModels::working);
    ControllerDictationTranscription transcription(road.controller);

    RecordingSegmentMetadata segment;
    segment.therapistTrackPath = microphone;
    segment.clientTrackPath = "";
    segment.microphoneCaptureExpected = true;
    segment.systemAudioCaptureExpected = false;
    Running<std::string> run(transcription.finalizeTranscription(dictationID, segment, folder.string(), std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return run.done(); }));
    EXPECT_EQ(run.get(), "") << "speech holds no planned codes for the tiny models";
    const auto work = road.controller->pendingWork(dictationID);
    ASSERT_TRUE(work.has_value());
    EXPECT_GE(work->succeededJobCount, 1) << "the recording was recognised by the child";
    EXPECT_EQ(work->succeededJobCount, work->totalJobCount);
    EXPECT_FALSE(road.leases->hasOwners());

    Running<void> cancelling(transcription.cancelTranscription(dictationID, true));
    ASSERT_TRUE(spinUntil([&] { return cancelling.done(); }));
}

// The store's components with the real dictation driver on the sound server.
class SoundServerDictationComponents : public velnor::test::FakeComponentFactory {
public:
    using FakeComponentFactory::FakeComponentFactory;
    std::shared_ptr<DictationRecordingDriver> makeDictationRecorder(std::function<RecordingCapturePipeline()> selection,
                                                                    RecordingStorageSafeguard safeguard) override {
        return std::make_shared<MicrophoneDictationRecordingDriver>(std::move(selection), std::move(safeguard));
    }
};

// The store with the real dictation driver and the real transcription road.
class DictationIntoTheSession : public velnor::test::DictationFixture {
protected:
    void SetUp() override {
        auto failure = velnor::test::ensurePulseHarness();
        ASSERT_TRUE(failure.empty()) << failure;
        DictationFixture::SetUp();
        // The store's start waits 1.5 s for the first microphone frames. The
        // test server's idle microphone renders in blocks of up to two
        // seconds, so a listener of its own keeps it running meanwhile.
        listener = std::make_unique<MicrophoneDictationRecordingDriver>(
            [] { return RecordingCapturePipeline::legacy; }, RecordingStorageSafeguard{});
        platform::async::test::runToCompletion(
            listener->start(root + "/listener.caf", 1, RecordingCapturePipeline::legacy));
        ASSERT_EQ(platform::async::test::runToCompletion(listener->verifyStartupFrames(false, 5.0)).outcome,
                  DictationFrameVerification::Outcome::stable);
        road = std::make_unique<RealTranscriptionRoad>(sondrel::test::ShippedModels::speechKeyed);
        auto base = customize;
        // Each store made gets the transcription road that runs then.
        customize = [this, base](SessionStoreDependencies& d) {
            base(d);
            d.components = std::make_shared<SoundServerDictationComponents>(calls);
            d.dictationTranscription = std::make_shared<ControllerDictationTranscription>(road->controller);
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    }
    void TearDown() override {
        store.reset();
        road.reset();
        if (listener) platform::async::test::runToCompletion(listener->stop());
        DictationFixture::TearDown();
    }
    std::unique_ptr<MicrophoneDictationRecordingDriver> listener;
    std::unique_ptr<RealTranscriptionRoad> road;
};

TEST_F(DictationIntoTheSession, SpokenWordsOnTheSoundServerReachTheSessionTranscript) {
    const UUID sessionID = seedSession("complete");
    const std::string speech = root + "/speech.wav";
    auto written = velnor::test::writeSpeechFile(speech, "The client reported sleeping better this week.");
    ASSERT_FALSE(written) << *written;

    Running<void> start(area().startSessionDictation(sessionID));
    ASSERT_TRUE(spinUntil([&] { return start.done(); }, std::chrono::seconds(30)));
    start.get();
    ASSERT_EQ(store->transcriptDictation().status, ContextDictationStatus::listening)
        << store->transientErrorMessage().value_or("");
    auto played = velnor::test::playIntoSink(speech, velnor::test::kTestMicrophoneSink);
    ASSERT_FALSE(played) << *played;
    std::this_thread::sleep_for(300ms);

    Running<void> stop(area().stopSessionDictation(sessionID));
    ASSERT_TRUE(spinUntil([&] { return stop.done(); }));
    stop.get();

    // The words the models hear in any speech, under the dictation's label.
    const auto session = storedSession(sessionID);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->transcriptText.value_or(""), "Dictated by therapist\n" + sondrel::test::speechKeyedText());
    EXPECT_EQ(session->stateRaw, "processing_note");
    EXPECT_EQ(storedDictation(sessionID), nullptr) << "a committed dictation is purged";
    EXPECT_EQ(noteLaunches, std::vector<UUID>{sessionID});
    EXPECT_EQ(store->transcriptDictation().status, ContextDictationStatus::idle);
    EXPECT_FALSE(road->leases->hasOwners());
}

// Quitting while the practitioner dictates; the next launch (a new store on
// the same store file and data folder, a new transcription service) offers
// the saved dictation and its retry transcribes it through the real road.
TEST_F(DictationIntoTheSession, ADictationCutOffByQuittingIsRecoveredAtTheNextLaunchAndTranscribed) {
    const UUID sessionID = seedSession("complete");
    const std::string speech = root + "/speech.wav";
    auto written = velnor::test::writeSpeechFile(speech, "The client reported sleeping better this week.");
    ASSERT_FALSE(written) << *written;

    Running<void> start(area().startSessionDictation(sessionID));
    ASSERT_TRUE(spinUntil([&] { return start.done(); }, std::chrono::seconds(30)));
    start.get();
    ASSERT_EQ(store->transcriptDictation().status, ContextDictationStatus::listening)
        << store->transientErrorMessage().value_or("");
    auto played = velnor::test::playIntoSink(speech, velnor::test::kTestMicrophoneSink);
    ASSERT_FALSE(played) << *played;
    std::this_thread::sleep_for(300ms);

    Running<void> quitting(velnor::shutDownForApplicationTermination(*store));
    ASSERT_TRUE(spinUntil([&] { return quitting.done(); }, std::chrono::seconds(30)));
    quitting.get();
    const auto interrupted = storedDictation(sessionID);
    ASSERT_NE(interrupted, nullptr);
    EXPECT_EQ(interrupted->stateRaw, "failed");
    EXPECT_EQ(interrupted->failureMessage, "Dictation was interrupted when Velnor closed.");
    EXPECT_FALSE(interrupted->audioIntegrityFailureMessage.has_value()) << "the quit stopped the capture cleanly";
    EXPECT_TRUE(folderExists(*interrupted));

    // The next launch, a day later.
    store.reset();
    road = std::make_unique<RealTranscriptionRoad>(sondrel::test::ShippedModels::speechKeyed);
    clock->advance(std::chrono::hours(24));
    store = makeStore(container);
    Running<void> boot(store->library().runBootRecovery());
    ASSERT_TRUE(spinUntil([&] { return boot.done(); }, std::chrono::seconds(30)));
    boot.get();
    ASSERT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready)
        << store->bootRecoveryErrorMessage().value_or("");
    EXPECT_EQ(store->savedDictationSessionIDs(), SessionIDSet{sessionID});
    EXPECT_EQ(storedSession(sessionID)->stateRaw, "transcription_failed");

    Running<void> retry(store->dictations().retrySavedDictationTranscription(sessionID));
    ASSERT_TRUE(spinUntil([&] { return retry.done(); }));
    retry.get();
    const auto session = storedSession(sessionID);
    EXPECT_EQ(session->transcriptText.value_or(""), "Dictated by therapist\n" + sondrel::test::speechKeyedText())
        << session->transcriptionErrorMessage.value_or("");
    EXPECT_EQ(session->stateRaw, "processing_note");
    EXPECT_EQ(storedDictation(sessionID), nullptr);
    EXPECT_FALSE(folderExists(*interrupted));
    EXPECT_TRUE(store->savedDictationSessionIDs().empty());
    EXPECT_EQ(noteLaunches, std::vector<UUID>{sessionID});
    EXPECT_FALSE(road->leases->hasOwners());
}

}  // namespace
}  // namespace velnor::servicetest
