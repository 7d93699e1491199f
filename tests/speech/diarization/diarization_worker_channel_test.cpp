// The client's connection and request channel against a scripted fake
// service on virtual time: the handshake and its refusals, replies that come
// too late, interrupted and invalidated connections, time-outs,
// cancellation, the session request exchange and the confidence pages.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "speech/records/pcm.h"
#include "tests/speech/diarization/fake_diarization_service.h"
#include "tests/speech/diarization/running.h"
#include "tests/speech/support/log_capture.h"

namespace velnor::diarizationtest {
namespace {

using ClientError = DiarizationWorkerClientError;
using Kind = ClientError::Kind;
using Record = DiarizationWorkerClient::ConnectionRecord;
using State = DiarizationWorkerClient::State;
using Lifecycle = State::Lifecycle;
using Reason = DiarizationWorkerRecoveryReason;
using Operation = DiarizationRecoveryOperation;
using platform::async::CancellationError;
using platform::async::CancellationSource;

constexpr const char* kHandshake = "handshake:withReply:";

ClientError errorOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ClientError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a client error: " << e.what();
    }
    return ClientError::invalidAudio("not a client error");
}

using LogCapture = speechtest::LogCapture;

Record connect(FakeService& service) {
    Running<Record> start(service.client->connectedRecord(15));
    return start.get();
}

DiarizationWorkerSessionIdentity someSession() { return {UUID::random(), UUID::random(), UUID::random()}; }

DiarizationWorkerAbortSessionRequest abortRequest(const State& state, const Record& record,
                                                  const DiarizationWorkerSessionIdentity& session) {
    return {DiarizationWorkerRequestEnvelope::make(state.clientInstanceID, record.connectionBindingID,
                                                   record.workerGenerationID),
            session};
}

// Sends an abort request on the record and lets it run until it waits.
Running<DiarizationWorkerSessionReply> sendAbort(FakeService& service, const Record& record,
                                                 const DiarizationWorkerSessionIdentity& session,
                                                 CancellationToken token = {}) {
    auto self = service.client->state();
    return Running<DiarizationWorkerSessionReply>(State::sendSessionRequest(
        self, abortRequest(*self, record, session), Operation::abort, session, std::nullopt, record,
        State::invokeFor(Operation::abort), token));
}

// ---------------------------------------------------------- connection start

TEST(DiarizationWorkerConnection, TheFirstStartProvesAGenerationAndLaterStartsReuseIt) {
    LogCapture log;
    FakeService service;
    auto& state = service.state();
    EXPECT_TRUE(service.connections.empty()) << "nothing is opened before a request needs it";

    service.setScript(nullptr);  // the handshake waits for the test
    Running<Record> start(service.client->connectedRecord(15));
    ASSERT_EQ(service.connections.size(), 1u);
    auto& connection = service.last();
    ASSERT_TRUE(state.provisionalConnection);
    EXPECT_EQ(state.lifecycle, Lifecycle::with(Lifecycle::Case::connecting, state.provisionalConnection->id));
    const UUID connectionID = state.provisionalConnection->id;
    ASSERT_EQ(connection.calls.size(), 1u);
    const auto request = decodeWireRecord<DiarizationWorkerHandshakeRequest>(connection.calls[0].request);
    EXPECT_EQ(request.protocolVersion, 4u);
    EXPECT_EQ(request.clientInstanceID, service.client->clientInstanceID());
    EXPECT_EQ(request.connectionBindingID, state.provisionalConnection->connectionBindingID);

    auto reply = handshakeReply(connection, connection.calls[0].request);
    VelnorModelWorkerResourceUsage usage;
    reply.resourceUsage = usage;
    connection.answerLast(encodeWireRecord(reply));
    const Record record = start.get();

    EXPECT_EQ(record.id, connectionID);
    EXPECT_EQ(record.workerGenerationID, connection.generation);
    EXPECT_EQ(record.processIdentifier, 4242);
    EXPECT_FALSE(record.supportsConfirmedRetirement) << "an absent answer counts as false";
    EXPECT_FALSE(state.provisionalConnection);
    EXPECT_EQ(state.lifecycle, Lifecycle::with(Lifecycle::Case::ready, connectionID));
    EXPECT_EQ(service.telemetry->generations, (std::vector<std::optional<UUID>>{connection.generation}));
    ASSERT_EQ(service.telemetry->workerEvents.size(), 1u);
    EXPECT_EQ(service.telemetry->workerEvents[0].second, connection.generation);
    EXPECT_EQ(log.count("Connected to persistent Nemotron generation=" + connection.generation.uuidString() +
                        " pid=4242"),
              1);

    // A second start returns the record without sending anything.
    const Record again = connect(service);
    EXPECT_EQ(again.id, record.id);
    EXPECT_EQ(service.connections.size(), 1u);
    EXPECT_EQ(connection.calls.size(), 1u);
}

