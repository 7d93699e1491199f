// Retirement and recovery of worker generations against the scripted worker
// on virtual time: a generation is released only with proof of its exit (a
// reaped exit report or a new handshake), a worker that stops answering is
// quarantined after the grace and recovered within the budget, and
// recoverWorker classifies what a session operation threw.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/speech/diarization/fake_diarization_worker.h"
#include "tests/speech/diarization/running.h"
#include "tests/speech/support/log_capture.h"

namespace velnor::diarizationtest {
namespace {

using ClientError = DiarizationWorkerClientError;
using Kind = ClientError::Kind;
using State = DiarizationWorkerClient::State;
using Lifecycle = State::Lifecycle;
using Reason = DiarizationWorkerRecoveryReason;
using Operation = DiarizationRecoveryOperation;
using Outcome = SessionDiarizationWorkerRetirementOutcome;
using Result = DiarizationWorkerRecoveryResult;
using platform::async::CancellationError;
using platform::async::CancellationSource;

using RecoveryLog = speechtest::LogCapture;

SessionDiarizationWorkerRetirementRequest retirementOf(const SessionRun& run) {
    return {run.begin.sessionID, run.begin.attemptID, run.begin.controllerGenerationID};
}

Outcome retire(SessionRun& run) {
    return Running<Outcome>(run.service.client->retireWorker(retirementOf(run))).get();
}

// A session finalised on the first connection.
void finalisedSession(SessionRun& run) {
    run.start();
    run.append(ramp(16'000, 0));
    run.finalize();
}

// ------------------------------------------------------------- retirement

TEST(DiarizationRetirement, TheFinalisedSessionsGenerationIsRetiredWithItsReapedReport) {
    RecoveryLog log;
    SessionRun run;
    finalisedSession(run);
    auto& connection = *run.service.connections.front();

    EXPECT_EQ(retire(run), Outcome::retired);
    EXPECT_EQ(run.callsOf("retireWithConfirmation:withReply:"), 1u);
    auto& state = run.state();
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::idle);
    EXPECT_TRUE(state.quarantinedConnections.empty()) << "the reaped report proved the exit";
    EXPECT_FALSE(state.connectionRecord);
    EXPECT_FALSE(state.retirementTask);
    EXPECT_GE(connection.invalidations, 1);
    EXPECT_EQ(run.service.connections.size(), 1u) << "no new generation was needed as proof";
    EXPECT_EQ(state.lastRetiredSession, run.identity());
    EXPECT_EQ(log.count("Retired idle Nemotron generation=" + connection.generation.uuidString() + " pid=4242"), 1);

    EXPECT_EQ(retire(run), Outcome::alreadyExited);
    EXPECT_EQ(run.callsOf("retireWithConfirmation:withReply:"), 1u);

    // Another session's retirement is superseded; the next begin opens a new generation.
    SessionRun other;
    EXPECT_EQ(Running<Outcome>(run.service.client->retireWorker(retirementOf(other))).get(), Outcome::superseded);
    run.begin.attemptID = UUID::random();
    run.accepted = run.sequence = 0;
    run.start();
    EXPECT_EQ(run.service.connections.size(), 2u);
}

TEST(DiarizationRetirement, WithoutAConfirmedReplyTheExitIsProvenByTheReportFileOrANewHandshake) {
    for (bool reportOnDisk : {true, false}) {
        SCOPED_TRACE(reportOnDisk ? "exit report file" : "new handshake");
        SessionRun run;
        run.worker->supportsConfirmedRetirement = false;
        run.worker->interruptOnRetire = true;
        finalisedSession(run);
        const UUID generation = run.service.last().generation;
        if (reportOnDisk) run.service.exitReport = reapedExitReport(generation);

        EXPECT_EQ(retire(run), Outcome::retired);
        EXPECT_EQ(run.callsOf("retire:"), 1u);
        auto& state = run.state();
        EXPECT_TRUE(state.quarantinedConnections.empty());
        EXPECT_EQ(run.service.connections.size(), reportOnDisk ? 1u : 2u);
        if (!reportOnDisk) {
            ASSERT_TRUE(state.connectionRecord) << "the proving generation is kept for the next session";
            EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::ready);
        }
    }
}

TEST(DiarizationRetirement, ARetirementReplyThatProvesNothingBlocksTheClient) {
    struct Case {
        const char* name;
        std::function<void(VelnorModelWorkerExitReport&)> spoil;
    };
    const Case cases[] = {
        {"not reaped", [](VelnorModelWorkerExitReport& r) { r.reapConfirmed = false; }},
        {"never started", [](VelnorModelWorkerExitReport& r) { r.terminationKind = VelnorModelWorkerTerminationKind::notStarted; }},
        {"another generation", [](VelnorModelWorkerExitReport& r) { r.workerGenerationID = UUID::random(); }},
        {"another kind", [](VelnorModelWorkerExitReport& r) { r.workerKind = VelnorModelWorkerKind::parakeet; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        finalisedSession(run);
        run.worker->spoilRetirementReport = c.spoil;
        Running<Outcome> retiring(run.service.client->retireWorker(retirementOf(run)));
        const auto error = clientErrorOf(retiring.error());
        ASSERT_EQ(error.kind(), Kind::recoveryRequired);
        EXPECT_EQ(error.recoveryFailure()->reason, Reason::protocolIntegrityFailure);
        EXPECT_EQ(error.recoveryFailure()->operation, Operation::retirement);
        EXPECT_EQ(run.state().lifecycle.state, Lifecycle::Case::blocked);
        EXPECT_FALSE(run.state().retirementTask) << "a failed retirement leaves no task behind";
    }
}

TEST(DiarizationRetirement, NoRetirementReplyWithinTenSecondsRequiresRecovery) {
    SessionRun run;
    finalisedSession(run);
    run.worker->confirmRetirement = false;
    Running<Outcome> retiring(run.service.client->retireWorker(retirementOf(run)));
    run.service.advance(9.9);
    EXPECT_FALSE(retiring.done());
    EXPECT_EQ(run.state().lifecycle.state, Lifecycle::Case::retiring);
    run.service.advance(0.2);
    const auto error = clientErrorOf(retiring.error());
    ASSERT_EQ(error.kind(), Kind::recoveryRequired);
    EXPECT_EQ(error.recoveryFailure()->reason, Reason::retirementTimeout);
    EXPECT_EQ(error.recoveryFailure()->session, run.identity());
    EXPECT_EQ(run.state().lifecycle.state, Lifecycle::Case::quarantined);
}

TEST(DiarizationRetirement, ABusyWorkerDefersTheRetirementAndIsQuarantined) {
    SessionRun run;
    finalisedSession(run);
    auto& state = run.state();
    state.unprovenTerminationGraceByConnectionID[UUID::random()] = UUID::random();
    EXPECT_EQ(retire(run), Outcome::deferredBusy);
    EXPECT_EQ(run.callsOf("retireWithConfirmation:withReply:"), 0u);
    ASSERT_EQ(state.lifecycle.state, Lifecycle::Case::quarantined);
    EXPECT_EQ(state.lifecycle.failure->reason, Reason::retirementBusy);
}

TEST(DiarizationRetirement, AWorkerFailureAskingForARestartRetiresTheGenerationFirst) {
    SessionRun run;
    run.start();
    run.worker->spoil = [](DiarizationWorkerSessionReply& r, const Call& call) {
        if (call.selector != "appendPCM:pcmFloat32LittleEndian:withReply:") return;
        r.state = DiarizationWorkerState::failed;
        r.coverage.reset();
        r.failure = DiarizationWorkerFailure{DiarizationWorkerFailureCode::memoryLimitExceeded,
                                             DiarizationWorkerFailurePhase::resourceSafeguard,
                                             DiarizationWorkerRetryDisposition::retryAfterConfirmedWorkerRestart,
                                             "memory"};
    };
    const UUID generation = run.service.last().generation;
    Running<DiarizationWorkerCoverage> append(run.service.client->append(run.appendRequest(ramp(100, 0))));
    EXPECT_EQ(clientErrorOf(append.error()),
              ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::memory, generation));
    EXPECT_EQ(run.callsOf("retireWithConfirmation:withReply:"), 1u);
    EXPECT_TRUE(run.state().quarantinedConnections.empty());
    EXPECT_FALSE(run.state().lifecycle.isFailureState());
}

TEST(DiarizationRetirement, ACancelledFirstCallerLeavesTheTaskRunningAndTheNextCallerJoinsIt) {
    SessionRun run;
    finalisedSession(run);
    run.worker->confirmRetirement = false;  // the reply is sent by the test
    CancellationSource source;
    Running<Outcome> first(run.service.client->retireWorker(retirementOf(run), source.token()));
    source.cancel();
    platform::async::test::drainEvents();
    EXPECT_THROW(first.get(), CancellationError);
    ASSERT_TRUE(run.state().retirementTask) << "the retirement goes on without its first caller";

    Running<Outcome> second(run.service.client->retireWorker(retirementOf(run)));
    EXPECT_FALSE(second.done());
    auto& connection = run.service.last();
    connection.answerLast(encodeWireRecord(DiarizationWorkerRetirementReply{
        decodeWireRecord<DiarizationWorkerRetirementRequest>(connection.calls.back().request),
        reapedExitReport(connection.generation)}));
    EXPECT_EQ(second.get(), Outcome::retired);
    EXPECT_EQ(run.callsOf("retireWithConfirmation:withReply:"), 1u) << "no second request";
}

TEST(DiarizationRetirement, ABeginWaitsForARunningRetirementAndSharesItsFailure) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the retirement fails" : "the retirement succeeds");
        SessionRun run;
        finalisedSession(run);
        run.worker->confirmRetirement = false;
        // The retirement's own caller gives up; the retirement task runs on
        // without holding the gate.
        CancellationSource source;
        Running<Outcome> retiring(run.service.client->retireWorker(retirementOf(run), source.token()));
        source.cancel();
        platform::async::test::drainEvents();
        EXPECT_THROW(retiring.get(), CancellationError);
        ASSERT_TRUE(run.state().retirementTask);
        SessionRun next;
        next.begin.sessionID = UUID::random();
        Running<DiarizationWorkerCoverage> begin(run.service.client->beginSession(next.begin));
        EXPECT_FALSE(begin.done());
        EXPECT_EQ(run.callsOf("beginSession:withReply:"), 1u) << "only the first session's begin";
        auto& connection = run.service.last();
        if (fails) {
            run.service.advance(10.1);
            const auto error = clientErrorOf(begin.error());
            ASSERT_EQ(error.kind(), Kind::recoveryRequired);
            EXPECT_EQ(error.recoveryFailure()->reason, Reason::retirementTimeout);
            EXPECT_FALSE(run.state().operationOwner) << "the gate is free afterwards";
            continue;
        }
        connection.answerLast(encodeWireRecord(DiarizationWorkerRetirementReply{
            decodeWireRecord<DiarizationWorkerRetirementRequest>(connection.calls.back().request),
            reapedExitReport(connection.generation)}));
        EXPECT_EQ(begin.get(), coverageOf(0, 0));
        EXPECT_EQ(run.service.connections.size(), 2u) << "the begin went to a new generation";
    }
}

TEST(DiarizationRetirement, ABeginCancelledAfterItsRequestWasSentLeavesTheConnectionInRecovery) {
    SessionRun run;
    run.worker->silent = true;
    CancellationSource source;
    Running<DiarizationWorkerCoverage> begin(run.service.client->beginSession(run.begin, source.token()));
    EXPECT_EQ(run.callsOf("beginSession:withReply:"), 1u);
    source.cancel();
    platform::async::test::drainEvents();
    EXPECT_THROW(begin.get(), CancellationError);
    ASSERT_TRUE(run.state().lifecycle.recoveryFailure());
    EXPECT_EQ(run.state().lifecycle.recoveryFailure()->reason, Reason::callerCancelled);
    EXPECT_FALSE(run.state().operationOwner);
}

TEST(DiarizationRetirement, WithTwoQuarantinedConnectionsOnlyANewHandshakeProvesTheExit) {
    SessionRun run;
    run.start();
    auto& state = run.state();
    auto self = run.service.client->state();
    // The current connection and an older one wait for proof; a reaped
    // report of one of them is on disk and is not enough for both.
    auto older = std::make_shared<FakeConnection>(DiarizationWorkerConnectionCallbacks{}, nullptr);
    const auto record = *state.connectionRecord;
    state.quarantinedConnections.emplace_back(UUID::random(), State::QuarantinedConnection{older->generation, older, Operation::none});
    state.quarantinedConnections.emplace_back(record.id, State::QuarantinedConnection{record.workerGenerationID, record.connection, Operation::none});
    state.connectionRecord.reset();
    state.lifecycle = Lifecycle{};
    run.service.exitReport = reapedExitReport(record.workerGenerationID);
    state.directRetirementProof = reapedExitReport(older->generation);

    Running<void>(State::confirmQuarantinedExit(self, std::nullopt)).get();
    EXPECT_EQ(run.service.connections.size(), 2u) << "a new generation was proven";
    EXPECT_TRUE(state.quarantinedConnections.empty());
    EXPECT_GE(older->invalidations, 1);
    EXPECT_GE(run.service.connections.front()->invalidations, 1);
}

TEST(DiarizationRetirement, RetiringAnInterruptedSessionWhoseConnectionIsStillQuarantinedRequiresRecovery) {
    SessionRun run;
    finalisedSession(run);
    run.service.last().interrupt();
    platform::async::test::drainEvents();
    auto& state = run.state();
    ASSERT_EQ(state.lastInterruptedSession, run.identity());
    ASSERT_TRUE(state.lifecycleFence.unreportedConfirmation);
    Running<Outcome> retiring(run.service.client->retireWorker(retirementOf(run)));
    const auto error = clientErrorOf(retiring.error());
    ASSERT_EQ(error.kind(), Kind::recoveryRequired);
    EXPECT_EQ(error.recoveryFailure()->reason, Reason::supervisorInterrupted);
    EXPECT_EQ(error.recoveryFailure()->operation, Operation::retirement);
    EXPECT_FALSE(state.lifecycleFence.unreportedConfirmation) << "the confirmation was taken";
}

// ---------------------------------------------------------------- recovery

TEST(DiarizationRecovery, AWorkerThatStopsAnsweringIsQuarantinedAfterTheGraceRecoveredAndItsSuccessorRetired) {
    SessionRun run;
    run.start();
    run.append(ramp(1600, 0));
    auto& state = run.state();
    auto& stalled = run.service.last();
    const UUID stalledGeneration = stalled.generation;

    run.worker->silent = true;
    Running<DiarizationWorkerCoverage> append(run.service.client->append(run.appendRequest(ramp(1600, 0.5f))));
    EXPECT_FALSE(append.done());

    // The connection reports invalidation but no interruption follows.
    stalled.invalidated();
    platform::async::test::drainEvents();
    run.service.advance(0.4);
    EXPECT_FALSE(state.lifecycle.isFailureState()) << "a lifecycle signal alone is not proof";
    EXPECT_FALSE(append.done());
    run.service.advance(0.2);
    const auto error = clientErrorOf(append.error());
    ASSERT_EQ(error.kind(), Kind::recoveryRequired);
    const auto failure = *error.recoveryFailure();
    EXPECT_EQ(failure.reason, Reason::connectionInvalidated);
    EXPECT_EQ(failure.operation, Operation::append);
    EXPECT_EQ(failure.workerGenerationID, stalledGeneration);
    EXPECT_EQ(failure.session, run.identity());
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::quarantined);
    EXPECT_EQ(state.quarantinedConnections.size(), 1u);
    EXPECT_FALSE(state.activeSession);

