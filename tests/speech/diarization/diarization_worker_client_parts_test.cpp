// The client's small pieces: error texts, the recovery vocabulary, the
// handshake check, session reply validation and the callback plumbing.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "platform/async/continuation.h"
#include "platform/async/testing.h"
#include "platform/async/thread.h"
#include "speech/diarization/diarization_session_reply_validator.h"
#include "speech/diarization/diarization_worker_client.h"
#include "speech/diarization/diarization_worker_plumbing.h"
#include "tests/speech/diarization/running.h"

namespace velnor::diarizationtest {
namespace {

using ClientError = DiarizationWorkerClientError;
using Validator = DiarizationWorkerSessionReplyValidator;
using platform::async::Promise;

TEST(DiarizationWorkerClientError, DescriptionsAreTheUsersSentences) {
    const std::string unconfirmed =
        "Velnor could not confirm that the speaker-separation worker exited. Quit and reopen Velnor before retrying "
        "this session.";
    const std::pair<ClientError, std::string> cases[] = {
        {ClientError::invalidAudio("x"), "The speaker-separation worker received invalid audio. x"},
        {ClientError::invalidConfiguration("x"), "The speaker-separation request was not configured safely. x"},
        {ClientError::protocolViolation("x"), "The speaker-separation worker returned an invalid response. x"},
        {ClientError::invalidOutput("x"), "The speaker-separation worker returned an invalid response. x"},
        {ClientError::serviceUnavailable("x"), "The speaker-separation worker is unavailable. x"},
        {ClientError::workerExited(UUID::random()),
         "The speaker-separation worker exited before completing the request."},
        {ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::memory, std::nullopt),
         "Your recording is saved. Transcription will resume automatically. Closing other apps may help."},
        {ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::thermal, std::nullopt),
         "Your recording is saved. Transcription will resume when your Mac cools down."},
        {ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::thermalAndMemory, std::nullopt),
         "Your recording is saved. Transcription will resume when your Mac cools down."},
        {ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::unavailable, std::nullopt),
         "Your recording is saved. Transcription will resume automatically."},
        {ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::recovering, std::nullopt),
         "Your recording is saved. Transcription will resume automatically."},
        {ClientError::terminationUnconfirmed(std::nullopt), unconfirmed},
        {ClientError::workerFailure({DiarizationWorkerFailureCode::processingFailed,
                                     DiarizationWorkerFailurePhase::finalization,
                                     DiarizationWorkerRetryDisposition::doNotRetry, "x"},
                                    std::nullopt),
         "The speaker-separation worker failed during finalization: x"},
        {ClientError::recoveryRequired({}), unconfirmed},
        {ClientError::inferenceAdmissionClosed(),
         "Speaker separation is paused because a previous worker may still be running. Quit and reopen Velnor "
         "before retrying."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);

    // Equal only when the case and every payload are.
    EXPECT_EQ(ClientError::invalidAudio("a"), ClientError::invalidAudio("a"));
    EXPECT_FALSE(ClientError::invalidAudio("a") == ClientError::invalidAudio("b"));
    EXPECT_FALSE(ClientError::protocolViolation("a") == ClientError::invalidOutput("a"));
}

TEST(DiarizationWorkerClientError, RecoveryVocabularyRawValues) {
    EXPECT_EQ(rawValue(DiarizationRecoveryOperation::confidencePage), "confidence_page");
    EXPECT_EQ(rawValue(DiarizationRecoveryOperation::none), "none");
    EXPECT_EQ(rawValue(DiarizationWorkerRecoveryReason::protocolIntegrityFailure), "protocolIntegrityFailure");
    EXPECT_EQ(diarizationRecoveryOperation("confidence_page"), DiarizationRecoveryOperation::confidencePage);
    EXPECT_EQ(diarizationRecoveryOperation("confidencePage"), std::nullopt);
    EXPECT_EQ(diarizationRecoveryReason("callerCancelled"), DiarizationWorkerRecoveryReason::callerCancelled);
    EXPECT_EQ(diarizationRecoveryReason("CallerCancelled"), std::nullopt);
}