TEST(DiarizationWorkerConnection, EveryHandshakeRefusalDiscardsTheConnection) {
    using Reply = DiarizationWorkerHandshakeReply;
    const std::pair<const char*, std::function<void(Reply&)>> refusals[] = {
        {"protocol version", [](Reply& r) { r.protocolVersion = 3; }},
        {"another request", [](Reply& r) { r.requestID = UUID::random(); }},
        {"another client", [](Reply& r) { r.clientInstanceID = UUID::random(); }},
        {"another binding", [](Reply& r) { r.connectionBindingID = UUID::random(); }},
        {"another service", [](Reply& r) { r.serviceIdentifier = "tarnwick.Velnor.ParakeetWorker"; }},
        {"zero generation", [](Reply& r) { r.workerGenerationID = UUID(); }},
        {"process 0", [](Reply& r) { r.processIdentifier = 0; }},
        {"another model", [](Reply& r) { r.model.artifactRelativePath = "Other.mlmodelc"; }},
        {"a failure", [](Reply& r) {
             r.failure = DiarizationWorkerFailure{DiarizationWorkerFailureCode::modelUnavailable,
                                                  DiarizationWorkerFailurePhase::modelLoad,
                                                  DiarizationWorkerRetryDisposition::doNotRetry, "missing"};
         }},
        {"busy state", [](Reply& r) { r.state = DiarizationWorkerState::finalizing; }},
    };
    for (const auto& [name, spoil] : refusals) {
        SCOPED_TRACE(name);
        FakeService service([spoil = spoil](FakeConnection& c, const Call& call) -> std::optional<Bytes> {
            auto reply = handshakeReply(c, call.request);
            spoil(reply);
            return encodeWireRecord(reply);
        });
        Running<Record> start(service.client->connectedRecord(15));
        const auto error = errorOf(start.error());
        EXPECT_EQ(error.kind(), Kind::protocolViolation);
        auto& state = service.state();
        EXPECT_FALSE(state.provisionalConnection);
        EXPECT_FALSE(state.connectionRecord);
        EXPECT_EQ(service.last().invalidations, 1);
        EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::connecting) << "a failed handshake leaves the lifecycle";
        EXPECT_TRUE(service.telemetry->generations.empty());

        // The next start makes a new connection with new identities.
        service.setScript(answerHandshakes);
        const auto firstBinding =
            decodeWireRecord<DiarizationWorkerHandshakeRequest>(service.last().calls[0].request).connectionBindingID;
        const Record record = connect(service);
        EXPECT_EQ(service.connections.size(), 2u);
        EXPECT_NE(record.connectionBindingID, firstBinding);
    }
}

TEST(DiarizationWorkerConnection, DeferralsAndUndecodableAnswers) {
    struct Case {
        const char* name;
        std::function<Bytes(const DiarizationWorkerHandshakeRequest&)> answer;
        Kind kind;
        std::string detail;
    };
    const Case cases[] = {
        {"expected deferral",
         [](const DiarizationWorkerHandshakeRequest& r) {
             return encodeWireRecord(DiarizationWorkerHandshakeDeferral{r});
         },
         Kind::serviceUnavailable, "Speaker separation is finishing earlier work. Please try again shortly."},
        {"deferral of another request",
         [](const DiarizationWorkerHandshakeRequest& r) {
             auto other = r;
             other.requestID = UUID::random();
             return encodeWireRecord(DiarizationWorkerHandshakeDeferral{other});
         },
         Kind::protocolViolation, "The deferred handshake did not match the requested connection."},
        {"deferral by another service",
         [](const DiarizationWorkerHandshakeRequest& r) {
             DiarizationWorkerHandshakeDeferral deferral{r};
             deferral.serviceIdentifier = "tarnwick.Velnor.ParakeetWorker";
             return encodeWireRecord(deferral);
         },
         Kind::protocolViolation, "The deferred handshake did not match the requested connection."},
        {"empty bytes", [](const DiarizationWorkerHandshakeRequest&) { return Bytes{}; }, Kind::protocolViolation,
         "The worker returned an undecodable response."},
        {"garbage", [](const DiarizationWorkerHandshakeRequest&) { return Bytes{'b', 'p', 'l', 'i', 's', 't'}; },
         Kind::protocolViolation, "The worker returned an undecodable response."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service([answer = c.answer](FakeConnection&, const Call& call) -> std::optional<Bytes> {
            return answer(decodeWireRecord<DiarizationWorkerHandshakeRequest>(call.request));
        });
        Running<Record> start(service.client->connectedRecord(15));
        const auto error = errorOf(start.error());
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.detail(), c.detail);
        EXPECT_FALSE(service.state().provisionalConnection);
        EXPECT_EQ(service.last().invalidations, 1);
        EXPECT_EQ(service.connections.size(), 1u) << "a deferred handshake is not retried by the client";
    }
}

TEST(DiarizationWorkerConnection, ASecondStartWhileTheFirstAwaitsItsHandshakeIsRefused) {
    FakeService service(nullptr);
    Running<Record> first(service.client->connectedRecord(15));
    Running<Record> second(service.client->connectedRecord(15));
    const auto error = errorOf(second.error());
    EXPECT_EQ(error, ClientError::invalidConfiguration("Connection startup must be serialized."));
    EXPECT_EQ(service.connections.size(), 1u);

    auto& connection = service.last();
    connection.answerLast(encodeWireRecord(handshakeReply(connection, connection.calls[0].request)));
    EXPECT_EQ(first.get().workerGenerationID, connection.generation);
}

TEST(DiarizationWorkerConnection, AHandshakeWhileARequestIsInFlightIsRefusedAndDiscarded) {
    FakeService service;
    auto& state = service.state();
    state.pendingRequest = State::PendingRequest{UUID::random(), UUID::random(), std::nullopt, nullptr, Operation::begin};
    Running<Record> start(service.client->connectedRecord(15));
    EXPECT_EQ(errorOf(start.error()), ClientError::invalidConfiguration("Worker requests must be serialized."));
    EXPECT_TRUE(service.last().calls.empty());
    EXPECT_EQ(service.last().invalidations, 1);
    EXPECT_FALSE(state.provisionalConnection);
    state.pendingRequest.reset();
}

TEST(DiarizationWorkerConnection, AGenerationWaitingForProofOfExitIsNeverAdoptedAgain) {
    FakeService service;
    const Record first = connect(service);
    auto& state = service.state();
    service.last().interrupt();
    platform::async::test::drainEvents();
    ASSERT_EQ(state.quarantinedConnections.size(), 1u);
    EXPECT_EQ(state.quarantinedConnections[0].second.generationID, first.workerGenerationID);
    state.takeUnreportedConfirmation();

    // The next connection reaches the same generation.
    service.setScript([generation = first.workerGenerationID](FakeConnection& c, const Call& call) {
        c.generation = generation;
        return answerHandshakes(c, call);
    });
    Running<Record> start(service.client->connectedRecord(15));
    EXPECT_EQ(errorOf(start.error()),
              ClientError::protocolViolation("Recovery reconnected to a quarantined worker generation."));
    EXPECT_FALSE(state.connectionRecord);
}

