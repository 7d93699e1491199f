// The transcription client against a scripted service on virtual time:
// connection and handshake, serial requests under fail-safe timers, every
// reply fence, interruptions, invalidations, retirement with and without
// confirmation, reconciliation with the supervisor's exit report, the
// admission latch, warm leases, prewarm and the two inference calls.

#include <gtest/gtest.h>

#include "platform/async/cancellation.h"
#include "tests/speech/transcription_client/fake_parakeet_service.h"
#include "tests/speech/transcription_client/running.h"

namespace velnor::parakeettest {
namespace {

using ClientError = ParakeetWorkerClientError;
using Kind = ParakeetWorkerClientError::Kind;
using platform::async::CancellationError;
using platform::async::CancellationSource;

constexpr const char* kHandshake = "handshake:withReply:";
constexpr const char* kLease = "updateWarmLease:withReply:";
constexpr const char* kTranscribe = "transcribe:withReply:";
constexpr const char* kVocabulary = "correctVocabulary:withReply:";
constexpr const char* kRetire = "retire:";

ParakeetTranscriptionExecutionIdentity identity() {
    ParakeetTranscriptionExecutionIdentity id;
    id.jobID = "range-1";
    id.attemptID = UUID::random();
    id.controllerGenerationID = UUID::random();
    id.capturePrioritySessionID = UUID::random();
    id.profileID = "parakeet-ultra-default";
    id.profileDigest = "profile-digest";
    id.silenceCompactionPolicy = SilenceCompactionPolicy::sixSecondsV1;
    return id;
}

const std::vector<float> kSamples(1600, 0.25f);
constexpr ParakeetWorkerDeadlinePolicy kDeadlines{180, 360};

Running<ParakeetWorkerValidatedResult> transcribe(FakeService& service, CancellationSource* cancel = nullptr) {
    return Running<ParakeetWorkerValidatedResult>(service.client->transcribe(
        kSamples, 16000.005, identity(), std::nullopt, kDeadlines, cancel ? cancel->token() : CancellationToken()));
}

ClientError errorOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const ClientError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
    }
    return ClientError::protocolViolation("none");
}

template <class T>
ClientError failureOf(const Running<T>& running) {
    return errorOf(running.error());
}

// Answers the last transcription call with the reply after edit.
void answerTranscription(FakeConnection& connection,
                         const std::function<void(ParakeetWorkerTranscriptionReply&)>& edit = {}) {
    const auto* call = connection.callsOf(kTranscribe).back();
    auto reply = transcriptionReply(connection, call->request);
    if (edit) edit(reply);
    call->reply(encodeWireRecord(reply));
    platform::async::test::drainEvents();
}

VelnorModelWorkerExitReport memoryExit(const UUID& generation, int32_t status = 123) {
    VelnorModelWorkerExitReport report;
    report.eventID = UUID::random();
    report.workerGenerationID = generation;
    report.reason = VelnorModelWorkerExitReason::childExited;
    report.reapConfirmed = true;
    report.terminationKind = VelnorModelWorkerTerminationKind::exited;
    report.terminationStatus = status;
    return report;
}

// ------------------------------------------------------------ transcription

TEST(ParakeetClientTranscription, SendsOneFencedRequestOnABoundConnection) {
    FakeService service;
    auto running = transcribe(service);
    ASSERT_EQ(service.connections.size(), 1u);
    auto& connection = service.last();
    ASSERT_EQ(connection.callsOf(kHandshake).size(), 1u);
    ASSERT_EQ(connection.callsOf(kTranscribe).size(), 1u);
    const auto handshake = decodeWireRecord<ParakeetWorkerHandshakeRequest>(connection.calls[0].request);
    const auto request = decodeWireRecord<ParakeetWorkerTranscriptionRequest>(connection.callsOf(kTranscribe)[0]->request);
    EXPECT_EQ(request.protocolVersion, 5u);
    EXPECT_EQ(request.clientInstanceID, service.client->clientInstanceID());
    EXPECT_EQ(request.connectionBindingID, handshake.connectionBindingID);
    EXPECT_EQ(request.expectedWorkerGenerationID, connection.generation);
    EXPECT_EQ(request.sampleRateHz, 16000);
    EXPECT_EQ(request.sampleCount, 1600);
    EXPECT_EQ(request.deadlines, kDeadlines);
    EXPECT_EQ(request.jobID, "range-1");
    EXPECT_EQ(service.telemetry->began, std::vector{ParakeetWorkerTelemetrySink::Activity::inference});

    connection.callsOf(kTranscribe)[0]->reply(encodeWireRecord([&] {
        auto reply = transcriptionReply(connection, connection.callsOf(kTranscribe)[0]->request);
        reply.resourceUsage = VelnorModelWorkerResourceUsage{};
        return reply;
    }()));
    const auto result = running.get();
    EXPECT_EQ(result.result.text, "hello");
    EXPECT_EQ(result.workerGenerationID, connection.generation);
    EXPECT_EQ(service.telemetry->finished.size(), 1u);
    EXPECT_EQ(service.telemetry->workerEvents.size(), 1u);
    EXPECT_EQ(service.telemetry->generations.back(), connection.generation);

    // The bound connection is reused without a new handshake.
    auto second = transcribe(service);
    EXPECT_EQ(service.connections.size(), 1u);
    answerTranscription(connection);
    EXPECT_NO_THROW(second.get());
}