    // Recovery proves a new generation by its handshake.
    run.worker->silent = false;
    const Result result =
        Running<Result>(run.service.client->recoverWorker(std::make_exception_ptr(error))).get();
    EXPECT_EQ(result, Result::of(Result::Case::workerRecovered));
    EXPECT_EQ(run.service.connections.size(), 2u);
    ASSERT_TRUE(state.connectionRecord);
    EXPECT_EQ(state.lifecycle, Lifecycle::with(Lifecycle::Case::ready, state.connectionRecord->id));
    EXPECT_TRUE(state.quarantinedConnections.empty());
    EXPECT_EQ(state.lastRecoveredFailure, failure);
    const auto diagnostic = run.service.client->recoveryDiagnostic(run.identity());
    ASSERT_TRUE(diagnostic);
    EXPECT_TRUE(diagnostic->recovered);
    EXPECT_EQ(diagnostic->confirmation, DiarizationRecoveryConfirmation::generationLease);
    EXPECT_EQ(diagnostic->probeCount, 1);
    EXPECT_GE(diagnostic->durationSeconds, 0);
    EXPECT_LT(diagnostic->durationSeconds, 15);
    EXPECT_FALSE(run.service.client->recoveryDiagnostic({run.begin.sessionID, UUID::random(), run.begin.controllerGenerationID}));