TEST(DiarizationWorkerConnection, TheRecoveryGateRefusesAQuarantinedClientAndLetsARecoveryThrough) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    const auto failure = state.requireRecovery(record.id, Reason::requestTimeout);
    EXPECT_EQ(state.lifecycle, Lifecycle::failed(Lifecycle::Case::quarantined, failure));

    Running<Record> refused(service.client->connectedRecord(15));
    EXPECT_EQ(errorOf(refused.error()), ClientError::recoveryRequired(failure));
    EXPECT_EQ(service.connections.size(), 1u) << "nothing is made or sent";
    auto abort = sendAbort(service, record, someSession());
    EXPECT_EQ(errorOf(abort.error()), ClientError::recoveryRequired(failure));

    // A recovery makes its own connection; the lifecycle stays recovering.
    state.lifecycle = Lifecycle::failed(Lifecycle::Case::recovering, failure);
    const Record recovered = connect(service);
    EXPECT_EQ(service.connections.size(), 2u);
    EXPECT_EQ(state.lifecycle, Lifecycle::failed(Lifecycle::Case::recovering, failure));
    EXPECT_EQ(state.connectionRecord->id, recovered.id);
}

TEST(DiarizationWorkerConnection, SuccessorTelemetryIsSentOnceAfterAnUnexpectedInterruption) {
    FakeService service;
    connect(service);
    service.last().interrupt();
    platform::async::test::drainEvents();
    EXPECT_TRUE(service.state().recoveryTelemetryPending);
    EXPECT_EQ(service.telemetry->lifecycleEvents, std::vector<std::string>{"interruption_observed"});
    service.state().takeUnreportedConfirmation();

    connect(service);
    EXPECT_EQ(service.telemetry->lifecycleEvents,
              (std::vector<std::string>{"interruption_observed", "successor_connected"}));
    EXPECT_FALSE(service.state().recoveryTelemetryPending);
}

TEST(DiarizationWorkerConnection, AHandedOverExitReportIsReportedInsteadOfTheSuccessorEvent) {
    VelnorModelWorkerExitReport report;
    report.workerKind = VelnorModelWorkerKind::diarization;
    report.workerGenerationID = UUID::random();
    FakeService service([report](FakeConnection& c, const Call& call) -> std::optional<Bytes> {
        auto reply = handshakeReply(c, call.request);
        reply.supervisorExitReport = report;
        reply.supportsConfirmedRetirement = true;
        return encodeWireRecord(reply);
    });
    service.state().recoveryTelemetryPending = true;
    const Record record = connect(service);
    EXPECT_EQ(record.previousExitReport, report);
    EXPECT_TRUE(record.supportsConfirmedRetirement);
    ASSERT_EQ(service.telemetry->exitReports.size(), 1u);
    EXPECT_TRUE(service.telemetry->lifecycleEvents.empty());
    EXPECT_FALSE(service.state().recoveryTelemetryPending);
}

// ------------------------------------------------------ interruption, signals

TEST(DiarizationWorkerChannel, AnInterruptionEndsThePendingRequestWithWorkerExited) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    const auto session = someSession();
    state.activeSession = State::LocalSession{session, 0, 0, 0};

    auto abort = sendAbort(service, record, session);
    ASSERT_FALSE(abort.done());
    service.last().interrupt();
    platform::async::test::drainEvents();
    EXPECT_EQ(errorOf(abort.error()), ClientError::workerExited(record.workerGenerationID));

    ASSERT_EQ(state.quarantinedConnections.size(), 1u);
    EXPECT_EQ(state.quarantinedConnections[0].first, record.id);
    EXPECT_EQ(state.quarantinedConnections[0].second.generationID, record.workerGenerationID);
    EXPECT_EQ(state.quarantinedConnections[0].second.operation, Operation::abort);
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::idle);
    EXPECT_FALSE(state.connectionRecord);
    EXPECT_FALSE(state.activeSession);
    EXPECT_EQ(state.lastInterruptedSession, session);
    EXPECT_FALSE(state.lifecycleFence.unreportedConfirmation) << "the waiting request was told";
    EXPECT_EQ(service.telemetry->generations.back(), std::nullopt);

    // The reply that comes after the connection died reaches nobody.
    auto& connection = service.last();
    connection.answerLast(encodeWireRecord(sessionReply(connection, connection.calls.back().request,
                                                        DiarizationWorkerState::aborted)));
    platform::async::test::drainEvents();
    EXPECT_FALSE(state.pendingRequest);

    // A second interruption of the quarantined connection changes nothing.
    connection.interrupt();
    platform::async::test::drainEvents();
    EXPECT_EQ(state.quarantinedConnections.size(), 1u);
    EXPECT_FALSE(state.lifecycleFence.unreportedConfirmation);
}

TEST(DiarizationWorkerChannel, AnInterruptionWithNothingPendingIsReportedOnceToTheNextCaller) {
    FakeService service;
    const Record record = connect(service);
    service.last().interrupt();
    platform::async::test::drainEvents();
    auto& state = service.state();
    ASSERT_TRUE(state.lifecycleFence.unreportedConfirmation);
    EXPECT_EQ(state.lifecycleFence.unreportedConfirmation->generationID, record.workerGenerationID);

    Running<Record> next(service.client->connectedRecord(15));
    EXPECT_EQ(errorOf(next.error()), ClientError::workerExited(record.workerGenerationID));
    EXPECT_FALSE(state.lifecycleFence.unreportedConfirmation);
    EXPECT_EQ(service.last().invalidations, 1) << "the connection of that start is discarded";
    EXPECT_NO_THROW(connect(service));
}