TEST(ParakeetClientTranscription, EveryFenceRefusalClosesAdmission) {
    using Edit = std::function<void(ParakeetWorkerTranscriptionReply&)>;
    const std::vector<std::pair<const char*, Edit>> cases{
        {"protocol version 4", [](auto& r) { r.protocolVersion = 4; }},
        {"request", [](auto& r) { r.requestID = UUID::random(); }},
        {"client", [](auto& r) { r.clientInstanceID = UUID::random(); }},
        {"binding", [](auto& r) { r.connectionBindingID = UUID::random(); }},
        {"job", [](auto& r) { r.jobID = "range-2"; }},
        {"attempt", [](auto& r) { r.attemptID = UUID::random(); }},
        {"controller", [](auto& r) { r.controllerGenerationID = UUID::random(); }},
        {"generation", [](auto& r) { r.workerGenerationID = UUID::random(); }},
        {"profile", [](auto& r) { r.profileID = "other"; }},
        {"profile digest", [](auto& r) { r.profileDigest = "other"; }},
        {"model", [](auto& r) { r.modelID = "other"; }},
        {"input digest", [](auto& r) { r.inputDigestSHA256 = "0"; }},
        {"result and failure", [](auto& r) { r.failure = ParakeetWorkerFailure{}; }},
        {"neither", [](auto& r) { r.result.reset(); }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        FakeService service;
        auto running = transcribe(service);
        answerTranscription(service.last(), edit);
        const auto error = failureOf(running);
        EXPECT_EQ(error.kind(), Kind::terminationUnconfirmed);
        EXPECT_EQ(error.workerGenerationID(), service.last().generation);
        EXPECT_EQ(error.diagnostics(), std::nullopt);
        EXPECT_TRUE(service.state().admissionClosed);
        EXPECT_TRUE(service.telemetry->workerEvents.empty());
        EXPECT_EQ(service.last().invalidations, 0);  // nothing is sent or closed on this path
        auto next = transcribe(service);
        EXPECT_EQ(failureOf(next).kind(), Kind::inferenceAdmissionClosed);
        EXPECT_EQ(service.connections.size(), 1u);
    }

    FakeService undecodable;
    auto running = transcribe(undecodable);
    undecodable.last().callsOf(kTranscribe)[0]->reply(Bytes{1, 2, 3});
    EXPECT_EQ(failureOf(running).kind(), Kind::terminationUnconfirmed);
    EXPECT_TRUE(undecodable.state().admissionClosed);
}

TEST(ParakeetClientTranscription, ProcessOtherThanTheBoundOneIsAcceptedButNotRecorded) {
    FakeService service;
    auto running = transcribe(service);
    answerTranscription(service.last(), [](auto& r) {
        r.processIdentifier = 1;
        r.resourceUsage = VelnorModelWorkerResourceUsage{};
    });
    EXPECT_EQ(running.get().processIdentifier, 1);
    EXPECT_TRUE(service.telemetry->workerEvents.empty());
}

TEST(ParakeetClientTranscription, FailSafeTimeOutAndALateReply) {
    FakeService service;
    auto running = transcribe(service);
    service.advance(554.9);  // 180 + 360 + 15
    EXPECT_FALSE(running.done());
    service.advance(0.2);
    const auto error = failureOf(running);
    EXPECT_EQ(error.kind(), Kind::terminationUnconfirmed);
    EXPECT_EQ(error.workerGenerationID(), service.last().generation);
    EXPECT_TRUE(service.state().admissionClosed);
    // The reply that arrives afterwards is dropped; admission stays closed.
    answerTranscription(service.last());
    EXPECT_TRUE(service.state().admissionClosed);
    EXPECT_FALSE(service.state().pendingRequest.has_value());
    EXPECT_EQ(failureOf(transcribe(service)).kind(), Kind::inferenceAdmissionClosed);
}

TEST(ParakeetClientTranscription, AReplyForAnotherRequestAndAProxyErrorLeaveTheRequestWaiting) {
    FakeService service;
    auto running = transcribe(service);
    auto& connection = service.last();
    const auto* call = connection.callsOf(kTranscribe)[0];
    auto stray = transcriptionReply(connection, call->request);
    // A reply block of an unrelated request id never reaches this one.
    service.state().receiveReply(encodeWireRecord(stray), UUID::random());
    call->proxyError("connection went away");
    platform::async::test::drainEvents();
    EXPECT_FALSE(running.done());
    service.advance(555.1);
    EXPECT_EQ(failureOf(running).kind(), Kind::terminationUnconfirmed);
}

TEST(ParakeetClientTranscription, ClosedAdmissionRefusesBeforeAnyCheckAndInvalidAudioSendsNothing) {
    FakeService service;
    service.state().admissionClosed = true;
    auto refused = Running<ParakeetWorkerValidatedResult>(
        service.client->transcribe({}, 0, identity(), std::nullopt, kDeadlines));
    EXPECT_EQ(failureOf(refused).kind(), Kind::inferenceAdmissionClosed);
    EXPECT_TRUE(service.telemetry->began.empty());
    EXPECT_TRUE(service.connections.empty());

    FakeService other;
    auto invalid = Running<ParakeetWorkerValidatedResult>(
        other.client->transcribe({0.f}, 44100, identity(), std::nullopt, kDeadlines));
    EXPECT_EQ(failureOf(invalid).detail(), "Expected 16000 Hz mono audio.");
    EXPECT_TRUE(other.connections.empty());
}

TEST(ParakeetClientTranscription, ARefusedProxyIsServiceUnavailableAndStartsNoTimer) {
    FakeService service;
    service.setScript([](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
        connection.refuseProxy = true;  // after the handshake
        return answerHandshakesAndLeases(connection, call);
    });
    auto running = transcribe(service);
    const auto error = failureOf(running);
    EXPECT_EQ(error.kind(), Kind::serviceUnavailable);
    EXPECT_EQ(error.message(), "The Parakeet transcription worker is unavailable. The service proxy could not be created.");
    service.advance(1000);
    EXPECT_FALSE(service.state().admissionClosed);
}

// --------------------------------------------------------------- handshake

TEST(ParakeetClientHandshake, RefusedRepliesInvalidateTheConnectionAndCloseAdmission) {
    using Edit = std::function<void(ParakeetWorkerHandshakeReply&)>;
    struct Case {
        const char* name;
        Edit edit;
        bool carriesGeneration;
    };
    const std::vector<Case> cases{
        {"service identifier", [](auto& r) { r.serviceIdentifier = "tarnwick.Velnor.DiarizationWorker"; }, true},
        {"protocol version", [](auto& r) { r.protocolVersion = 4; }, true},
        {"nil generation", [](auto& r) { r.workerGenerationID = kParakeetWorkerUnsetIdentity; }, false},
        {"process 0", [](auto& r) { r.processIdentifier = 0; }, true},
        {"binding", [](auto& r) { r.connectionBindingID = UUID::random(); }, true},
        {"client", [](auto& r) { r.clientInstanceID = UUID::random(); }, true},
        {"request", [](auto& r) { r.requestID = UUID::random(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service([&](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
            if (call.selector != kHandshake) return std::nullopt;
            auto reply = handshakeReply(connection, call.request);
            c.edit(reply);
            return encodeWireRecord(reply);
        });
        auto running = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
        const auto error = failureOf(running);
        EXPECT_EQ(error.kind(), Kind::terminationUnconfirmed);
        EXPECT_EQ(error.workerGenerationID().has_value(), c.carriesGeneration);
        EXPECT_EQ(service.last().invalidations, 1);
        EXPECT_TRUE(service.state().admissionClosed);
        EXPECT_FALSE(service.state().connectionRecord.has_value());
    }
}

TEST(ParakeetClientHandshake, AWorkerFailureInTheHandshakeKeepsAdmissionOpen) {
    FakeService service([](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
        auto reply = handshakeReply(connection, call.request);
        reply.failure = ParakeetWorkerFailure{ParakeetWorkerFailureCode::modelUnavailable, ParakeetWorkerFailurePhase::protocolHandshake,
                                              ParakeetWorkerRetryDisposition::retryAfterConfirmedWorkerRestart, "no", std::nullopt};
        return encodeWireRecord(reply);
    });
    auto running = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    EXPECT_EQ(failureOf(running).kind(), Kind::workerFailure);
    EXPECT_EQ(service.last().invalidations, 1);
    EXPECT_FALSE(service.state().admissionClosed);
    EXPECT_TRUE(service.last().callsOf(kRetire).empty());
}

TEST(ParakeetClientHandshake, OverlappingRequestsAreRefused) {
    FakeService service([](FakeConnection&, const Call&) -> std::optional<Bytes> { return std::nullopt; });
    auto first = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    auto second = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    EXPECT_EQ(failureOf(second).detail(), "The serial client attempted overlapping XPC requests.");
    EXPECT_FALSE(first.done());
    auto& connection = *service.connections[0];
    connection.calls[0].reply(encodeWireRecord(handshakeReply(connection, connection.calls[0].request)));
    EXPECT_NO_THROW(first.get());
}

// ------------------------------------------------- interruption, invalidation

TEST(ParakeetClientLifecycle, InterruptionDuringTheHandshakeCarriesNoGeneration) {
    FakeService service([](FakeConnection&, const Call&) -> std::optional<Bytes> { return std::nullopt; });
    auto running = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    service.last().interrupt();
    const auto error = failureOf(running);
    EXPECT_EQ(error.kind(), Kind::workerExited);
    EXPECT_EQ(error.workerGenerationID(), std::nullopt);
    EXPECT_FALSE(service.state().admissionClosed);
}

TEST(ParakeetClientLifecycle, InterruptionOfTheIdleConnectionAndItsInvalidation) {
    FakeService service;
    auto bound = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    bound.get();
    auto& first = service.last();
    first.interrupt();
    first.invalidated();  // the usual pair
    platform::async::test::drainEvents();
    EXPECT_FALSE(service.state().connectionRecord.has_value());
    EXPECT_EQ(first.invalidations, 1);
    EXPECT_FALSE(service.state().admissionClosed);
    EXPECT_TRUE(service.state().recoveryTelemetryPending);
    EXPECT_EQ(service.state().lastInterruptedWorkerGenerationID, first.generation);
    EXPECT_TRUE(service.state().lifecycleFence.confirmedInterruptedConnectionIDs.empty());
    EXPECT_EQ(service.telemetry->lifecycleEvents, std::vector<std::string>{"interruption_observed"});
    EXPECT_EQ(service.telemetry->generations.back(), std::nullopt);

    // The next operation binds a new generation and reports the successor once.
    auto again = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    EXPECT_EQ(again.get().workerGenerationID, service.connections[1]->generation);
    EXPECT_EQ(service.telemetry->lifecycleEvents,
              (std::vector<std::string>{"interruption_observed", "successor_connected"}));
    EXPECT_FALSE(service.state().recoveryTelemetryPending);
}

TEST(ParakeetClientLifecycle, InterruptionDuringATranscriptionIsAWorkerExit) {
    FakeService service;
    auto running = transcribe(service);
    service.last().interrupt();
    const auto error = failureOf(running);
    EXPECT_EQ(error.kind(), Kind::workerExited);
    EXPECT_EQ(error.workerGenerationID(), service.last().generation);
    EXPECT_EQ(error.diagnostics(), std::nullopt);
    EXPECT_FALSE(service.state().admissionClosed);
}

TEST(ParakeetClientLifecycle, AReplyAlreadyDeliveredLosesToTheInterruptionOfItsConnection) {
    FakeService service;
    auto running = transcribe(service);
    auto& connection = service.last();
    const auto* call = connection.callsOf(kTranscribe)[0];
    // The reply and the interruption both arrive before the client resumes.
    service.state().receiveReply(encodeWireRecord(transcriptionReply(connection, call->request)),
                                 service.state().pendingRequest->id);
    const UUID connectionID = service.state().connectionRecord->id;
    service.state().connectionInterrupted(connectionID);
    EXPECT_EQ(failureOf(running).kind(), Kind::workerExited);
    EXPECT_TRUE(service.state().lifecycleFence.failureByConnectionID.empty());
}

TEST(ParakeetClientLifecycle, InvalidationWithoutInterruptionClosesAdmission) {
    FakeService service;
    auto running = transcribe(service);
    service.last().invalidated();
    const auto error = failureOf(running);
    EXPECT_EQ(error.kind(), Kind::terminationUnconfirmed);
    EXPECT_EQ(error.workerGenerationID(), service.last().generation);
    EXPECT_TRUE(service.state().admissionClosed);
    EXPECT_FALSE(service.state().connectionRecord.has_value());
    EXPECT_EQ(failureOf(transcribe(service)).kind(), Kind::inferenceAdmissionClosed);
    auto bound = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    EXPECT_EQ(failureOf(bound).message(),
              "Local transcription is paused because a previous model operation may still be running. Quit and "
              "reopen Velnor to resume safely.");
}

TEST(ParakeetClientLifecycle, InvalidationOfAnOldConnectionOnlySettlesTheFence) {
    FakeService service;
    Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection()).get();
    auto first = service.connections[0];
    first->interrupt();
    platform::async::test::drainEvents();
    Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection()).get();
    first->invalidated();
    platform::async::test::drainEvents();
    EXPECT_FALSE(service.state().admissionClosed);
    EXPECT_TRUE(service.state().connectionRecord.has_value());
}

// --------------------------------------------------------------- retirement

ParakeetWorkerFailure failureWith(ParakeetWorkerRetryDisposition disposition) {
    return {ParakeetWorkerFailureCode::hardDeadlineExceeded, ParakeetWorkerFailurePhase::prediction, disposition,
            "too slow", ParakeetWorkerUnderlyingError{ParakeetWorkerUnderlyingErrorDomain::posix, 4}};
}

TEST(ParakeetClientRetirement, ARestartFailureRetiresTheGenerationAndReportsItsExit) {
    FakeService service;
    auto running = transcribe(service);
    auto& connection = service.last();
    answerTranscription(connection, [](auto& r) {
        r.result.reset();
        r.failure = failureWith(ParakeetWorkerRetryDisposition::retryAfterConfirmedWorkerRestart);
    });
    ASSERT_EQ(connection.callsOf(kRetire).size(), 1u);
    const auto retirement = decodeWireRecord<ParakeetWorkerRetirementRequest>(connection.callsOf(kRetire)[0]->request);
    EXPECT_EQ(retirement.expectedWorkerGenerationID, connection.generation);
    EXPECT_FALSE(running.done());
    service.advance(9);
    connection.interrupt();
    const auto error = failureOf(running);
    EXPECT_EQ(error.kind(), Kind::workerExited);
    EXPECT_EQ(error.workerGenerationID(), connection.generation);
    ASSERT_TRUE(error.diagnostics().has_value());
    EXPECT_EQ(error.diagnostics()->code, ParakeetWorkerFailureCode::hardDeadlineExceeded);
    EXPECT_EQ(error.diagnostics()->underlyingError->code, 4);
    EXPECT_TRUE(service.state().confirmedWorkerExit);
    EXPECT_TRUE(service.telemetry->lifecycleEvents.empty());  // a retirement is no interruption
    EXPECT_FALSE(service.state().admissionClosed);
    service.advance(5);  // the timer finds nothing left to end
    EXPECT_FALSE(service.state().admissionClosed);
}

TEST(ParakeetClientRetirement, AnUnconfirmedRetirementClosesAdmissionAfterTenSeconds) {
    FakeService service;
    auto running = transcribe(service);
    answerTranscription(service.last(), [](auto& r) {
        r.result.reset();
        r.failure = failureWith(ParakeetWorkerRetryDisposition::retryAfterConfirmedWorkerRestart);
    });
    service.advance(9.9);
    EXPECT_FALSE(running.done());
    service.advance(0.2);
    const auto error = failureOf(running);
    EXPECT_EQ(error.kind(), Kind::terminationUnconfirmed);
    EXPECT_TRUE(error.diagnostics().has_value());
    EXPECT_TRUE(service.state().admissionClosed);
    EXPECT_TRUE(service.state().connectionRecord.has_value());
    // A later interruption is a plain one.
    service.last().interrupt();
    platform::async::test::drainEvents();
    EXPECT_EQ(service.telemetry->lifecycleEvents, std::vector<std::string>{"interruption_observed"});
}

TEST(ParakeetClientRetirement, ADoNotRetryFailureKeepsTheGenerationBound) {
    FakeService service;
    auto running = transcribe(service);
    answerTranscription(service.last(), [](auto& r) {
        r.result.reset();
        r.failure = failureWith(ParakeetWorkerRetryDisposition::doNotRetry);
        r.resourceUsage = VelnorModelWorkerResourceUsage{};
    });
    const auto error = failureOf(running);
    EXPECT_EQ(error.kind(), Kind::workerFailure);
    EXPECT_TRUE(service.last().callsOf(kRetire).empty());
    EXPECT_TRUE(service.state().connectionRecord.has_value());
    EXPECT_EQ(service.telemetry->workerEvents.size(), 1u);
}

TEST(ParakeetClientRetirement, RefusedRetirementsCloseAdmissionWithoutSending) {
    FakeService service;
    const auto record = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection()).get();
    auto stale = record;
    stale.id = UUID::random();
    auto refused = Running<void>(ParakeetWorkerClient::State::requestConfirmedRetirement(service.client->state(), stale));
    EXPECT_EQ(failureOf(refused).kind(), Kind::terminationUnconfirmed);
    EXPECT_TRUE(service.state().admissionClosed);
    EXPECT_TRUE(service.last().callsOf(kRetire).empty());

    FakeService twice;
    const auto bound = Running<ParakeetWorkerClient::ConnectionRecord>(twice.client->boundConnection()).get();
    auto first = Running<void>(ParakeetWorkerClient::State::requestConfirmedRetirement(twice.client->state(), bound));
    auto second = Running<void>(ParakeetWorkerClient::State::requestConfirmedRetirement(twice.client->state(), bound));
    EXPECT_EQ(failureOf(second).kind(), Kind::terminationUnconfirmed);
    EXPECT_TRUE(twice.state().admissionClosed);
    twice.last().interrupt();
    EXPECT_NO_THROW(first.get());
}

// ---------------------------------------------------------- reconciliation

TEST(ParakeetClientReconciliation, ErrorsItDoesNotLookInto) {
    FakeService service;
    service.reportOnDisk = memoryExit(UUID::random());
    const std::vector<std::exception_ptr> unchanged{
        std::make_exception_ptr(ClientError::workerExited(std::nullopt)),
        std::make_exception_ptr(ClientError::workerExited(UUID::random(), ParakeetWorkerFailureDiagnostics{})),
        std::make_exception_ptr(ClientError::terminationUnconfirmed(UUID::random())),
        std::make_exception_ptr(CancellationError()),
    };
    for (const auto& error : unchanged) {
        auto reconciled = Running<ReconciledFailure>(service.client->reconcileFailure(error));
        EXPECT_EQ(reconciled.get().error, error);
    }
    EXPECT_TRUE(service.connections.empty());
}

TEST(ParakeetClientReconciliation, AMemoryExitProvenOnDiskBecomesAMemoryFailureAndHoldsTheNextLoad) {
    FakeService service;
    auto running = transcribe(service);
    const UUID generation = service.last().generation;
    service.last().interrupt();
    const auto lost = running.error();
    service.reportOnDisk = memoryExit(generation);
    auto reconciled = Running<ReconciledFailure>(service.client->reconcileFailure(lost));
    const auto error = errorOf(reconciled.get().error);
    EXPECT_EQ(error.kind(), Kind::workerExited);
    EXPECT_TRUE(error.isMemoryFailure());
    EXPECT_EQ(error.diagnostics()->phase, ParakeetWorkerFailurePhase::workerLifecycle);
    EXPECT_EQ(service.connections.size(), 1u);  // no connection opened
    EXPECT_TRUE(service.state().confirmedWorkerExit);

    // The next transcription connects at once but sends only after 10 seconds.
    auto next = transcribe(service);
    EXPECT_EQ(service.connections.size(), 2u);
    EXPECT_TRUE(service.last().callsOf(kTranscribe).empty());
    service.advance(9.9);
    EXPECT_TRUE(service.last().callsOf(kTranscribe).empty());
    service.advance(0.2);
    EXPECT_EQ(service.last().callsOf(kTranscribe).size(), 1u);
    EXPECT_FALSE(service.state().resourceLoadNotBefore.has_value());

    // The same report event does not start the back-off again.
    service.state().beginResourceLoadBackoff(*service.reportOnDisk);
    EXPECT_FALSE(service.state().resourceLoadNotBefore.has_value());
    // The transcription in flight still ends, with its connection.
    service.last().interrupt();
    next.error();
}

TEST(ParakeetClientReconciliation, WithoutProofOnDiskItRetiresTheNextGenerationAndReadsItsHandshake) {
    FakeService service;
    auto running = transcribe(service);
    const UUID generation = service.last().generation;
    service.last().interrupt();
    const auto lost = running.error();

    // The successor's handshake carries the report that proves the memory exit.
    service.nextExitReport = memoryExit(generation, 122);
    auto reconciled = Running<ReconciledFailure>(service.client->reconcileFailure(lost));
    ASSERT_EQ(service.connections.size(), 2u);
    ASSERT_EQ(service.last().callsOf(kRetire).size(), 1u);
    service.last().interrupt();  // confirms the retirement
    const auto error = errorOf(reconciled.get().error);
    EXPECT_EQ(error.diagnostics()->code, ParakeetWorkerFailureCode::memorySamplingUnavailable);
    EXPECT_EQ(service.telemetry->exitReports.size(), 1u);
    EXPECT_TRUE(service.state().resourceLoadNotBefore.has_value());

    // Without any proof the given error comes back.
    FakeService plain;
    auto other = transcribe(plain);
    plain.last().interrupt();
    const auto otherLost = other.error();
    auto unchanged = Running<ReconciledFailure>(plain.client->reconcileFailure(otherLost));
    plain.last().interrupt();
    EXPECT_EQ(unchanged.get().error, otherLost);
}

TEST(ParakeetClientReconciliation, AClosedAdmissionMetOnTheWayIsReported) {
    FakeService service;
    auto running = transcribe(service);
    service.last().interrupt();
    const auto lost = running.error();
    service.state().admissionClosed = true;
    auto reconciled = Running<ReconciledFailure>(service.client->reconcileFailure(lost));
    EXPECT_EQ(errorOf(reconciled.get().error).kind(), Kind::inferenceAdmissionClosed);
}

// ------------------------------------------------------- exclusive operation

TEST(ParakeetClientExclusiveOperation, WaitersAreServedInArrivalOrder) {
    FakeService service;
    std::vector<int> order;
    auto holder = Running<void>(service.client->acquireExclusiveOperation());
    holder.get();
    auto waiter = [&](int n) -> QCoro::Task<void> {
        co_await service.client->acquireExclusiveOperation();
        order.push_back(n);
    };
    auto first = Running<void>(waiter(1));
    auto second = Running<void>(waiter(2));
    EXPECT_TRUE(order.empty());
    service.client->releaseExclusiveOperation();
    platform::async::test::drainEvents();
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(service.client->confirmedColdState(), std::nullopt);
    service.client->releaseExclusiveOperation();
    platform::async::test::drainEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    service.client->releaseExclusiveOperation();
    EXPECT_FALSE(service.state().operationInFlight);
}

// --------------------------------------------------------------- warm leases

std::vector<ParakeetWorkerWarmLeaseRequest> leaseRequests(const FakeConnection& connection) {
    std::vector<ParakeetWorkerWarmLeaseRequest> requests;
    for (const auto* call : connection.callsOf(kLease))
        requests.push_back(decodeWireRecord<ParakeetWorkerWarmLeaseRequest>(call->request));
    return requests;
}

TEST(ParakeetClientWarmLeases, AcquireOnANewConnectionSendsTwoAcquiresForOneLease) {
    FakeService service;
    Running<void>(service.client->acquireWarmLease()).get();
    const auto requests = leaseRequests(service.last());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].leaseID, requests[1].leaseID);
    for (const auto& r : requests) {
        EXPECT_EQ(r.action, ParakeetWorkerLeaseAction::acquire);
        EXPECT_FALSE(r.prewarmModel);
        EXPECT_EQ(r.backgroundPreparation, std::nullopt);
        EXPECT_EQ(r.deadlines, (ParakeetWorkerDeadlinePolicy{180, 180}));
    }
    EXPECT_EQ(service.client->confirmedColdState(), std::nullopt);
}

