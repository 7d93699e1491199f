// Session operations of the diarization client against a scripted worker on
// virtual time: begin, appends, finalise and paging with every sample
// accounted for; the checks that refuse a request before anything is sent;
// replies that do not state the predicted coverage; the operation gate.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "tests/speech/diarization/fake_diarization_worker.h"
#include "tests/speech/diarization/running.h"

namespace velnor::diarizationtest {
namespace {

using ClientError = DiarizationWorkerClientError;
using Kind = ClientError::Kind;
using State = DiarizationWorkerClient::State;
using Lifecycle = State::Lifecycle;
using Identity = DiarizationWorkerSessionIdentity;
using platform::async::CancellationError;
using platform::async::CancellationSource;
using Coverage = DiarizationWorkerCoverage;

constexpr const char* kAppendCheck = "PCM append identity, sequence, range, or samples were invalid.";
constexpr const char* kFrames = "The worker returned invalid source or frame coverage.";
constexpr const char* kFinalizeCheck = "Finalization did not match authoritative accepted PCM coverage.";

// ------------------------------------------------------------ the main road

TEST(DiarizationSessions, BeginAppendsFinaliseAndPagingAccountForEverySample) {
    SessionRun run;
    const Coverage begun = run.start();
    EXPECT_EQ(begun, coverageOf(0, 0));

    // Three chunks of the largest size and a short tail: 36,001 frames, so
    // the scores come in two pages.
    std::vector<float> sent;
    const std::vector<size_t> chunks{1'920'000, 1'920'000, 1'920'000, 80'000};
    for (size_t i = 0; i < chunks.size(); ++i) {
        auto samples = ramp(chunks[i], float(i) / 8);
        sent.insert(sent.end(), samples.begin(), samples.end());
        const Coverage coverage = run.append(samples);
        EXPECT_EQ(coverage, coverageOf(run.accepted, run.sequence));
        ASSERT_TRUE(run.state().activeSession);
        EXPECT_EQ(run.state().activeSession->acceptedSampleCount, run.accepted);
        EXPECT_EQ(run.state().activeSession->nextSequenceNumber, run.sequence);
    }
    EXPECT_EQ(run.worker->everyAcceptedSample, sent) << "the worker holds exactly what was appended, in order";

    const auto result = run.finalize();
    const uint64_t frames = *centeredFrameCount(run.accepted);
    EXPECT_EQ(frames, 36'501u);
    EXPECT_EQ(result.sessionID, run.begin.sessionID);
    EXPECT_EQ(result.attemptID, run.begin.attemptID);
    EXPECT_EQ(result.modelID, DiarizationWorkerModelIdentity::pinned().modelID);
    EXPECT_EQ(result.inputSampleCount, run.accepted);
    EXPECT_EQ(result.centeredMelFrameCount, frames);
    EXPECT_EQ(result.outputFrameCount, frames);
    EXPECT_EQ(result.outputFrameDurationSeconds, 0.01);
    const auto& timeline = result.speakerConfidenceTimeline;
    EXPECT_EQ(timeline.frameCount, int64_t(frames));
    EXPECT_EQ(timeline.timelineOffsetSeconds, 2.5);
    EXPECT_EQ(timeline.speakerIDs, diarizationLaneIdentifiers());
    ASSERT_EQ(timeline.scores.size(), frames * 8);
    EXPECT_EQ(timeline.scores[0], 0.9f);
    EXPECT_EQ(timeline.scores[(frames - 1) * 8 + 1], 0.8f);
    ASSERT_EQ(timeline.activeSpeakerCounts.size(), frames);
    EXPECT_EQ(timeline.activeSpeakerCounts.front(), 1);
    EXPECT_FALSE(timeline.sourceTimeMap);
    ASSERT_EQ(result.lanes.size(), 2u);
    EXPECT_EQ(result.lanes[0].laneID, "nemotron3_lane_0");
    EXPECT_EQ(result.lanes[1].laneIndex, 1);
    ASSERT_TRUE(result.lanes[0].firstSpeechTimeSeconds);
    ASSERT_FALSE(result.lanes[0].segments.empty());
    ASSERT_TRUE(result.performanceTelemetry);
    EXPECT_EQ(result.performanceTelemetry->sessionWorkerSeconds, 4);
    EXPECT_EQ(result.performanceTelemetry->finalizationSeconds, 0.5);

    // Pages: 32,768 frames and then the rest, in order.
    std::vector<DiarizationWorkerConfidencePageRequest> pages;
    for (const auto& call : run.service.last().calls)
        if (call.selector == "readConfidencePage:withReply:")
            pages.push_back(decodeWireRecord<DiarizationWorkerConfidencePageRequest>(call.request));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].frameStart, 0u);
    EXPECT_EQ(pages[0].frameCount, 32'768u);
    EXPECT_EQ(pages[1].frameStart, 32'768u);
    EXPECT_EQ(pages[1].frameCount, frames - 32'768);
    EXPECT_NE(pages[0].envelope.requestID, pages[1].envelope.requestID);

    auto& state = run.state();
    EXPECT_FALSE(state.activeSession);
    ASSERT_TRUE(state.finalizedLocalSession);
    EXPECT_EQ(state.finalizedLocalSession->result, result);
    EXPECT_EQ(state.retirementEligibleSession, run.identity());
    EXPECT_EQ(run.service.connections.size(), 1u) << "one proven connection served the whole session";

    // A repeated finalise answers from the client; another count is refused.
    const size_t before = run.totalCalls();
    EXPECT_EQ(run.finalize(), result);
    EXPECT_EQ(run.totalCalls(), before);
    Running<SessionDiarizationFinalResult> reopen(
        run.service.client->finalizeSession(run.finalizeRequest(run.accepted + 1)));
    EXPECT_EQ(clientErrorOf(reopen.error()),
              ClientError::invalidAudio("A finalized attempt cannot be reopened with another sample count."));

    // Telemetry: one operation each, with its activity.
    const std::vector<std::string> expected{
        "begin preparing", "end preparing",  "begin inference", "end inference", "begin inference",
        "end inference",   "begin inference", "end inference",   "begin inference", "end inference",
        "begin inference", "end inference",  "begin inference", "end inference", "begin inference",
        "end inference"};
    EXPECT_EQ(run.service.telemetry->operations, expected);
}

TEST(DiarizationSessions, FramesOfAShortAttemptAndTheActiveSpeakerCount) {
    SessionRun run;
    run.worker->spoil = [](DiarizationWorkerSessionReply&, const Call&) {};
    run.start();
    run.append(ramp(80'000, 0));
    const auto result = run.finalize();
    EXPECT_EQ(result.outputFrameCount, 501u) << "80,112 / 160 is 500, plus 1";
    EXPECT_EQ(run.callsOf("readConfidencePage:withReply:"), 1u);
}

TEST(DiarizationSessions, ResetStartsTheReplacementAttemptAtZeroWithTheSameOffset) {
    SessionRun run;
    run.start();
    run.append(ramp(1000, 0));
    const UUID replacement = UUID::random();
    Running<void> reset(run.service.client->resetSession(
        {run.begin.sessionID, run.begin.attemptID, replacement, run.begin.controllerGenerationID}));
    reset.get();
    auto& state = run.state();
    ASSERT_TRUE(state.activeSession);
    EXPECT_EQ(state.activeSession->identity, (Identity{run.begin.sessionID, replacement, run.begin.controllerGenerationID}));
    EXPECT_EQ(state.activeSession->acceptedSampleCount, 0u);
    EXPECT_EQ(state.activeSession->nextSequenceNumber, 0u);
    EXPECT_EQ(state.activeSession->timelineOffsetSeconds, 2.5);

    Running<void> same(run.service.client->resetSession(
        {run.begin.sessionID, replacement, replacement, run.begin.controllerGenerationID}));
    EXPECT_EQ(clientErrorOf(same.error()),
              ClientError::invalidConfiguration("Reset did not fence the current session and a new attempt."));
    EXPECT_EQ(run.service.telemetry->operations.size(), 4u) << "a reset records no telemetry operation";
}

// ------------------------------------------------------- checks before sending

TEST(DiarizationSessions, RequestsThatDoNotFitTheClientsRecordSendNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::function<std::exception_ptr(SessionRun&)> act;
        ClientError expected;
    };
    const auto appendOf = [](SessionRun& run, SessionDiarizationAppendRequest request) {
        return Running<Coverage>(run.service.client->append(std::move(request))).error();
    };
    const Case cases[] = {
        {"no samples", [&](SessionRun& r) { return appendOf(r, r.appendRequest({})); }, ClientError::invalidAudio(kAppendCheck)},
        {"one sample over the limit",
         [&](SessionRun& r) { return appendOf(r, r.appendRequest(std::vector<float>(1'920'001, 0.1f))); },
         ClientError::invalidAudio(kAppendCheck)},
        {"a NaN", [&](SessionRun& r) { return appendOf(r, r.appendRequest({0.1f, nan})); }, ClientError::invalidAudio(kAppendCheck)},
        {"an infinity", [&](SessionRun& r) { return appendOf(r, r.appendRequest({-inf})); }, ClientError::invalidAudio(kAppendCheck)},
        {"a sequence one ahead",
         [&](SessionRun& r) {
             auto request = r.appendRequest({0.1f});
             request.sequenceNumber += 1;
             return appendOf(r, request);
         },
         ClientError::invalidAudio(kAppendCheck)},
        {"a sample start one short",
         [&](SessionRun& r) {
             auto request = r.appendRequest({0.1f});
             request.sampleStart -= 1;
             return appendOf(r, request);
         },
         ClientError::invalidAudio(kAppendCheck)},
        {"another attempt",
         [&](SessionRun& r) {
             auto request = r.appendRequest({0.1f});
             request.attemptID = UUID::random();
             return appendOf(r, request);
         },
         ClientError::invalidAudio(kAppendCheck)},
        {"a second begin",
         [](SessionRun& r) { return Running<Coverage>(r.service.client->beginSession(r.begin)).error(); },
         ClientError::invalidConfiguration("Only one valid diarization session may be active.")},
        {"finalise with 0",
         [](SessionRun& r) {
             return Running<SessionDiarizationFinalResult>(r.service.client->finalizeSession(r.finalizeRequest(0))).error();
         },
         ClientError::invalidAudio(kFinalizeCheck)},
        {"finalise with another count",
         [](SessionRun& r) {
             return Running<SessionDiarizationFinalResult>(
                        r.service.client->finalizeSession(r.finalizeRequest(r.accepted - 1)))
                 .error();
         },
         ClientError::invalidAudio(kFinalizeCheck)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        run.start();
        run.append(ramp(100, 0));
        const size_t before = run.totalCalls();
        EXPECT_EQ(clientErrorOf(c.act(run)), c.expected);
        EXPECT_EQ(run.totalCalls(), before);
        ASSERT_TRUE(run.state().activeSession);
        EXPECT_EQ(run.state().activeSession->acceptedSampleCount, 100u);
    }

    // The largest chunk passes.
    SessionRun largest;
    largest.start();
    EXPECT_EQ(largest.append(std::vector<float>(1'920'000, 0.25f)).acceptedSampleCount, 1'920'000u);
}

TEST(DiarizationSessions, ABeginNeedsAFiniteOffsetThatIsNotNegative) {
    for (double offset : {-1.0, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SessionRun run;
        run.begin.timelineOffsetSeconds = offset;
        Running<Coverage> begin(run.service.client->beginSession(run.begin));
        EXPECT_EQ(clientErrorOf(begin.error()),
                  ClientError::invalidConfiguration("Only one valid diarization session may be active."));
        EXPECT_TRUE(run.service.connections.empty()) << "nothing sent, nothing opened";
    }
    SessionRun negativeZero;
    negativeZero.begin.timelineOffsetSeconds = -0.0;
    EXPECT_EQ(negativeZero.start(), coverageOf(0, 0));
}

// ------------------------------------------------------- replies that are off

TEST(DiarizationSessions, RepliesThatDoNotStateThePredictedCoverageAreRefused) {
    const auto beginReply = [](std::function<void(Coverage&)> change) {
        return [change](DiarizationWorkerSessionReply& reply, const Call& call) {
            if (call.selector == "beginSession:withReply:") change(*reply.coverage);
        };
    };
    const auto appendReply = [](std::function<void(Coverage&)> change) {
        return [change](DiarizationWorkerSessionReply& reply, const Call& call) {
            if (call.selector == "appendPCM:pcmFloat32LittleEndian:withReply:") change(*reply.coverage);
        };
    };
    struct Case {
        const char* name;
        std::function<void(DiarizationWorkerSessionReply&, const Call&)> spoil;
        bool failsAtBegin;
        ClientError expected;
    };
    const Case cases[] = {
        {"begin with one sample", beginReply([](Coverage& c) { c.acceptedSampleCount = 1; }), true,
         ClientError::protocolViolation("Begin did not return empty accepting-audio coverage.")},
        {"begin with 0.02 s frames", beginReply([](Coverage& c) { c.outputFrameDurationSeconds = 0.02; }), true,
         ClientError::protocolViolation(kFrames)},
        {"500 frames", appendReply([](Coverage& c) { c.centeredMelFrameCount = 500; }), false,
         ClientError::protocolViolation(kFrames)},
        {"502 frames", appendReply([](Coverage& c) { c.centeredMelFrameCount = 502; }), false,
         ClientError::protocolViolation(kFrames)},
        {"502 finalized frames", appendReply([](Coverage& c) { c.finalizedOutputFrameCount = 502; }), false,
         ClientError::protocolViolation(kFrames)},
        {"sequence plus 2", appendReply([](Coverage& c) { c.nextSequenceNumber += 1; }), false,
         ClientError::invalidOutput("Append did not acknowledge the exact ordered PCM range.")},
        {"one sample more", appendReply([](Coverage& c) { c.acceptedSampleCount += 1; }), false,
         ClientError::invalidOutput("Append did not acknowledge the exact ordered PCM range.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        run.worker->spoil = c.spoil;
        if (c.failsAtBegin) {
            Running<Coverage> begin(run.service.client->beginSession(run.begin));
            EXPECT_EQ(clientErrorOf(begin.error()), c.expected);
            EXPECT_FALSE(run.state().activeSession);
            continue;
        }
        run.start();
        Running<Coverage> append(run.service.client->append(run.appendRequest(ramp(80'000, 0))));
        EXPECT_EQ(clientErrorOf(append.error()), c.expected);
        ASSERT_TRUE(run.state().activeSession);
        EXPECT_EQ(run.state().activeSession->acceptedSampleCount, 0u) << "the counts move only on an exact echo";
        EXPECT_EQ(run.state().activeSession->nextSequenceNumber, 0u);
    }

    // 501 frames with no tentative frames is exactly right.
    SessionRun exact;
    exact.start();
    EXPECT_EQ(exact.append(ramp(80'000, 0)).centeredMelFrameCount, 501u);
}

TEST(DiarizationSessions, AFinaliseOrPageReplyThatIsIncompleteIsRefusedAndKeepsTheAttempt) {
    struct Case {
        const char* name;
        std::function<void(DiarizationWorkerSessionReply&, const Call&)> spoil;
        const char* detail;
    };
    const Case cases[] = {
        {"finalizing state",
         [](DiarizationWorkerSessionReply& r, const Call& call) {
             if (call.selector == "finalizeSession:withReply:") r.state = DiarizationWorkerState::finalizing;
         },
         "Finalize did not return a complete native confidence descriptor."},
        {"no descriptor",
         [](DiarizationWorkerSessionReply& r, const Call& call) {
             if (call.selector == "finalizeSession:withReply:") r.confidenceDescriptor.reset();
         },
         "Finalize did not return a complete native confidence descriptor."},
        {"page coverage differs in tentative frames",
         [](DiarizationWorkerSessionReply& r, const Call& call) {
             if (call.selector == "readConfidencePage:withReply:") r.coverage->tentativeOutputFrameCount = 1;
         },
         "The worker returned an invalid confidence page."},
        {"a wrong digest",
         [](DiarizationWorkerSessionReply& r, const Call& call) {
             if (call.selector == "finalizeSession:withReply:") r.confidenceDescriptor->scoresSHA256 = std::string(64, 'a');
         },
         "The native confidence timeline was incomplete or failed integrity validation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        run.start();
        run.append(ramp(80'000, 0));
        run.worker->spoil = c.spoil;
        Running<SessionDiarizationFinalResult> finalize(
            run.service.client->finalizeSession(run.finalizeRequest(run.accepted)));
        EXPECT_EQ(clientErrorOf(finalize.error()), ClientError::invalidOutput(c.detail));
        EXPECT_TRUE(run.state().activeSession);
        EXPECT_FALSE(run.state().finalizedLocalSession);
    }
}

// -------------------------------------------------------------------- abort

TEST(DiarizationSessions, AbortEndsTheActiveAttemptOrReturnsAtOnceForAFinishedOne) {
    SessionRun run;
    run.start();
    run.append(ramp(500, 0));
    const SessionDiarizationAbortRequest abort{run.begin.sessionID, run.begin.attemptID, run.begin.controllerGenerationID};
    Running<void>(run.service.client->abortSession(abort)).get();
    EXPECT_EQ(run.callsOf("abortSession:withReply:"), 1u);
    EXPECT_FALSE(run.state().activeSession);
    EXPECT_EQ(run.state().retirementEligibleSession, run.identity());

    // The same attempt again: nothing is sent.
    Running<void>(run.service.client->abortSession(abort)).get();
    EXPECT_EQ(run.callsOf("abortSession:withReply:"), 1u);

    // Another attempt is not the client's to abort.
    Running<void> other(
        run.service.client->abortSession({run.begin.sessionID, UUID::random(), run.begin.controllerGenerationID}));
    EXPECT_EQ(clientErrorOf(other.error()), ClientError::invalidConfiguration("Abort does not own the current attempt."));
}

TEST(DiarizationSessions, AbortingWhileTheWorkerExitsFinishesLocally) {
    SessionRun run;
    run.start();
    run.worker->silent = true;
    const SessionDiarizationAbortRequest abort{run.begin.sessionID, run.begin.attemptID, run.begin.controllerGenerationID};
    Running<void> aborting(run.service.client->abortSession(abort));
    EXPECT_FALSE(aborting.done());
    run.service.last().interrupt();
    aborting.get();
    EXPECT_FALSE(run.state().activeSession);
    EXPECT_EQ(run.state().retirementEligibleSession, run.identity());
}

TEST(DiarizationSessions, AnAbortThatFailsItsIntegrityCheckBlocksTheClient) {
    SessionRun run;
    run.start();
    run.worker->spoil = [](DiarizationWorkerSessionReply& r, const Call& call) {
        if (call.selector == "abortSession:withReply:") r.state = DiarizationWorkerState::acceptingAudio;
    };
    Running<void> aborting(run.service.client->abortSession(
        {run.begin.sessionID, run.begin.attemptID, run.begin.controllerGenerationID}));
    EXPECT_EQ(clientErrorOf(aborting.error()), ClientError::protocolViolation("Abort returned an invalid terminal state."));
    EXPECT_EQ(run.state().lifecycle.state, Lifecycle::Case::blocked);
    EXPECT_EQ(run.state().lifecycle.failure->reason, DiarizationWorkerRecoveryReason::protocolIntegrityFailure);
    EXPECT_FALSE(run.state().activeSession);
}

// ----------------------------------------------------------- operation gate

TEST(DiarizationGate, OperationsRunOneAfterAnotherInArrivalOrder) {
    SessionRun run;
    run.start();
    run.worker->silent = true;
    Running<Coverage> first(run.service.client->append(run.appendRequest(ramp(10, 0))));
    auto secondRequest = run.appendRequest(ramp(10, 0));
    secondRequest.sequenceNumber = 1;
    secondRequest.sampleStart = 10;
    Running<Coverage> second(run.service.client->append(secondRequest));
    EXPECT_EQ(run.callsOf("appendPCM:pcmFloat32LittleEndian:withReply:"), 1u) << "the second waits for the gate";
    EXPECT_EQ(run.state().operationWaiters.size(), 1u);

    // The worker answers the first; only then does the second reach its body.
    run.worker->silent = false;
    auto& connection = run.service.last();
    auto reply = sessionReply(connection, connection.calls.back().request, DiarizationWorkerState::acceptingAudio);
    reply.coverage = coverageOf(10, 1);
    auto& workerSide = run.worker->sessions[&connection];
    workerSide.samples.resize(10);
    workerSide.nextSequence = 1;
    connection.answerLast(encodeWireRecord(reply));
    EXPECT_EQ(first.get().acceptedSampleCount, 10u);
    EXPECT_EQ(second.get().acceptedSampleCount, 20u);
    EXPECT_FALSE(run.state().operationOwner);
}

TEST(DiarizationGate, ACancelledWaiterLeavesTheQueueAndTheOthersAreServedInOrder) {
    FakeService service;
    auto self = service.client->state();
    const UUID owner = Running<UUID>(State::acquireOperation(self, {})).get();
    CancellationSource cancelSecond;
    Running<UUID> first(State::acquireOperation(self, {}));
    Running<UUID> second(State::acquireOperation(self, cancelSecond.token()));
    Running<UUID> third(State::acquireOperation(self, {}));
    ASSERT_EQ(self->operationWaiters.size(), 3u);

    cancelSecond.cancel();
    platform::async::test::drainEvents();
    EXPECT_THROW(second.get(), CancellationError);
    EXPECT_EQ(self->operationWaiters.size(), 2u);

    self->operationSession = Identity{UUID::random(), UUID::random(), UUID::random()};
    self->releaseOperation(UUID::random());  // not the owner: nothing happens
    EXPECT_EQ(self->operationOwner, owner);
    self->releaseOperation(owner);
    EXPECT_FALSE(self->operationSession) << "releasing clears the previous owner's session";
    const UUID firstToken = first.get();
    EXPECT_FALSE(third.done());
    self->releaseOperation(firstToken);
    const UUID thirdToken = third.get();
    self->releaseOperation(thirdToken);
    EXPECT_FALSE(self->operationOwner);
}

TEST(DiarizationGate, AnUnreportedExitIsReportedOnceToTheNextOperation) {
    SessionRun run;
    run.start();
    const UUID generation = run.service.last().generation;
    auto& state = run.state();
    state.lifecycleFence.unreportedConfirmation = State::LifecycleFence::Confirmation{generation};
    const SessionDiarizationResetRequest reset{run.begin.sessionID, run.begin.attemptID, UUID::random(),
                                               run.begin.controllerGenerationID};
    Running<void> first(run.service.client->resetSession(reset));
    EXPECT_EQ(clientErrorOf(first.error()), ClientError::workerExited(generation));
    Running<void>(run.service.client->resetSession(reset)).get();
}

TEST(DiarizationGate, ACallerCancelledWhileWaitingForASharedTaskStopsAloneAndTheTaskGoesOn) {
    FakeService service;
    auto self = service.client->state();
    platform::async::Promise<void> gate;
    auto body = [](platform::async::Promise<void> p) -> QCoro::Task<void> { co_await p; };
    platform::async::SharedTask<void> task(body(gate));
    CancellationSource source;
    Running<void> cancelled(State::waitForSharedTask(self, task, source.token()));
    Running<void> staying(State::waitForSharedTask(self, task, {}));
    source.cancel();
    platform::async::test::drainEvents();
    EXPECT_THROW(cancelled.get(), CancellationError);
    EXPECT_FALSE(staying.done());
    gate.continuation().resume();
    staying.get();
    // A task that has already finished: the waiter returns at once.
    Running<void>(State::waitForSharedTask(self, task, {})).get();
}

}  // namespace
}  // namespace velnor::diarizationtest