TEST(DiarizationWorkerChannel, AProvisionalConnectionInterruptedBeforeItsHandshakeIsQuarantinedWithoutAGeneration) {
    FakeService service(nullptr);
    Running<Record> start(service.client->connectedRecord(15));
    auto& connection = service.last();
    connection.interrupt();
    platform::async::test::drainEvents();
    EXPECT_EQ(errorOf(start.error()), ClientError::workerExited(std::nullopt));
    auto& state = service.state();
    ASSERT_EQ(state.quarantinedConnections.size(), 1u);
    EXPECT_EQ(state.quarantinedConnections[0].second.generationID, std::nullopt);
    EXPECT_EQ(state.quarantinedConnections[0].second.operation, Operation::handshake);
    EXPECT_FALSE(state.provisionalConnection);

    // Its late handshake reply is dropped.
    connection.answerLast(encodeWireRecord(handshakeReply(connection, connection.calls[0].request)));
    platform::async::test::drainEvents();
    EXPECT_FALSE(state.connectionRecord);
}

TEST(DiarizationWorkerChannel, AnInvalidatedConnectionIsQuarantinedWhenNoInterruptionFollowsWithinTheGrace) {
    LogCapture log;
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    const auto session = someSession();
    state.activeSession = State::LocalSession{session, 0, 0, 0};
    auto abort = sendAbort(service, record, session);
    auto& connection = service.last();

    connection.invalidated();
    connection.invalidated();  // a second signal in the grace changes nothing
    platform::async::test::drainEvents();
    EXPECT_TRUE(state.unprovenTerminationGraceByConnectionID.contains(record.id));
    EXPECT_EQ(log.count("Diarization XPC lifecycle signal is not yet proof of worker exit: "
                        "The XPC connection invalidated before interruption proof."),
              1);

    // A matching reply during the grace is dropped.
    connection.answerLast(
        encodeWireRecord(sessionReply(connection, connection.calls.back().request, DiarizationWorkerState::aborted)));
    platform::async::test::drainEvents();
    EXPECT_FALSE(abort.done());

    service.advance(0.49);
    EXPECT_FALSE(abort.done());
    service.advance(0.01);
    const auto error = errorOf(abort.error());
    ASSERT_EQ(error.kind(), Kind::recoveryRequired);
    const auto& failure = *error.recoveryFailure();
    EXPECT_EQ(failure.reason, Reason::connectionInvalidated);
    EXPECT_EQ(failure.connectionID, record.id);
    EXPECT_EQ(failure.workerGenerationID, record.workerGenerationID);
    EXPECT_EQ(failure.operation, Operation::abort);
    EXPECT_EQ(failure.session, session);
    EXPECT_EQ(state.lifecycle, Lifecycle::failed(Lifecycle::Case::quarantined, failure));
    EXPECT_FALSE(state.unprovenTerminationGraceByConnectionID.contains(record.id));
    EXPECT_EQ(state.quarantinedConnections.size(), 1u);
    EXPECT_GE(connection.invalidations, 1);
    EXPECT_EQ(log.count("Diarization recovery required reason=connectionInvalidated"), 1);
}

TEST(DiarizationWorkerChannel, AnInterruptionWithinTheGraceWinsOverTheGraceTimer) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    auto abort = sendAbort(service, record, someSession());
    auto& connection = service.last();
    connection.invalidated();
    platform::async::test::drainEvents();
    connection.interrupt();
    platform::async::test::drainEvents();
    EXPECT_EQ(errorOf(abort.error()), ClientError::workerExited(record.workerGenerationID));
    EXPECT_TRUE(state.unprovenTerminationGraceByConnectionID.empty());

    service.advance(1);
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::idle) << "the grace timer found nothing to do";
}

TEST(DiarizationWorkerChannel, CallbacksOfOneConnectionAreHandledInTheOrderTheyCame) {
    // A reply followed by an invalidation: the reply is taken.
    {
        FakeService service;
        const Record record = connect(service);
        auto abort = sendAbort(service, record, someSession());
        auto& connection = service.last();
        connection.answerLast(encodeWireRecord(
            sessionReply(connection, connection.calls.back().request, DiarizationWorkerState::aborted)));
        connection.invalidated();
        EXPECT_EQ(abort.get().state, DiarizationWorkerState::aborted);
    }
    // The invalidation first: the reply falls into the grace and is dropped.
    {
        FakeService service;
        const Record record = connect(service);
        auto abort = sendAbort(service, record, someSession());
        auto& connection = service.last();
        connection.invalidated();
        connection.answerLast(encodeWireRecord(
            sessionReply(connection, connection.calls.back().request, DiarizationWorkerState::aborted)));
        platform::async::test::drainEvents();
        EXPECT_FALSE(abort.done());
        service.advance(0.5);
        EXPECT_EQ(errorOf(abort.error()).kind(), Kind::recoveryRequired);
    }
}

TEST(DiarizationWorkerChannel, AProxyErrorOpensTheGraceAndAMissingProxyToo) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    auto abort = sendAbort(service, record, someSession());
    service.last().calls.back().proxyError("Couldn't communicate with a helper application.");
    platform::async::test::drainEvents();
    EXPECT_TRUE(state.unprovenTerminationGraceByConnectionID.contains(record.id));
    service.advance(0.5);
    EXPECT_EQ(errorOf(abort.error()).recoveryFailure()->reason, Reason::proxyError);

    // A proxy error of a connection no longer tracked changes nothing.
    FakeService other;
    const Record otherRecord = connect(other);
    other.last().interrupt();
    platform::async::test::drainEvents();
    other.state().invalidateQuarantinedConnections();
    other.state().takeUnreportedConfirmation();
    other.last().invalidated();
    platform::async::test::drainEvents();
    EXPECT_FALSE(other.state().unprovenTerminationGraceByConnectionID.contains(otherRecord.id));

    // No proxy at all: the request waits for the grace and then fails.
    FakeService refusing;
    const Record refusingRecord = connect(refusing);
    refusing.last().refuseProxy = true;
    auto refused = sendAbort(refusing, refusingRecord, someSession());
    EXPECT_TRUE(refusing.state().unprovenTerminationGraceByConnectionID.contains(refusingRecord.id));
    refusing.advance(0.5);
    EXPECT_EQ(errorOf(refused.error()).recoveryFailure()->reason, Reason::proxyError);
}