TEST(ParakeetClientWarmLeases, ACancelledAcquireSendsNothingButStaysDesired) {
    FakeService service;
    CancellationSource cancel;
    cancel.cancel();
    Running<void>(service.client->acquireWarmLease(cancel.token())).get();
    EXPECT_TRUE(service.connections.empty());
    EXPECT_TRUE(service.state().warmLeaseDesired);
    EXPECT_FALSE(service.state().operationInFlight);
}

TEST(ParakeetClientWarmLeases, ReleaseToAColdWorkerConfirmsItAndRetiresIt) {
    FakeService service;
    Running<void>(service.client->acquireWarmLease()).get();
    auto& connection = service.last();
    auto release = Running<void>(service.client->releaseWarmLease());
    EXPECT_EQ(leaseRequests(connection).back().action, ParakeetWorkerLeaseAction::release);
    EXPECT_EQ(service.state().confirmedColdWorkerGenerationID, connection.generation);
    ASSERT_EQ(connection.callsOf(kRetire).size(), 1u);
    connection.interrupt();
    release.get();
    EXPECT_FALSE(service.state().connectionRecord.has_value());
    EXPECT_EQ(service.client->confirmedColdState(), false);  // exit confirmed, nothing bound
}

TEST(ParakeetClientWarmLeases, ReleaseOfAWarmWorkerRetiresNothing) {
    FakeService service([](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
        if (call.selector == kLease)
            return encodeWireRecord(leaseReply(connection, call.request, ParakeetWorkerState::ready, 1));
        return answerHandshakesAndLeases(connection, call);
    });
    Running<void>(service.client->acquireWarmLease()).get();
    Running<void>(service.client->releaseWarmLease()).get();
    EXPECT_TRUE(service.last().callsOf(kRetire).empty());
    EXPECT_EQ(service.state().confirmedColdWorkerGenerationID, std::nullopt);
}