    // The controller then retires the successor for the session, with proof.
    EXPECT_EQ(retire(run), Outcome::alreadyExited);
    EXPECT_EQ(run.callsOf("retireWithConfirmation:withReply:"), 1u);
    EXPECT_TRUE(state.quarantinedConnections.empty());
    EXPECT_EQ(state.lastRetiredSession, run.identity());

    // A new begin finds the client ready to open a third generation.
    run.begin.attemptID = UUID::random();
    run.accepted = run.sequence = 0;
    run.start();
    EXPECT_EQ(run.service.connections.size(), 3u);
}

TEST(DiarizationRecovery, ProbesPauseOnceAndGiveUpAfterTwo) {
    struct Case {
        const char* name;
        int refusedHandshakes;
        bool recovered;
        int64_t probes;
    };
    const Case cases[] = {{"first probe fails", 1, true, 2}, {"both fail", 2, false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        run.start();
        auto& state = run.state();
        const auto failure = state.requireRecovery(state.connectionRecord->id, Reason::requestTimeout);
        auto refusals = std::make_shared<int>(c.refusedHandshakes);
        run.worker->refuseHandshake = [refusals](const DiarizationWorkerHandshakeRequest&) { return (*refusals)-- > 0; };

        Running<Result> recovering(run.service.client->recoverWorker(
            std::make_exception_ptr(ClientError::recoveryRequired(failure))));
        EXPECT_FALSE(recovering.done()) << "the pause between the probes runs on the clock";
        EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::recovering);
        run.service.advance(0.25);
        EXPECT_EQ(recovering.get(),
                  Result::of(c.recovered ? Result::Case::workerRecovered : Result::Case::unrecoverable));
        EXPECT_EQ(state.lifecycle.state, c.recovered ? Lifecycle::Case::ready : Lifecycle::Case::blocked);
        ASSERT_TRUE(state.lastRecoveryDiagnostic);
        EXPECT_EQ(state.lastRecoveryDiagnostic->probeCount, c.probes);
        EXPECT_EQ(state.lastRecoveryDiagnostic->recovered, c.recovered);
        EXPECT_EQ(state.lastRecoveryDiagnostic->confirmation,
                  c.recovered ? DiarizationRecoveryConfirmation::generationLease : DiarizationRecoveryConfirmation::none);
        EXPECT_FALSE(state.recoveryTask);
        if (!c.recovered) {
            // Blocked: a later recovery from the same failure is refused at once.
            Running<void> again(State::recover(run.service.client->state(), failure, {}));
            EXPECT_EQ(clientErrorOf(again.error()), ClientError::recoveryRequired(failure));
        }
    }
}