TEST(DiarizationWorkerChannel, ARequestWithoutAReplyTimesOutAndTheLateReplyIsDropped) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    auto abort = sendAbort(service, record, someSession());
    service.advance(194.9);
    EXPECT_FALSE(abort.done());
    service.advance(0.1);
    const auto error = errorOf(abort.error());
    ASSERT_EQ(error.kind(), Kind::recoveryRequired);
    EXPECT_EQ(error.recoveryFailure()->reason, Reason::requestTimeout);
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::quarantined);

    auto& connection = service.last();
    connection.answerLast(
        encodeWireRecord(sessionReply(connection, connection.calls.back().request, DiarizationWorkerState::aborted)));
    platform::async::test::drainEvents();
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::quarantined);
}

TEST(DiarizationWorkerChannel, AHandshakeWithoutAReplyLeavesTheClientQuarantined) {
    FakeService service(nullptr);
    Running<Record> start(service.client->connectedRecord(15));
    service.advance(15);
    const auto error = errorOf(start.error());
    ASSERT_EQ(error.kind(), Kind::recoveryRequired);
    EXPECT_EQ(error.recoveryFailure()->reason, Reason::requestTimeout);
    EXPECT_EQ(error.recoveryFailure()->operation, Operation::handshake);
    auto& state = service.state();
    ASSERT_EQ(state.quarantinedConnections.size(), 1u);
    EXPECT_EQ(state.quarantinedConnections[0].second.generationID, std::nullopt);
    Running<Record> refused(service.client->connectedRecord(15));
    EXPECT_EQ(errorOf(refused.error()).kind(), Kind::recoveryRequired);
    EXPECT_EQ(service.connections.size(), 1u);
}

TEST(DiarizationWorkerChannel, CancellingTheCallerQuarantinesTheConnection) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();

    // Cancelled before: nothing is registered or sent.
    CancellationSource early;
    early.cancel();
    auto before = sendAbort(service, record, someSession(), early.token());
    EXPECT_THROW(before.get(), CancellationError);
    EXPECT_EQ(service.last().calls.size(), 1u) << "only the handshake";
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::ready);

    CancellationSource during;
    auto abort = sendAbort(service, record, someSession(), during.token());
    during.cancel();
    platform::async::test::drainEvents();
    EXPECT_THROW(abort.get(), CancellationError);
    ASSERT_TRUE(state.lifecycle.recoveryFailure());
    EXPECT_EQ(state.lifecycle.recoveryFailure()->reason, Reason::callerCancelled);
    EXPECT_FALSE(state.pendingRequest);

    // Cancelling after the answer does nothing.
    FakeService answered([](FakeConnection& c, const Call& call) -> std::optional<Bytes> {
        if (call.selector == kHandshake) return answerHandshakes(c, call);
        return encodeWireRecord(sessionReply(c, call.request, DiarizationWorkerState::aborted));
    });
    const Record answeredRecord = connect(answered);
    CancellationSource late;
    auto done = sendAbort(answered, answeredRecord, someSession(), late.token());
    EXPECT_EQ(done.get().state, DiarizationWorkerState::aborted);
    late.cancel();
    platform::async::test::drainEvents();
    EXPECT_EQ(answered.state().lifecycle.state, Lifecycle::Case::ready);
}

TEST(DiarizationWorkerChannel, ACancelledBeginLeavesItsConnectionInRecovery) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    const auto session = someSession();
    CancellationSource source;
    state.requireRecoveryAfterCancelledBegin(session, source.token());
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::ready) << "not cancelled";
    source.cancel();
    state.activeSession = State::LocalSession{someSession(), 0, 0, 0};
    state.requireRecoveryAfterCancelledBegin(session, source.token());
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::ready) << "another session is active";
    state.activeSession.reset();
    state.requireRecoveryAfterCancelledBegin(session, source.token());
    ASSERT_TRUE(state.lifecycle.recoveryFailure());
    EXPECT_EQ(state.lifecycle.recoveryFailure()->reason, Reason::callerCancelled);
    EXPECT_EQ(state.lifecycle.recoveryFailure()->connectionID, record.id);
}

TEST(DiarizationWorkerChannel, ARequestIsRefusedWhileAnotherIsInFlight) {
    FakeService service;
    const Record record = connect(service);
    auto first = sendAbort(service, record, someSession());
    auto second = sendAbort(service, record, someSession());
    EXPECT_EQ(errorOf(second.error()), ClientError::invalidConfiguration("Worker requests must be serialized."));
    EXPECT_FALSE(first.done());
    // The first one still ends, with its connection.
    service.connections.back()->interrupt();
    first.error();
}

TEST(DiarizationWorkerChannel, CallbacksOfAReleasedClientAreDropped) {
    std::shared_ptr<FakeConnection> connection;
    std::weak_ptr<State> released;
    {
        FakeService service;
        connect(service);
        connection = service.connections.back();
        released = service.client->state();
    }
    platform::async::test::drainEvents();
    ASSERT_TRUE(released.expired());
    connection->interrupt();
    connection->invalidated();
    connection->calls[0].reply(encodeWireRecord(handshakeReply(*connection, connection->calls[0].request)));
    connection->calls[0].proxyError("late");
    platform::async::test::drainEvents();  // nothing to crash on, nothing to tell
    SUCCEED();
}