TEST(ParakeetClientWarmLeases, ReleaseNeverConnectsAndNothingIsSentOnceAdmissionClosed) {
    FakeService service;
    Running<void>(service.client->releaseWarmLease()).get();
    EXPECT_TRUE(service.connections.empty());

    Running<void>(service.client->acquireWarmLease()).get();
    service.state().admissionClosed = true;
    const size_t sent = service.last().calls.size();
    Running<void>(service.client->releaseWarmLease()).get();
    Running<void>(service.client->setVocabularyResourcesWanted(true)).get();
    EXPECT_EQ(service.last().calls.size(), sent);
    EXPECT_FALSE(service.state().warmLeaseDesired);
    EXPECT_TRUE(service.state().vocabularyResourcesWanted);
}

TEST(ParakeetClientWarmLeases, ALeaseReplyForTheOtherActionClosesAdmission) {
    FakeService service([](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
        if (call.selector != kLease) return answerHandshakesAndLeases(connection, call);
        auto reply = leaseReply(connection, call.request, ParakeetWorkerState::ready, 1);
        reply.action = ParakeetWorkerLeaseAction::release;
        return encodeWireRecord(reply);
    });
    Running<void>(service.client->acquireWarmLease()).get();
    EXPECT_TRUE(service.state().admissionClosed);
    EXPECT_TRUE(service.state().connectionRecord.has_value());  // the record stays bound
}