TEST(DiarizationWorkerClient, TheSharedClientIsOneAndOpensNothingUntilARequestNeedsIt) {
    const auto client = DiarizationWorkerClient::shared();
    EXPECT_EQ(client, DiarizationWorkerClient::shared());
    EXPECT_FALSE(client->clientInstanceID().isNil());
    EXPECT_NE(client->clientInstanceID(), DiarizationWorkerClient::create({}).get()->clientInstanceID());
}

// ------------------------------------------------------------- handshake

DiarizationWorkerHandshakeRequest handshakeRequest() {
    return {kDiarizationWorkerProtocolVersion, UUID::random(), UUID::random(), UUID::random()};
}

DiarizationWorkerHandshakeReply goodReply(const DiarizationWorkerHandshakeRequest& request) {
    DiarizationWorkerHandshakeReply reply;
    reply.requestID = request.requestID;
    reply.clientInstanceID = request.clientInstanceID;
    reply.connectionBindingID = request.connectionBindingID;
    reply.workerGenerationID = UUID::random();
    reply.processIdentifier = 77;
    reply.model = DiarizationWorkerModelIdentity::pinned();
    reply.state = DiarizationWorkerState::cold;
    return reply;
}

TEST(DiarizationHandshakeValidation, EveryCheckRefusesItsMiss) {
    using Reply = DiarizationWorkerHandshakeReply;
    const std::pair<const char*, std::function<void(Reply&)>> misses[] = {
        {"protocol version", [](Reply& r) { r.protocolVersion = 5; }},
        {"request", [](Reply& r) { r.requestID = UUID::random(); }},
        {"client instance", [](Reply& r) { r.clientInstanceID = UUID::random(); }},
        {"connection binding", [](Reply& r) { r.connectionBindingID = UUID::random(); }},
        {"service letter case", [](Reply& r) { r.serviceIdentifier = "tarnwick.velnor.DiarizationWorker"; }},
        {"zero generation", [](Reply& r) { r.workerGenerationID = UUID(); }},
        {"process 0", [](Reply& r) { r.processIdentifier = 0; }},
        {"negative process", [](Reply& r) { r.processIdentifier = -1; }},
        {"model", [](Reply& r) { r.model.modelID = "other"; }},
        {"profile", [](Reply& r) { r.model.profileID += "x"; }},
        {"revision", [](Reply& r) { r.model.repositoryRevision[0] = 'f'; }},
        {"manifest", [](Reply& r) { r.model.manifestSHA256 = std::string(64, '0'); }},
        {"artifact", [](Reply& r) { r.model.artifactRelativePath = "other.mlmodelc"; }},
        {"failure", [](Reply& r) {
             r.failure = DiarizationWorkerFailure{DiarizationWorkerFailureCode::modelUnavailable,
                                                  DiarizationWorkerFailurePhase::protocolHandshake,
                                                  DiarizationWorkerRetryDisposition::doNotRetry, "no"};
         }},
        {"state loading", [](Reply& r) { r.state = DiarizationWorkerState::loading; }},
        {"state accepting audio", [](Reply& r) { r.state = DiarizationWorkerState::acceptingAudio; }},
    };
    const auto request = handshakeRequest();
    for (const auto& [name, spoil] : misses) {
        SCOPED_TRACE(name);
        auto reply = goodReply(request);
        spoil(reply);
        const auto error = thrownError([&] { DiarizationWorkerClient::validateHandshakeReply(reply, request); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ClientError::Kind::protocolViolation);
    }
    for (auto state : {DiarizationWorkerState::cold, DiarizationWorkerState::ready}) {
        auto reply = goodReply(request);
        reply.state = state;
        reply.supervisorExitReport = VelnorModelWorkerExitReport{};  // not checked here
        const auto identity = DiarizationWorkerClient::validateHandshakeReply(reply, request);
        EXPECT_EQ(identity, (DiarizationWorkerHandshakeIdentity{reply.workerGenerationID, 77}));
    }
}

// ------------------------------------------------------ reply validation

struct ReplyCase {
    DiarizationWorkerRequestEnvelope envelope = DiarizationWorkerRequestEnvelope::make(
        UUID::random(), UUID::random(), UUID::random());
    DiarizationWorkerSessionIdentity attempt{UUID::random(), UUID::random(), UUID::random()};
    DiarizationWorkerSessionIdentity replacement{attempt.sessionID, UUID::random(), attempt.controllerGenerationID};

    DiarizationWorkerSessionReply reply() const {
        DiarizationWorkerSessionReply r;
        r.requestID = envelope.requestID;
        r.clientInstanceID = envelope.clientInstanceID;
        r.connectionBindingID = envelope.connectionBindingID;
        r.workerGenerationID = envelope.expectedWorkerGenerationID;
        r.processIdentifier = 99;
        r.session = attempt;
        r.state = DiarizationWorkerState::acceptingAudio;
        return r;
    }
    Validator::Context context() const { return {envelope, 99, attempt, std::nullopt}; }
};

DiarizationWorkerFailure failureOf(DiarizationWorkerRetryDisposition disposition) {
    return {DiarizationWorkerFailureCode::invalidPCM, DiarizationWorkerFailurePhase::audioValidation, disposition,
            "bad"};
}

std::string validationDetail(const DiarizationWorkerSessionReply& reply, const Validator::Context& context) {
    try {
        Validator::validate(reply, context);
        return "valid";
    } catch (const ClientError& e) {
        if (e.kind() == ClientError::Kind::workerFailure) return e.telemetry() ? "failure with telemetry" : "failure";
        return e.detail();
    }
}

TEST(DiarizationSessionReplyValidation, ChecksInOrderAndStopsAtTheFirstBreach) {
    using Reply = DiarizationWorkerSessionReply;
    const std::string fencing = "The session reply fencing identities did not match the request.";
    const std::string attempt = "The session reply attempt identity did not match its outcome.";
    const std::string telemetry = "The worker telemetry was malformed.";
    const std::string result = "A failed reply carried a successful result.";
    const std::string coverage = "The worker returned invalid source or frame coverage.";
    const double inf = std::numeric_limits<double>::infinity();
    const auto withCoverage = [](uint64_t a, uint64_t c, uint64_t f, uint64_t t, double d = 0.01) {
        return [=](Reply& r) {
            r.failure = failureOf(DiarizationWorkerRetryDisposition::resetAndReplay);
            r.coverage = DiarizationWorkerCoverage{a, 0, c, f, t, d};
        };
    };
    const std::tuple<const char*, std::function<void(Reply&)>, std::string> cases[] = {
        {"good", [](Reply&) {}, "valid"},
        {"version", [](Reply& r) { r.protocolVersion = 3; }, fencing},
        {"another request, also another attempt", [](Reply& r) {
             r.requestID = UUID::random();
             r.session.reset();
         }, fencing},
        {"client", [](Reply& r) { r.clientInstanceID = UUID::random(); }, fencing},
        {"binding", [](Reply& r) { r.connectionBindingID = UUID::random(); }, fencing},
        {"generation", [](Reply& r) { r.workerGenerationID = UUID::random(); }, fencing},
        {"process", [](Reply& r) { r.processIdentifier = 100; }, fencing},
        {"attempt absent", [](Reply& r) { r.session.reset(); }, attempt},
        {"attempt other", [](Reply& r) { r.session->attemptID = UUID::random(); }, attempt},
        {"telemetry -0 passes", [](Reply& r) { r.telemetry.cumulativeInferenceSeconds = -0.0; }, "valid"},
        {"telemetry infinite", [=](Reply& r) { r.telemetry.sessionWorkerSeconds = inf; }, telemetry},
        {"telemetry NaN load", [](Reply& r) { r.telemetry.modelLoadSeconds = std::nan(""); }, telemetry},
        {"telemetry negative finalization", [](Reply& r) { r.telemetry.finalizationSeconds = -1; }, telemetry},
        {"failure", [](Reply& r) { r.failure = failureOf(DiarizationWorkerRetryDisposition::doNotRetry); }, "failure"},
        {"failure with result", [](Reply& r) {
             r.failure = failureOf(DiarizationWorkerRetryDisposition::doNotRetry);
             r.result = DiarizationWorkerResult{};
         }, result},
        {"success with result is the operation's concern", [](Reply& r) { r.result = DiarizationWorkerResult{}; },
         "valid"},
        {"coverage empty", withCoverage(0, 0, 0, 0), "failure"},
        {"coverage A=0 C=1", withCoverage(0, 1, 0, 0), coverage},
        {"coverage A=1 C=1", withCoverage(1, 1, 1, 1), "failure"},
        {"coverage A=47 C=1", withCoverage(47, 1, 0, 0), "failure"},
        {"coverage A=48 C=1", withCoverage(48, 1, 0, 0), coverage},
        {"coverage A=48 C=2", withCoverage(48, 2, 2, 2), "failure"},
        {"coverage F over", withCoverage(48, 2, 3, 0), coverage},
        {"coverage T over", withCoverage(48, 2, 0, 3), coverage},
        {"coverage too long", withCoverage(460800001, 2880001, 0, 0), coverage},
        {"coverage eight hours", withCoverage(460800000, 2880001, 0, 0), "failure"},
        {"coverage duration", withCoverage(0, 0, 0, 0, 0.010000000000000002), coverage},
    };
    ReplyCase c;
    for (const auto& [name, change, expected] : cases) {
        SCOPED_TRACE(name);
        auto reply = c.reply();
        change(reply);
        EXPECT_EQ(validationDetail(reply, c.context()), expected);
    }
}

TEST(DiarizationSessionReplyValidation, AFailedResetNamesTheAttemptBeingReset) {
    ReplyCase c;
    const Validator::Context reset{c.envelope, 99, c.replacement, c.attempt};
    auto failed = c.reply();
    failed.failure = failureOf(DiarizationWorkerRetryDisposition::resetAndReplay);
    EXPECT_EQ(validationDetail(failed, reset), "failure");
    failed.session = c.replacement;
    EXPECT_EQ(validationDetail(failed, reset), "The session reply attempt identity did not match its outcome.");

    auto succeeded = c.reply();
    EXPECT_EQ(validationDetail(succeeded, reset), "The session reply attempt identity did not match its outcome.");
    succeeded.session = c.replacement;
    EXPECT_EQ(validationDetail(succeeded, reset), "valid");

    // Absent on both sides matches.
    auto none = c.reply();
    none.session.reset();
    EXPECT_EQ(validationDetail(none, {c.envelope, 99, std::nullopt, std::nullopt}), "valid");
}

TEST(DiarizationSessionReplyValidation, IntegrityErrorsAndSafeguardExits) {
    EXPECT_TRUE(isDiarizationIntegrityError(std::make_exception_ptr(ClientError::protocolViolation("x"))));
    EXPECT_TRUE(isDiarizationIntegrityError(std::make_exception_ptr(ClientError::invalidOutput("x"))));
    EXPECT_FALSE(isDiarizationIntegrityError(std::make_exception_ptr(ClientError::invalidAudio("x"))));
    EXPECT_FALSE(isDiarizationIntegrityError(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_FALSE(isDiarizationIntegrityError(nullptr));

    const UUID generation = UUID::random();
    VelnorModelWorkerExitReport report;
    report.workerKind = VelnorModelWorkerKind::diarization;
    report.reason = VelnorModelWorkerExitReason::childExited;
    report.reapConfirmed = true;
    report.terminationKind = VelnorModelWorkerTerminationKind::exited;
    report.workerGenerationID = generation;
    for (int status : {132, 133, 135, 136}) {
        report.terminationStatus = status;
        EXPECT_TRUE(provesDiarizationSafeguardExit(report, generation)) << status;
    }
    for (int status : {130, 131, 134, 0}) {
        report.terminationStatus = status;
        EXPECT_FALSE(provesDiarizationSafeguardExit(report, generation)) << status;
    }
    report.terminationStatus = 133;
    EXPECT_FALSE(provesDiarizationSafeguardExit(report, std::nullopt));
    EXPECT_FALSE(provesDiarizationSafeguardExit(report, UUID::random()));
    auto unreaped = report;
    unreaped.reapConfirmed = false;
    EXPECT_FALSE(provesDiarizationSafeguardExit(unreaped, generation));
    auto signalled = report;
    signalled.terminationKind = VelnorModelWorkerTerminationKind::signalled;
    EXPECT_FALSE(provesDiarizationSafeguardExit(signalled, generation));
    auto parakeet = report;
    parakeet.workerKind = VelnorModelWorkerKind::parakeet;
    EXPECT_FALSE(provesDiarizationSafeguardExit(parakeet, generation));
}

// -------------------------------------------------------------- plumbing

TEST(DiarizationCallbackSequencer, RunsInEnqueueOrderEachAfterThePreviousFinished) {
    DiarizationWorkerCallbackSequencer sequencer(platform::async::detail::currentThreadContext());
    std::vector<std::string> events;
    Promise<void> gate;
    auto first = [&]() -> QCoro::Task<void> {
        events.push_back("first starts");
        co_await gate;
        events.push_back("first ends");
    };
    auto later = [&](std::string name) {
        return [&events, name]() -> QCoro::Task<void> {
            events.push_back(name);
            co_return;
        };
    };
    // Three threads, one after the other.
    std::thread([&] { sequencer.enqueue(first); }).join();
    std::thread([&] { sequencer.enqueue(later("second")); }).join();
    std::thread([&] { sequencer.enqueue(later("third")); }).join();
    platform::async::test::drainEvents();
    EXPECT_EQ(events, std::vector<std::string>{"first starts"});
    gate.continuation().resume();
    platform::async::test::drainEvents();
    EXPECT_EQ(events, (std::vector<std::string>{"first starts", "first ends", "second", "third"}));
}

TEST(DiarizationContinuations, ResumeOnceWhicheverPathComesFirst) {
    Promise<DiarizationWireBytes> reply;
    DataContinuation data(reply.continuation());
    EXPECT_TRUE(data.resume({1, 2}));
    EXPECT_FALSE(data.resumeThrowing(std::make_exception_ptr(std::runtime_error("timeout"))));
    EXPECT_FALSE(data.resume({3}));
    auto got = platform::async::test::runToCompletion([](Promise<DiarizationWireBytes> p) -> QCoro::Task<DiarizationWireBytes> {
        co_return co_await p;
    }(reply));
    EXPECT_EQ(got, (DiarizationWireBytes{1, 2}));

    Promise<void> waiter;
    VoidContinuation gate(waiter.continuation());
    EXPECT_TRUE(gate.resumeThrowing(std::make_exception_ptr(std::runtime_error("cancelled"))));
    EXPECT_FALSE(gate.resume());
    EXPECT_TRUE(waiter.isResolved());
}

TEST(DiarizationContinuations, TheBoxKeepsTheFirstCompletionWhicheverSideComesFirst) {
    {
        VoidContinuationBox box;
        box.complete(std::make_exception_ptr(std::runtime_error("first")));
        box.complete(nullptr);  // changes nothing
        Promise<void> waiter;
        box.attach(waiter.continuation());
        ASSERT_TRUE(waiter.isResolved());
        EXPECT_THROW(platform::async::test::runToCompletion([](Promise<void> p) -> QCoro::Task<void> {
                         co_await p;
                     }(waiter)),
                     std::runtime_error);
    }
    {
        VoidContinuationBox box;
        Promise<void> waiter;
        box.attach(waiter.continuation());
        EXPECT_FALSE(waiter.isResolved());
        box.complete(nullptr);
        box.complete(std::make_exception_ptr(std::runtime_error("late")));
        EXPECT_TRUE(waiter.isResolved());
        EXPECT_NO_THROW(platform::async::test::runToCompletion([](Promise<void> p) -> QCoro::Task<void> {
            co_await p;
        }(waiter)));
    }
}

}  // namespace
}  // namespace velnor::diarizationtest