TEST(DiarizationWorkerQuarantine, TheFirstFailureWinsAndOnlyAnIntegrityFailureBlocks) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    const auto first = state.requireRecovery(record.id, Reason::requestTimeout);
    EXPECT_EQ(first.connectionID, record.id);
    EXPECT_EQ(first.workerGenerationID, record.workerGenerationID);
    EXPECT_EQ(first.operation, Operation::none);
    EXPECT_EQ(service.last().invalidations, 1);

    // A second failure on the connection keeps the first and invalidates again.
    const auto second = state.requireRecovery(record.id, Reason::abortFailed, Operation::abort);
    EXPECT_EQ(second, first);
    EXPECT_EQ(state.lifecycle, Lifecycle::failed(Lifecycle::Case::quarantined, first));
    EXPECT_EQ(state.quarantinedConnections.size(), 1u);
    EXPECT_EQ(state.quarantinedConnections[0].second.operation, Operation::none);
    EXPECT_EQ(service.last().invalidations, 2);

    // An integrity failure blocks, with the failure already recorded; any
    // other reason moves a blocked client back to quarantined.
    state.lifecycle = Lifecycle::failed(Lifecycle::Case::recovering, first);
    EXPECT_EQ(state.requireRecovery(record.id, Reason::protocolIntegrityFailure), first);
    EXPECT_EQ(state.lifecycle, Lifecycle::failed(Lifecycle::Case::blocked, first));
    EXPECT_EQ(state.requireRecovery(record.id, Reason::retirementBusy), first);
    EXPECT_EQ(state.lifecycle, Lifecycle::failed(Lifecycle::Case::quarantined, first));
}

TEST(DiarizationWorkerQuarantine, AFailureOfAnotherConnectionLeavesThePendingRequestWaiting) {
    FakeService service;
    const Record record = connect(service);
    auto& state = service.state();
    const auto session = someSession();
    state.activeSession = State::LocalSession{session, 0, 0, 0};
    auto abort = sendAbort(service, record, session);
    const UUID other = UUID::random();
    const auto failure = state.requireRecovery(other, Reason::callerCancelled);
    EXPECT_EQ(failure.operation, Operation::abort) << "taken from the pending request";
    EXPECT_EQ(failure.session, session);
    EXPECT_EQ(failure.workerGenerationID, std::nullopt);
    EXPECT_FALSE(state.activeSession);
    EXPECT_TRUE(state.quarantinedConnections.empty()) << "no transport is known for that connection";
    platform::async::test::drainEvents();
    EXPECT_FALSE(abort.done());
    EXPECT_TRUE(state.pendingRequest);
    state.requireRecovery(record.id, Reason::requestTimeout);
    EXPECT_EQ(errorOf(abort.error()), ClientError::recoveryRequired(failure));
}

// ------------------------------------------------------- request exchange

Script sessionScript(std::function<void(DiarizationWorkerSessionReply&, const Call&)> shape) {
    return [shape](FakeConnection& c, const Call& call) -> std::optional<Bytes> {
        if (call.selector == kHandshake) return answerHandshakes(c, call);
        if (call.selector == "retire:") return std::nullopt;  // no reply comes
        auto reply = sessionReply(c, call.request, DiarizationWorkerState::aborted);
        shape(reply, call);
        return encodeWireRecord(reply);
    };
}

TEST(DiarizationWorkerExchange, AValidReplyIsReturnedAndItsResourceUsageRecorded) {
    FakeService service(sessionScript([](DiarizationWorkerSessionReply& r, const Call&) {
        r.resourceUsage = VelnorModelWorkerResourceUsage{};
    }));
    const Record record = connect(service);
    const auto session = someSession();
    auto abort = sendAbort(service, record, session);
    const auto reply = abort.get();
    EXPECT_EQ(reply.session, session);
    EXPECT_EQ(service.telemetry->workerEvents.size(), 1u);
}

TEST(DiarizationWorkerExchange, RepliesThatFailTheChecksAreProtocolViolations) {
    const std::tuple<const char*, std::function<void(DiarizationWorkerSessionReply&)>, std::string> cases[] = {
        {"other generation", [](auto& r) { r.workerGenerationID = UUID::random(); },
         "The session reply fencing identities did not match the request."},
        {"other process", [](auto& r) { r.processIdentifier = 1; },
         "The session reply fencing identities did not match the request."},
        {"other attempt", [](auto& r) { r.session->attemptID = UUID::random(); },
         "The session reply attempt identity did not match its outcome."},
        {"bad telemetry", [](auto& r) { r.telemetry.sessionWorkerSeconds = -1; },
         "The worker telemetry was malformed."},
    };
    for (const auto& [name, spoil, detail] : cases) {
        SCOPED_TRACE(name);
        FakeService service(sessionScript([spoil = spoil](auto& r, const Call&) { spoil(r); }));
        const Record record = connect(service);
        auto abort = sendAbort(service, record, someSession());
        EXPECT_EQ(errorOf(abort.error()), ClientError::protocolViolation(detail));
    }
    FakeService garbage([](FakeConnection& c, const Call& call) -> std::optional<Bytes> {
        if (call.selector == kHandshake) return answerHandshakes(c, call);
        return Bytes{};
    });
    const Record record = connect(garbage);
    auto abort = sendAbort(garbage, record, someSession());
    EXPECT_EQ(errorOf(abort.error()), ClientError::protocolViolation("The worker returned an undecodable response."));
}

TEST(DiarizationWorkerExchange, AWorkerFailureCarriesTheGenerationsTelemetry) {
    const DiarizationWorkerFailure failure{DiarizationWorkerFailureCode::pcmDigestMismatch,
                                           DiarizationWorkerFailurePhase::audioValidation,
                                           DiarizationWorkerRetryDisposition::resetAndReplay, "mismatch"};
    FakeService service(sessionScript([&](DiarizationWorkerSessionReply& r, const Call&) {
        r.failure = failure;
        r.state = DiarizationWorkerState::failed;
        r.telemetry.sessionWorkerSeconds = 2.5;
    }));
    const Record record = connect(service);
    auto abort = sendAbort(service, record, someSession());
    DiarizationWorkerTelemetry telemetry;
    telemetry.sessionWorkerSeconds = 2.5;
    EXPECT_EQ(errorOf(abort.error()),
              ClientError::workerFailure(failure, DiarizationWorkerClientTelemetry{record.workerGenerationID,
                                                                                  record.processIdentifier, telemetry}));
    EXPECT_EQ(service.state().lifecycle.state, Lifecycle::Case::ready) << "the generation stays usable";
}