TEST(ParakeetClientWarmLeases, VocabularyResidencyTravelsWithTheNextLease) {
    FakeService service;
    Running<void>(service.client->setVocabularyResourcesWanted(true)).get();
    EXPECT_TRUE(service.connections.empty());
    Running<void>(service.client->acquireWarmLease()).get();
    for (const auto& r : leaseRequests(service.last())) EXPECT_TRUE(r.retainVocabularyModel);
    Running<void>(service.client->setVocabularyResourcesWanted(false)).get();
    EXPECT_FALSE(leaseRequests(service.last()).back().retainVocabularyModel);
    EXPECT_EQ(leaseRequests(service.last()).size(), 3u);
}

// ------------------------------------------------------------------ prewarm

TEST(ParakeetClientPrewarm, RequestsAndFailSafe) {
    FakeService service([](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
        if (call.selector == kLease) return std::nullopt;
        return answerHandshakesAndLeases(connection, call);
    });
    auto running = Running<void>(service.client->prewarm(false, {180, 180}));
    auto request = leaseRequests(service.last()).back();
    EXPECT_TRUE(request.prewarmModel);
    EXPECT_EQ(request.backgroundPreparation, std::nullopt);
    service.advance(194.9);
    EXPECT_FALSE(running.done());
    service.advance(0.2);
    EXPECT_EQ(failureOf(running).kind(), Kind::terminationUnconfirmed);
    EXPECT_EQ(service.telemetry->began, std::vector{ParakeetWorkerTelemetrySink::Activity::preparing});
    EXPECT_EQ(service.telemetry->finished.size(), 1u);

    FakeService background;
    Running<void>(background.client->prewarm(true, {180, 180})).get();
    EXPECT_EQ(leaseRequests(background.last()).back().backgroundPreparation, true);
}