TEST(DiarizationRecovery, AFailedGenerationThatExitedForAProtocolViolationBlocksAtOnce) {
    for (bool sameGeneration : {true, false}) {
        SCOPED_TRACE(sameGeneration ? "the failed generation" : "another generation");
        SessionRun run;
        run.start();
        auto& state = run.state();
        const UUID failed = state.connectionRecord->workerGenerationID;
        const auto failure = state.requireRecovery(state.connectionRecord->id, Reason::requestTimeout);
        VelnorModelWorkerExitReport report = reapedExitReport(sameGeneration ? failed : UUID::random());
        report.reason = VelnorModelWorkerExitReason::protocolViolation;
        run.service.setScript([b = run.worker, report](FakeConnection& c, const Call& call) -> std::optional<Bytes> {
            if (call.selector != "handshake:withReply:") return fakeWorker(b)(c, call);
            auto reply = handshakeReply(c, call.request);
            reply.supervisorExitReport = report;
            return encodeWireRecord(reply);
        });
        const Result result = Running<Result>(run.service.client->recoverWorker(
                                                  std::make_exception_ptr(ClientError::recoveryRequired(failure))))
                                  .get();
        EXPECT_EQ(result, Result::of(sameGeneration ? Result::Case::unrecoverable : Result::Case::workerRecovered));
        EXPECT_EQ(state.lifecycle.state, sameGeneration ? Lifecycle::Case::blocked : Lifecycle::Case::ready);
        EXPECT_EQ(state.lastRecoveryDiagnostic->probeCount, 1);
        if (sameGeneration) {
            EXPECT_EQ(state.quarantinedConnections.size(), 2u) << "the new connection is quarantined too";
        }
    }
}