TEST(DiarizationWorkerExchange, AFailureThatAsksForAWorkerRestartRetiresTheGenerationFirst) {
    FakeService service(sessionScript([](DiarizationWorkerSessionReply& r, const Call&) {
        r.failure = DiarizationWorkerFailure{DiarizationWorkerFailureCode::workerGenerationMismatch,
                                             DiarizationWorkerFailurePhase::workerLifecycle,
                                             DiarizationWorkerRetryDisposition::retryAfterConfirmedWorkerRestart,
                                             "restart"};
    }));
    const Record record = connect(service);
    auto abort = sendAbort(service, record, someSession());
    EXPECT_FALSE(abort.done()) << "the generation is retired before the failure is reported";
    EXPECT_EQ(service.last().calls.back().selector, "retire:");
    EXPECT_EQ(service.state().lifecycle, Lifecycle::with(Lifecycle::Case::retiring, record.id));

    // No interruption and no proof within ten seconds: quarantined.
    service.advance(10.1);
    const auto error = errorOf(abort.error());
    ASSERT_EQ(error.kind(), Kind::recoveryRequired);
    EXPECT_EQ(error.recoveryFailure()->reason, Reason::retirementTimeout);
    EXPECT_EQ(service.state().lifecycle.state, Lifecycle::Case::quarantined);
    EXPECT_EQ(service.last().invalidations, 1);
}

TEST(DiarizationWorkerExchange, AnAppendCarriesItsSamplesAsTheSecondBuffer) {
    FakeService service(sessionScript([](DiarizationWorkerSessionReply& r, const Call&) {
        r.state = DiarizationWorkerState::acceptingAudio;
    }));
    const Record record = connect(service);
    auto self = service.client->state();
    const auto session = someSession();
    const std::vector<float> samples{0.25f, -0.5f, 1.0f};
    auto append = makeDiarizationAppend(
        DiarizationWorkerRequestEnvelope::make(self->clientInstanceID, record.connectionBindingID,
                                               record.workerGenerationID),
        session, 0, 0, samples);
    ASSERT_TRUE(append);
    Running<DiarizationWorkerSessionReply> sent(State::sendSessionRequest(
        self, append->request, Operation::append, session, std::nullopt, record,
        State::invokeFor(Operation::append, append->pcm), {}));
    EXPECT_EQ(sent.get().state, DiarizationWorkerState::acceptingAudio);
    const auto& call = service.last().calls.back();
    EXPECT_EQ(call.selector, "appendPCM:pcmFloat32LittleEndian:withReply:");
    ASSERT_TRUE(call.pcm);
    EXPECT_EQ(*call.pcm, littleEndianFloat32Bytes(samples));
    EXPECT_EQ(platform::crypto::sha256Hex(*call.pcm),
              decodeWireRecord<DiarizationWorkerAppendPCMRequest>(call.request).pcmDigestSHA256);
}

// -------------------------------------------------------- confidence pages

// A finalised attempt of the given length whose scores are known.
struct Finalised {
    uint64_t samples;
    uint64_t frames = *centeredFrameCount(samples);
    double offset = 1.5;
    std::vector<uint8_t> scores;  // all pages' bytes

    explicit Finalised(uint64_t samples) : samples(samples) {
        std::vector<float> values(frames * kDiarizationLaneCount);
        for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 97) / 96.0f;
        scores = littleEndianFloat32Bytes(values);
    }
    DiarizationWorkerCoverage coverage() const { return {samples, 3, frames, frames, 0, 0.01}; }
    DiarizationWorkerConfidenceDescriptor descriptor() const {
        return {DiarizationWorkerModelIdentity::pinned(), diarizationLaneIdentifiers(), 0.01, offset, frames,
                platform::crypto::sha256Hex(scores)};
    }
    DiarizationWorkerConfidencePage page(uint64_t start, uint32_t count) const {
        const size_t rowBytes = kDiarizationLaneCount * 4;
        return {start, count,
                std::vector<uint8_t>(scores.begin() + start * rowBytes, scores.begin() + (start + count) * rowBytes)};
    }
};

// Answers page requests with the attempt's pages, spoilt by `spoil`.
Script pageScript(std::shared_ptr<Finalised> attempt,
                  std::function<void(DiarizationWorkerSessionReply&, const DiarizationWorkerConfidencePageRequest&)>
                      spoil = nullptr) {
    return [attempt, spoil](FakeConnection& c, const Call& call) -> std::optional<Bytes> {
        if (call.selector == kHandshake) return answerHandshakes(c, call);
        const auto request = decodeWireRecord<DiarizationWorkerConfidencePageRequest>(call.request);
        auto reply = sessionReply(c, call.request, DiarizationWorkerState::finalized);
        reply.coverage = attempt->coverage();
        reply.confidencePage = attempt->page(request.frameStart, request.frameCount);
        if (spoil) spoil(reply, request);
        return encodeWireRecord(reply);
    };
}

struct PagingRun {
    std::shared_ptr<Finalised> attempt;
    FakeService service;
    Record record;
    DiarizationWorkerSessionIdentity session = someSession();

    PagingRun(uint64_t samples, std::function<void(DiarizationWorkerSessionReply&,
                                                   const DiarizationWorkerConfidencePageRequest&)> spoil = nullptr)
        : attempt(std::make_shared<Finalised>(samples)), service(pageScript(attempt, std::move(spoil))) {
        record = connect(service);
    }
    DiarizationWorkerSessionReply finalizeReply() const {
        DiarizationWorkerSessionReply reply;
        reply.state = DiarizationWorkerState::finalized;
        reply.coverage = attempt->coverage();
        reply.confidenceDescriptor = attempt->descriptor();
        return reply;
    }
    Running<DiarizationWorkerResult> read(DiarizationWorkerSessionReply reply, CancellationToken token = {}) {
        return Running<DiarizationWorkerResult>(State::readConfidenceTimeline(
            service.client->state(), record, session, std::move(reply), attempt->samples, attempt->offset, token));
    }
    std::vector<DiarizationWorkerConfidencePageRequest> pageRequests() {
        std::vector<DiarizationWorkerConfidencePageRequest> requests;
        for (const auto& call : service.last().calls)
            if (call.selector == "readConfidencePage:withReply:")
                requests.push_back(decodeWireRecord<DiarizationWorkerConfidencePageRequest>(call.request));
        return requests;
    }
};