TEST(ParakeetClientPrewarm, CancelledWhileLoadingRetiresTheGenerationFirst) {
    FakeService service([](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
        if (call.selector == kLease) return std::nullopt;
        return answerHandshakesAndLeases(connection, call);
    });
    CancellationSource cancel;
    auto running = Running<void>(service.client->prewarm(false, {180, 180}, cancel.token()));
    cancel.cancel();
    platform::async::test::drainEvents();
    ASSERT_EQ(service.last().callsOf(kRetire).size(), 1u);
    EXPECT_FALSE(running.done());
    service.last().interrupt();  // the retirement is confirmed and the lease request fails with it
    EXPECT_THROW(running.get(), CancellationError);
    EXPECT_FALSE(service.state().prewarmCancellation.has_value());
    EXPECT_FALSE(service.state().activePrewarmID.has_value());
    EXPECT_FALSE(service.state().operationInFlight);
}

TEST(ParakeetClientPrewarm, CancelledAfterItsReplyRetiresNothing) {
    FakeService service;
    CancellationSource cancel;
    auto running = Running<void>(service.client->prewarm(false, {180, 180}, cancel.token()));
    EXPECT_NO_THROW(running.get());
    cancel.cancel();
    platform::async::test::drainEvents();
    EXPECT_TRUE(service.last().callsOf(kRetire).empty());
}

