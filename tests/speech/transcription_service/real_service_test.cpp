// The lease coordinator and the transcription service against the real
// transcription service and child over tiny TorchScript models: a recording
// prewarm loads the model under a warm lease, the final transcription adopts
// it and finds the worker warm, and the last release lets the worker go.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstdlib>

#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/xpc/service_directory.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/workers/services/service_harness.h"

namespace velnor::servicetest {
namespace {

using platform::async::CancellationToken;
using platform::async::test::runToCompletion;
using sondrel::test::PlannedToken;

using Models = sondrel::test::ShippedModels;
using sondrel::test::plannedRecording;

void writeShippedModels(Models variant) {
    sondrel::test::writeShippedParakeetModels(std::getenv("VELNOR_INSTALL_ROOT"), variant);
}

std::string expectedText(const std::vector<PlannedToken>& plan) { return sondrel::test::plannedText(plan); }

// A client of the harness's service on a clock that never moves: no timer of
// the client fires, so every outcome comes from the processes.
std::shared_ptr<ParakeetWorkerClient> clientOf(const ServiceHarness& service) {
    auto clock = std::make_shared<platform::foundation::ManualClock>();
    auto dependencies = ParakeetWorkerClient::defaultDependencies();
    dependencies.connectionFactory = [name = service.serviceName()](ParakeetWorkerConnectionCallbacks callbacks) {
        return makeParakeetXPCConnection(std::move(callbacks), name);
    };
    dependencies.sleep = [clock](double seconds, CancellationToken token) {
        return platform::async::sleepFor(
            std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(seconds)),
            std::move(token), clock);
    };
    dependencies.now = [clock] { return clock->continuous(); };
    dependencies.readExitReport = [store = service.store(VelnorModelWorkerKind::parakeet)] { return store.read(); };
    return ParakeetWorkerClient::create(std::move(dependencies));
}


// Runs the event loop until done() holds; fails after cap of real time.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds cap = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

TEST(TranscriptionLeasesRealService, RecordingPrewarmKeepsTheWorkerWarmUntilTheLastOwnerGoes) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    writeShippedModels(Models::working);
    auto client = clientOf(service);
    auto& clientState = *client->state();

    auto clock = std::make_shared<platform::foundation::ManualClock>();
    LocalSpeechResourceAdmission::Configuration admissionConfig;
    admissionConfig.clock = clock;
    admissionConfig.headroom = [] {
        TranscriptionComputeHeadroom::Snapshot s;
        s.thermalState = TranscriptionComputeHeadroom::ThermalState::nominal;
        s.memoryPressureState = TranscriptionComputeHeadroom::MemoryPressureState::normal;
        return s;
    };
    LocalSpeechResourceAdmission admission(std::move(admissionConfig));
    LocalSpeechInferenceArbiter arbiter;
    XPCParakeetTranscriptionService transcription({client, &arbiter, &admission, nullptr, nullptr});

    TranscriptionWorkerLeaseCoordinator::Configuration c;
    c.service = &transcription;
    c.recordingPrewarmDelay = 60;
    c.sleep = [clock](double seconds, CancellationToken token) {
        return platform::async::sleepFor(std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                                         token, clock);
    };
    c.now = [clock] { return std::chrono::duration<double>(clock->monotonic()).count(); };
    TranscriptionWorkerLeaseCoordinator coordinator(std::move(c));

    // A recording with every condition fit: after the delay the model loads.
    const UUID session = UUID::random(), prewarmID = UUID::random();
    coordinator.beginRecordingPrewarm(session, prewarmID, []() -> QCoro::Task<RecordingASRPrewarmConditions> {
        co_return RecordingASRPrewarmConditions{true, true, true};
    });
    clock->advance(std::chrono::seconds(60));
    ASSERT_TRUE(spinUntil([&] { return coordinator.recordingPrewarmHasLoad(); }));
    ASSERT_TRUE(spinUntil([&] { return clientState.connectionRecord.has_value() && !arbiter.snapshot().active; }));
    const UUID generation = clientState.connectionRecord->workerGenerationID;
    EXPECT_EQ(coordinator.retainCount(TranscriptionWorkerLeaseOwner::recordingPrewarm(prewarmID)), 1);
    EXPECT_NE(client->confirmedColdState(), true) << "a warm lease is held";

    // The recording stops; the final transcription adopts the loaded worker.
    coordinator.endRecordingPrewarm(prewarmID, true);
    const auto finalOwner = TranscriptionWorkerLeaseOwner::finalTranscription(session, UUID::random());
    auto handoff = runToCompletion(coordinator.acquire(finalOwner, false, std::nullopt, true));
    ASSERT_TRUE(handoff.has_value());
    runToCompletion(handoff->wait());
    EXPECT_EQ(coordinator.retainCount(TranscriptionWorkerLeaseOwner::recordingPrewarm(prewarmID)), 0);
    EXPECT_EQ(coordinator.retainCount(finalOwner), 1);

    const std::vector<PlannedToken> plan{{4, 3, 1}, {10, 1, 1}, {30, 2, 1}};
    ParakeetTranscriptionExecutionIdentity identity;
    identity.jobID = "final-1";
    identity.attemptID = UUID::random();
    identity.controllerGenerationID = UUID::random();
    identity.profileID = "parakeet-ultra-default";
    identity.profileDigest = "profile-digest";
    auto transcript = runToCompletion(transcription.transcribe(
        TranscriptionAudioSamples{plannedRecording(plan, 48000), 16000, std::nullopt}, TranscriptSpeaker::therapist,
        AudioTrackKind::mic, true, TranscriptionRangeMicEnergyPolicy::disabled, identity));
    std::string joined;
    for (const auto& segment : transcript.segments) joined += (joined.empty() ? "" : " ") + segment.text;
    EXPECT_EQ(joined, expectedText(plan));
    EXPECT_EQ(transcript.tokens.size(), plan.size());
    ASSERT_TRUE(clientState.connectionRecord.has_value());
    EXPECT_EQ(clientState.connectionRecord->workerGenerationID, generation) << "the same warm worker served it";
    EXPECT_FALSE(arbiter.snapshot().active);

    // The last owner goes: the lease is released and the idle worker retired.
    runToCompletion(coordinator.release(finalOwner));
    EXPECT_FALSE(coordinator.hasOwners());
    ASSERT_TRUE(spinUntil([&] { return client->confirmedColdState().has_value(); }));
    EXPECT_EQ(runToCompletion(coordinator.modelOffloadStatus()), client->confirmedColdState() == true
                                                                      ? ParakeetModelOffloadStatus::modelUnloaded
                                                                      : ParakeetModelOffloadStatus::workerAbsent);
    EXPECT_TRUE(service.waitForExits(1));
}

}  // namespace
}  // namespace velnor::servicetest