TEST(DiarizationRecovery, ACancelledWaiterStopsAloneAndALaterCallerJoinsTheSameRecovery) {
    SessionRun run;
    run.start();
    auto& state = run.state();
    auto self = run.service.client->state();
    const auto failure = state.requireRecovery(state.connectionRecord->id, Reason::requestTimeout);
    run.worker->refuseHandshake = [first = std::make_shared<bool>(true)](const DiarizationWorkerHandshakeRequest&) {
        return std::exchange(*first, false);
    };
    CancellationSource source;
    Running<void> cancelled(State::recover(self, failure, source.token()));
    source.cancel();
    platform::async::test::drainEvents();
    EXPECT_THROW(cancelled.get(), CancellationError);
    EXPECT_TRUE(state.recoveryTask) << "the recovery goes on";
    Running<void> joined(State::recover(self, failure, {}));
    run.service.advance(0.25);
    joined.get();
    EXPECT_EQ(run.service.connections.size(), 3u) << "one recovery: two probes in all";
    // Recovered already, and no session since: returns at once.
    Running<void>(State::recover(self, failure, {})).get();
    EXPECT_EQ(run.service.connections.size(), 3u);
}

TEST(DiarizationRecovery, RecoverWorkerClassifiesWhatASessionOperationThrew) {
    const auto failureOf = [](DiarizationWorkerRetryDisposition disposition) {
        return ClientError::workerFailure(
            DiarizationWorkerFailure{DiarizationWorkerFailureCode::pcmDigestMismatch,
                                     DiarizationWorkerFailurePhase::audioValidation, disposition, "x"},
            std::nullopt);
    };
    struct Case {
        const char* name;
        std::function<std::exception_ptr(const UUID& generation)> error;
        std::optional<int32_t> exitStatus;  // an exit report of the generation on disk
        Result expected;
    };
    const Case cases[] = {
        {"reset and replay", [&](const UUID&) { return std::make_exception_ptr(failureOf(DiarizationWorkerRetryDisposition::resetAndReplay)); },
         std::nullopt, Result::of(Result::Case::resetAndReplay)},
        {"restart asked", [&](const UUID&) { return std::make_exception_ptr(failureOf(DiarizationWorkerRetryDisposition::retryAfterConfirmedWorkerRestart)); },
         std::nullopt, Result::of(Result::Case::unrecoverable)},
        {"not a client error", [](const UUID&) { return std::make_exception_ptr(std::runtime_error("x")); }, std::nullopt,
         Result::of(Result::Case::unrecoverable)},
        {"memory limit exit", [](const UUID& g) { return std::make_exception_ptr(ClientError::workerExited(g)); }, 132,
         Result::memoryDeferral(SessionDiarizationMemoryDeferralTrigger::workerMemoryLimit)},
        {"system pressure exit", [](const UUID& g) { return std::make_exception_ptr(ClientError::workerExited(g)); }, 135,
         Result::memoryDeferral(SessionDiarizationMemoryDeferralTrigger::workerSystemPressure)},
        {"thermal exit", [](const UUID& g) { return std::make_exception_ptr(ClientError::workerExited(g)); }, 133,
         Result::of(Result::Case::safeguardExit)},
        {"retirement exit, nothing quarantined", [](const UUID& g) { return std::make_exception_ptr(ClientError::workerExited(g)); },
         134, Result::of(Result::Case::workerRecovered)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        run.start();
        const UUID generation = run.service.last().generation;
        if (c.exitStatus) {
            auto report = reapedExitReport(generation);
            report.reason = VelnorModelWorkerExitReason::childExited;
            report.terminationStatus = *c.exitStatus;
            run.service.exitReport = report;
        }
        EXPECT_EQ(Running<Result>(run.service.client->recoverWorker(c.error(generation))).get(), c.expected);
        EXPECT_EQ(run.service.connections.size(), 1u) << "the quarantine and the connection are left alone";
    }
}

TEST(DiarizationRecovery, AnInterruptedGenerationIsRecoveredThroughItsQuarantinedConnection) {
    SessionRun run;
    run.start();
    auto& state = run.state();
    run.worker->silent = true;
    Running<DiarizationWorkerCoverage> append(run.service.client->append(run.appendRequest(ramp(10, 0))));
    const UUID generation = run.service.last().generation;
    run.service.last().interrupt();
    const auto error = clientErrorOf(append.error());
    ASSERT_EQ(error, ClientError::workerExited(generation));
    EXPECT_EQ(state.quarantinedConnections.size(), 1u);
    run.worker->silent = false;
    EXPECT_EQ(Running<Result>(run.service.client->recoverWorker(std::make_exception_ptr(error))).get(),
              Result::of(Result::Case::workerRecovered));
    EXPECT_TRUE(state.quarantinedConnections.empty());
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::ready);
    EXPECT_EQ(run.service.connections.size(), 2u);
}

TEST(DiarizationRecovery, ABeginWaitsForTheRecoveryOfAQuarantinedClient) {
    SessionRun run;
    run.start();
    auto& state = run.state();
    state.requireRecovery(state.connectionRecord->id, Reason::requestTimeout);
    run.begin.attemptID = UUID::random();
    EXPECT_EQ(run.start(), coverageOf(0, 0));
    EXPECT_EQ(run.service.connections.size(), 2u);
    EXPECT_EQ(state.lifecycle.state, Lifecycle::Case::ready);
}

}  // namespace
}  // namespace velnor::diarizationtest