// --------------------------------------------------------------- vocabulary

TEST(ParakeetClientVocabulary, SendsTheWordsWithBothDigestsUnderASixtySecondFailSafe) {
    FakeService service;
    const std::vector<VocabularySourceWord> words{{"sir", 0.0, 0.05}, {"traline", 0.05, 0.09}};
    auto running = Running<std::vector<VocabularyCorrectionProposal>>(
        service.client->correctVocabulary(kSamples, 16000, identity(), words, std::nullopt));
    const auto* call = service.last().callsOf(kVocabulary)[0];
    const auto request = decodeWireRecord<ParakeetWorkerVocabularyRequest>(call->request);
    EXPECT_EQ(request.audio.deadlines, (ParakeetWorkerDeadlinePolicy{30, 15}));
    EXPECT_EQ(request.words, words);
    EXPECT_EQ(request.sourceWordsDigest, ParakeetWorkerVocabularyRequest::sourceWordsDigestFor(words));
    EXPECT_EQ(request.policyDigest, ParakeetWorkerVocabularyRequest::currentPolicyDigest());
    auto reply = vocabularyReply(service.last(), call->request);
    reply.proposals = std::vector<VocabularyCorrectionProposal>{{0, 2, "sertraline"}};
    call->reply(encodeWireRecord(reply));
    EXPECT_EQ(running.get(), reply.proposals);

    auto late = Running<std::vector<VocabularyCorrectionProposal>>(
        service.client->correctVocabulary(kSamples, 16000, identity(), {}, std::nullopt));
    service.advance(59.9);
    EXPECT_FALSE(late.done());
    service.advance(0.2);
    EXPECT_EQ(failureOf(late).kind(), Kind::terminationUnconfirmed);
}

