// The transcription client against the real transcription service and the
// real transcription child over tiny TorchScript models in a private install
// tree: warm lease, prewarm, transcription and result assembly, the idle
// retirement confirmed by the service's end, and a worker that dies under a
// request, reconciled with the exit report its supervisor left.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/async/testing.h"
#include "platform/xpc/service_directory.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"
#include "speech/transcription_client/transcript_assembly.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speech/support/virtual_time.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/workers/services/service_harness.h"

namespace velnor::servicetest {
namespace {

using ClientError = ParakeetWorkerClientError;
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
    const speechtest::VirtualTime virtualTime;
    auto dependencies = ParakeetWorkerClient::defaultDependencies();
    dependencies.connectionFactory = [name = service.serviceName()](ParakeetWorkerConnectionCallbacks callbacks) {
        return makeParakeetXPCConnection(std::move(callbacks), name);
    };
    dependencies.sleep = virtualTime.sleep();
    dependencies.now = virtualTime.now();
    dependencies.readExitReport = [store = service.store(VelnorModelWorkerKind::parakeet)] { return store.read(); };
    return ParakeetWorkerClient::create(std::move(dependencies));
}

ParakeetTranscriptionExecutionIdentity rangeIdentity() {
    ParakeetTranscriptionExecutionIdentity identity;
    identity.jobID = "session-range-1";
    identity.attemptID = UUID::random();
    identity.controllerGenerationID = UUID::random();
    identity.profileID = "parakeet-ultra-default";
    identity.profileDigest = "profile-digest";
    return identity;
}

// Holds the exclusive operation around one call, as the transcription service does.
QCoro::Task<ParakeetWorkerValidatedResult> transcribeExclusively(std::shared_ptr<ParakeetWorkerClient> client,
                                                                 std::vector<float> samples,
                                                                 ParakeetWorkerDeadlinePolicy deadlines) {
    co_await client->acquireExclusiveOperation();
    std::exception_ptr failure;
    try {
        auto result = co_await client->transcribe(std::move(samples), 16000, rangeIdentity(), std::nullopt, deadlines);
        client->releaseExclusiveOperation();
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    const auto reconciled = co_await client->reconcileFailure(failure);
    client->releaseExclusiveOperation();
    std::rethrow_exception(reconciled.error);
}

TEST(ParakeetClientRealService, TranscribesUnderAWarmLeaseAndRetiresTheIdleWorker) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    writeShippedModels(Models::working);
    auto client = clientOf(service);
    auto& state = *client->state();

    runToCompletion(client->acquireWarmLease());
    ASSERT_TRUE(state.connectionRecord.has_value());
    EXPECT_FALSE(state.admissionClosed);
    const UUID generation = state.connectionRecord->workerGenerationID;
    runToCompletion(client->prewarm(false, {180, 180}));

    const std::vector<PlannedToken> plan{{4, 3, 1}, {10, 1, 1}, {30, 2, 1}};
    const auto audio = plannedRecording(plan, 48000);
    const auto result = runToCompletion(transcribeExclusively(client, audio, {60, 120}));
    EXPECT_EQ(result.workerGenerationID, generation);
    EXPECT_EQ(result.result.text, expectedText(plan));
    ASSERT_EQ(result.result.tokenTimings.size(), plan.size());
    EXPECT_TRUE(result.telemetry.workerWasAlreadyWarm);

    // The words and segment on the recording's time line.
    MicrophoneEnergySource noMeasurement;
    const auto transcript = assembleTranscript(
        result, {}, TranscriptionAudioSamples{audio, 16000, std::nullopt}, static_cast<int64_t>(audio.size()), 16000,
        TranscriptSpeaker::therapist, AudioTrackKind::mic, TranscriptionRangeMicEnergyPolicy::enabled, noMeasurement);
    ASSERT_EQ(transcript.tokens.size(), plan.size());
    ASSERT_FALSE(transcript.segments.empty());
    std::string joined;
    for (const auto& segment : transcript.segments) joined += (joined.empty() ? "" : " ") + segment.text;
    EXPECT_EQ(joined, expectedText(plan));

    // Releasing the last lease leaves the worker cold; the client retires
    // it, and the service's end confirms the retirement.
    runToCompletion(client->releaseWarmLease());
    EXPECT_FALSE(state.admissionClosed);
    EXPECT_FALSE(state.connectionRecord.has_value());
    EXPECT_TRUE(state.confirmedWorkerExit);
    EXPECT_EQ(client->confirmedColdState(), false);
    ASSERT_TRUE(service.waitForExits(1));

    // The next call binds a new generation, whose handshake hands over the report.
    const auto again = runToCompletion(transcribeExclusively(client, plannedRecording({{4, 3, 1}}, 32000), {60, 120}));
    EXPECT_EQ(again.result.text, "world");
    EXPECT_NE(again.workerGenerationID, generation);
    ASSERT_TRUE(state.previousSupervisorExitReport.has_value());
    EXPECT_EQ(state.previousSupervisorExitReport->reason, VelnorModelWorkerExitReason::requestedRetirement);
    EXPECT_EQ(state.previousSupervisorExitReport->workerGenerationID, generation);
}

TEST(ParakeetClientRealService, AWorkerKilledAtItsDeadlineIsReconciledWithItsExitReport) {
    ServiceHarness service(VELNOR_PARAKEET_SERVICE_PATH, "", VELNOR_PARAKEET_CHILD_PATH);
    writeShippedModels(Models::predictionNeverEnds);
    auto client = clientOf(service);
    auto& state = *client->state();

    runToCompletion(client->acquireExclusiveOperation());
    std::exception_ptr lost;
    try {
        runToCompletion(client->transcribe(std::vector<float>(48000, 0.0f), 16000, rangeIdentity(), std::nullopt,
                                           {60, 0.2}));
        FAIL() << "the transcription succeeded";
    } catch (const ClientError&) {
        lost = std::current_exception();
    }
    ClientError error = ClientError::inferenceAdmissionClosed();
    try {
        std::rethrow_exception(lost);
    } catch (const ClientError& e) {
        error = e;
    }
    // The child ended at its hard deadline and took its service with it.
    EXPECT_EQ(error.kind(), ClientError::Kind::workerExited) << error.message();
    ASSERT_TRUE(error.workerGenerationID().has_value());
    ASSERT_TRUE(service.waitForExits(1));

    // The supervisor's report proves no memory exit, so the reconciliation
    // reaches a new generation, reads the report from its handshake,
    // retires it, and gives back the plain worker exit.
    const auto reconciled = runToCompletion(client->reconcileFailure(lost));
    client->releaseExclusiveOperation();
    EXPECT_EQ(reconciled.error, lost);
    EXPECT_FALSE(state.admissionClosed);
    EXPECT_FALSE(state.connectionRecord.has_value());
    EXPECT_TRUE(state.confirmedWorkerExit);
    ASSERT_TRUE(state.previousSupervisorExitReport.has_value());
    EXPECT_EQ(state.previousSupervisorExitReport->workerGenerationID, error.workerGenerationID());
    EXPECT_EQ(state.previousSupervisorExitReport->terminationStatus, 125);
    EXPECT_TRUE(service.waitForExits(2));
}

}  // namespace
}  // namespace velnor::servicetest