constexpr const char* kIntegrity = "The native confidence timeline was incomplete or failed integrity validation.";
constexpr const char* kInvalidPage = "The worker returned an invalid confidence page.";

TEST(DiarizationConfidencePages, PagesAreReadInOrderAndProvenAgainstTheDigest) {
    PagingRun run(uint64_t{32768} * 160);  // 32,769 frames: a full page and one frame
    auto read = run.read(run.finalizeReply());
    const auto result = read.get();
    const auto requests = run.pageRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].frameStart, 0u);
    EXPECT_EQ(requests[0].frameCount, 32768u);
    EXPECT_EQ(requests[1].frameStart, 32768u);
    EXPECT_EQ(requests[1].frameCount, 1u);
    EXPECT_EQ(requests[0].session, run.session);
    EXPECT_NE(requests[0].envelope.requestID, requests[1].envelope.requestID);
    EXPECT_EQ(result.speakerConfidenceTimeline.frameCount, run.attempt->frames);
    EXPECT_EQ(littleEndianFloat32Bytes(result.speakerConfidenceTimeline.scores), run.attempt->scores);
    EXPECT_EQ(result.speakerConfidenceTimeline.timelineOffsetSeconds, 1.5);
    EXPECT_EQ(result.coverage, run.attempt->coverage());
}

TEST(DiarizationConfidencePages, AWrongDigestAMissingPageOrPagesOutOfOrderFailTheTimeline) {
    using Reply = DiarizationWorkerSessionReply;
    using Request = DiarizationWorkerConfidencePageRequest;
    struct Case {
        const char* name;
        uint64_t samples;
        std::function<void(Reply&, const Request&)> spoil;
        bool spoilDigest;
        std::string detail;
    };
    const Case cases[] = {
        {"wrong digest", 80000, nullptr, true, kIntegrity},
        {"a page one frame short", 80000,
         [](Reply& r, const Request&) { r.confidencePage->littleEndianScores.resize(500 * 8 * 4); }, false,
         kIntegrity},
        {"the page missing from its reply", 80000, [](Reply& r, const Request&) { r.confidencePage.reset(); }, false,
         kInvalidPage},
        {"the second page missing, the first answered twice", uint64_t{32768} * 160,
         [](Reply& r, const Request& q) {
             if (q.frameStart != 0) r.confidencePage->frameStart = 0;
         },
         false, kInvalidPage},
        {"a page out of order", 80000, [](Reply& r, const Request&) { r.confidencePage->frameStart = 1; }, false,
         kInvalidPage},
        {"a score above one", 80000,
         [](Reply& r, const Request&) {
             const float above = 1.0000001f;
             auto bytes = littleEndianFloat32Bytes(std::vector<float>{above});
             std::copy(bytes.begin(), bytes.end(), r.confidencePage->littleEndianScores.begin());
         },
         false, kIntegrity},
        {"another coverage", 80000, [](Reply& r, const Request&) { r.coverage->tentativeOutputFrameCount = 1; },
         false, kInvalidPage},
        {"another state", 80000, [](Reply& r, const Request&) { r.state = DiarizationWorkerState::acceptingAudio; },
         false, kInvalidPage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PagingRun run(c.samples, c.spoil);
        auto reply = run.finalizeReply();
        if (c.spoilDigest) reply.confidenceDescriptor->scoresSHA256 = std::string(64, 'a');
        auto read = run.read(reply);
        EXPECT_EQ(errorOf(read.error()), ClientError::invalidOutput(c.detail));
    }
}

TEST(DiarizationConfidencePages, TheDescriptorMustBeCompleteAndMatchTheAttempt) {
    PagingRun run(80000);
    auto withoutDescriptor = run.finalizeReply();
    withoutDescriptor.confidenceDescriptor.reset();
    EXPECT_EQ(errorOf(run.read(withoutDescriptor).error()),
              ClientError::invalidOutput("Finalize did not return a complete native confidence descriptor."));
    auto withoutCoverage = run.finalizeReply();
    withoutCoverage.coverage.reset();
    EXPECT_EQ(errorOf(run.read(withoutCoverage).error()),
              ClientError::invalidOutput("Finalize did not return a complete native confidence descriptor."));
    auto otherOffset = run.finalizeReply();
    otherOffset.confidenceDescriptor->timelineOffsetSeconds = 1.25;
    EXPECT_EQ(errorOf(run.read(otherOffset).error()), ClientError::invalidOutput(kIntegrity));
    auto uppercase = run.finalizeReply();
    for (auto& ch : uppercase.confidenceDescriptor->scoresSHA256) ch = char(std::toupper(ch));
    EXPECT_EQ(errorOf(run.read(uppercase).error()), ClientError::invalidOutput(kIntegrity))
        << "an upper-case digest passes the descriptor and fails at the end";
    EXPECT_EQ(run.pageRequests().size(), 1u);
}

TEST(DiarizationConfidencePages, ACancelledCallerStopsBetweenPages) {
    CancellationSource source;
    auto cancelAfterFirst = [&source](DiarizationWorkerSessionReply&, const DiarizationWorkerConfidencePageRequest&) {
        source.cancel();
    };
    PagingRun run(uint64_t{32768} * 160, cancelAfterFirst);
    auto read = run.read(run.finalizeReply(), source.token());
    EXPECT_THROW(read.get(), CancellationError);
    EXPECT_EQ(run.pageRequests().size(), 1u);
}

}  // namespace
}  // namespace velnor::diarizationtest