TEST(ParakeetClientVocabulary, RefusedRepliesCloseAdmission) {
    using Edit = std::function<void(ParakeetWorkerVocabularyReply&)>;
    const std::vector<std::pair<const char*, Edit>> cases{
        {"policy", [](auto& r) { r.identity.policyDigest = "other"; }},
        {"source words", [](auto& r) { r.identity.sourceWordsDigest = "other"; }},
        {"generation", [](auto& r) { r.workerGenerationID = UUID::random(); }},
        {"neither", [](auto& r) { r.proposals.reset(); }},
        {"span past the words", [](auto& r) { r.proposals = std::vector<VocabularyCorrectionProposal>{{0, 2, "x"}}; }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        FakeService service;
        auto running = Running<std::vector<VocabularyCorrectionProposal>>(
            service.client->correctVocabulary(kSamples, 16000, identity(), {{"w", 0, 0.05}}, std::nullopt));
        const auto* call = service.last().callsOf(kVocabulary)[0];
        auto reply = vocabularyReply(service.last(), call->request);
        edit(reply);
        call->reply(encodeWireRecord(reply));
        EXPECT_EQ(failureOf(running).kind(), Kind::terminationUnconfirmed);
        EXPECT_TRUE(service.state().admissionClosed);
    }
}


// ------------------------------------------------------------ more edges

TEST(ParakeetClientHandshake, AFailedLeaseReacquireLeavesTheConnectionBound) {
    FakeService service([](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
        if (call.selector != kLease) return answerHandshakesAndLeases(connection, call);
        auto reply = leaseReply(connection, call.request, ParakeetWorkerState::ready, 1);
        reply.failure = ParakeetWorkerFailure{ParakeetWorkerFailureCode::modelLoadFailed, ParakeetWorkerFailurePhase::modelLoad,
                                              ParakeetWorkerRetryDisposition::doNotRetry, "no model", std::nullopt};
        reply.resourceUsage = VelnorModelWorkerResourceUsage{};
        return encodeWireRecord(reply);
    });
    service.state().warmLeaseDesired = true;
    auto bound = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    EXPECT_EQ(failureOf(bound).kind(), Kind::workerFailure);
    EXPECT_TRUE(service.state().connectionRecord.has_value());
    EXPECT_EQ(service.telemetry->workerEvents.size(), 1u);  // a lease reply with a failure is still recorded
    auto again = Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection());
    EXPECT_NO_THROW(again.get());
    EXPECT_EQ(service.last().callsOf(kHandshake).size(), 1u);
}

TEST(ParakeetClientHandshake, AnExitReportProvingAMemoryExitDefersTheNextLoad) {
    FakeService service;
    auto running = transcribe(service);
    const UUID lost = service.last().generation;
    service.last().interrupt();
    (void)running.error();
    service.nextExitReport = memoryExit(lost);
    Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection()).get();
    EXPECT_TRUE(service.state().resourceLoadNotBefore.has_value());
    EXPECT_EQ(service.telemetry->exitReports.size(), 1u);
    // The report stands for the successor event: no separate lifecycle event.
    EXPECT_EQ(service.telemetry->lifecycleEvents, std::vector<std::string>{"interruption_observed"});
    EXPECT_FALSE(service.state().recoveryTelemetryPending);
}

TEST(ParakeetClientTranscription, CancelledDuringTheBackOffSendsNothingAndFinishesTelemetry) {
    FakeService service;
    Running<ParakeetWorkerClient::ConnectionRecord>(service.client->boundConnection()).get();
    service.state().beginResourceLoadBackoff(memoryExit(UUID::random()));
    CancellationSource cancel;
    auto running = transcribe(service, &cancel);
    cancel.cancel();
    platform::async::test::drainEvents();
    EXPECT_THROW(running.get(), CancellationError);
    EXPECT_TRUE(service.last().callsOf(kTranscribe).empty());
    EXPECT_EQ(service.telemetry->finished.size(), 1u);
    EXPECT_TRUE(service.state().resourceLoadNotBefore.has_value());  // the back-off stays
}

TEST(ParakeetClientPrewarm, CancelledWhileARetirementIsPendingStartsNoOther) {
    FakeService service([](FakeConnection& connection, const Call& call) -> std::optional<Bytes> {
        if (call.selector == kLease) return std::nullopt;
        return answerHandshakesAndLeases(connection, call);
    });
    CancellationSource cancel;
    auto running = Running<void>(service.client->prewarm(false, {180, 180}, cancel.token()));
    const auto record = *service.state().connectionRecord;
    auto retirement = Running<void>(ParakeetWorkerClient::State::requestConfirmedRetirement(service.client->state(), record));
    cancel.cancel();
    platform::async::test::drainEvents();
    EXPECT_EQ(service.last().callsOf(kRetire).size(), 1u);
    EXPECT_FALSE(service.state().prewarmCancellation.has_value());
    service.last().interrupt();
    EXPECT_THROW(running.get(), CancellationError);
    EXPECT_NO_THROW(retirement.get());
}

class SilentTelemetry : public ParakeetWorkerTelemetrySink {
public:
    bool isEnabled() const override { return false; }
    void noteWorkerGeneration(const std::optional<UUID>&) override { ++notes; }
    int notes = 0;
};

TEST(ParakeetClientTelemetry, DisabledTelemetryIsNotToldTheBoundGeneration) {
    auto telemetry = std::make_shared<SilentTelemetry>();
    auto dependencies = ParakeetWorkerClient::defaultDependencies();
    FakeService service;  // for its connections
    dependencies.connectionFactory = [&service](ParakeetWorkerConnectionCallbacks callbacks) {
        auto connection = std::make_shared<FakeConnection>(std::move(callbacks), answerHandshakesAndLeases);
        service.connections.push_back(connection);
        return connection;
    };
    dependencies.telemetry = telemetry;
    auto client = ParakeetWorkerClient::create(std::move(dependencies));
    Running<ParakeetWorkerClient::ConnectionRecord>(client->boundConnection()).get();
    service.last().interrupt();
    platform::async::test::drainEvents();
    EXPECT_EQ(telemetry->notes, 0);
}

TEST(ParakeetClientShared, OneClientThatOpensNothingOnCreation) {
    auto first = ParakeetWorkerClient::shared();
    EXPECT_EQ(first, ParakeetWorkerClient::shared());
    EXPECT_FALSE(first->state()->connectionRecord.has_value());
    EXPECT_FALSE(first->state()->pendingRequest.has_value());
    EXPECT_EQ(first->confirmedColdState(), std::nullopt);
}

}  // namespace
}  // namespace velnor::parakeettest
