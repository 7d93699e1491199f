// Session operations of the diarization worker client: the operation gate,
// the public entry steps, and begin, append, reset, finalise and abort. The
// client counts accepted samples and sequence numbers itself and changes its
// session records only after the worker has echoed exactly what it predicts.

#include <QMetaObject>
#include <QObject>

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "platform/async/continuation.h"
#include "platform/foundation/clock.h"
#include "speech/diarization/diarization_worker_client_p.h"
#include "speech/records/wire_coding.h"

namespace velnor {

// Ends the resource-telemetry operation on every way out.
class DiarizationTelemetryOperation {
public:
    DiarizationTelemetryOperation(std::shared_ptr<DiarizationWorkerTelemetrySink> sink, std::string activity)
        : sink_(std::move(sink)), activity_(std::move(activity)) {
        sink_->beginOperation(activity_);
    }
    ~DiarizationTelemetryOperation() {
        const auto raw = platform::foundation::SystemClock::shared()->monotonicRaw();
        sink_->endOperation(activity_, std::chrono::duration<double>(raw).count());
    }
    DiarizationTelemetryOperation(const DiarizationTelemetryOperation&) = delete;
    DiarizationTelemetryOperation& operator=(const DiarizationTelemetryOperation&) = delete;

private:
    std::shared_ptr<DiarizationWorkerTelemetrySink> sink_;
    std::string activity_;
};

namespace {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using ClientError = DiarizationWorkerClientError;
using State = DiarizationWorkerClient::State;
using Identity = DiarizationWorkerSessionIdentity;
using Operation = DiarizationRecoveryOperation;

constexpr double kSessionHandshakeTimeoutSeconds = 15;
constexpr uint64_t kMaxAppendSamples = 1'920'000;
constexpr uint64_t kMaxSessionSamples = 460'800'000;

constexpr const char* kFrameCoverage = "The worker returned invalid source or frame coverage.";
constexpr const char* kFinalizeIncompleteDescriptor = "Finalize did not return a complete native confidence descriptor.";

// Runs an entry step's body as the client's one operation: a worker exit not
// reported yet fails it first, the telemetry operation (when named) spans the
// body, and the operation is released on every way out.
template <class T, class Body>
QCoro::Task<T> asOperation(std::shared_ptr<State> self, CancellationToken token, const char* activity, Body body) {
    auto acquired = State::acquireOperation(self, token);
    const UUID owner = co_await acquired;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    try {
        if (auto confirmation = self->takeUnreportedConfirmation())
            throw ClientError::workerExited(confirmation->generationID);
        std::optional<DiarizationTelemetryOperation> operation;
        if (activity) operation.emplace(self->resourceTelemetry, activity);
        auto awaited = body();
        if constexpr (std::is_void_v<T>) {
            co_await awaited;
        } else {
            result = co_await awaited;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    self->releaseOperation(owner);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

// Feeds a shared task's outcome into a box.
QCoro::Task<void> settleInto(platform::async::SharedTask<void> task, std::shared_ptr<VoidContinuationBox> box) {
    std::exception_ptr failure;
    try {
        auto awaited1 = task.value();
        co_await awaited1;
    } catch (...) {
        failure = std::current_exception();
    }
    box->complete(failure);
}

bool emptyFrames(const DiarizationWorkerCoverage& coverage) {
    return coverage.centeredMelFrameCount == 0 && coverage.finalizedOutputFrameCount == 0 &&
           coverage.tentativeOutputFrameCount == 0 &&
           coverage.outputFrameDurationSeconds == kDiarizationFrameDurationSeconds;
}

DiarizationWorkerCoverage emptyCoverage() {
    DiarizationWorkerCoverage coverage;
    coverage.outputFrameDurationSeconds = kDiarizationFrameDurationSeconds;
    return coverage;
}

DiarizationWorkerRequestEnvelope envelopeFor(const State& state, const DiarizationWorkerClient::ConnectionRecord& r) {
    return DiarizationWorkerRequestEnvelope::make(state.clientInstanceID, r.connectionBindingID, r.workerGenerationID);
}

SessionDiarizationFinalResult convertResult(const Identity& identity, const DiarizationWorkerResult& result,
                                            const DiarizationWorkerTelemetry& telemetry) {
    const auto& timeline = result.speakerConfidenceTimeline;
    if (timeline.frameCount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw ClientError::protocolViolation("The confidence frame count exceeded app address space.");

    SessionDiarizationFinalResult out;
    out.sessionID = identity.sessionID;
    out.attemptID = identity.attemptID;
    out.modelID = result.model.modelID;
    out.modelProfileID = result.model.profileID;
    out.inputSampleCount = result.coverage.acceptedSampleCount;
    out.centeredMelFrameCount = result.coverage.centeredMelFrameCount;
    out.outputFrameCount = result.coverage.finalizedOutputFrameCount;
    out.outputFrameDurationSeconds = result.coverage.outputFrameDurationSeconds;
    for (const auto& lane : result.activeLanes) {
        SessionDiarizationLane converted;
        converted.laneID = lane.laneID;
        converted.laneIndex = lane.laneIndex;
        converted.coalescedSpeechDurationSeconds = lane.coalescedSpeechDurationSeconds;
        converted.firstSpeechTimeSeconds = lane.firstSpeechSeconds;
        converted.meanSpeechProbability = lane.meanActiveProbability;
        converted.maximumSpeechProbability = lane.maximumProbability;
        for (const auto& segment : lane.segments)
            converted.segments.push_back(
                {segment.startTimeSeconds, segment.endTimeSeconds, segment.meanActivityProbability});
        out.lanes.push_back(std::move(converted));
    }

    SpeakerConfidenceTimeline& speakers = out.speakerConfidenceTimeline;
    speakers.speakerIDs = timeline.laneIDs;
    speakers.frameDurationSeconds = timeline.frameDurationSeconds;
    speakers.timelineOffsetSeconds = timeline.timelineOffsetSeconds;
    speakers.frameCount = static_cast<int64_t>(timeline.frameCount);
    speakers.scores = timeline.scores;
    const size_t lanes = timeline.laneIDs.size();
    speakers.activeSpeakerCounts.reserve(timeline.frameCount);
    for (uint64_t frame = 0; frame < timeline.frameCount; ++frame) {
        uint8_t active = 0;
        for (size_t lane = 0; lane < lanes; ++lane)
            active += timeline.scores[frame * lanes + lane] > 0.5f ? 1 : 0;
        speakers.activeSpeakerCounts.push_back(active);
    }

    out.performanceTelemetry = SessionDiarizationPerformanceTelemetry{
        telemetry.modelLoadSeconds,     telemetry.cumulativeInferenceSeconds, telemetry.finalizationSeconds,
        telemetry.sessionWorkerSeconds, telemetry.peakResidentBytes,          telemetry.peakPhysicalFootprintBytes,
        telemetry.worstThermalState};
    return out;
}

}  // namespace

// ------------------------------------------------------------ operation gate

QCoro::Task<UUID> State::acquireOperation(std::shared_ptr<State> self, CancellationToken token) {
    token.throwIfCancelled();
    const UUID owner = UUID::random();
    if (!self->operationOwner) {
        self->operationOwner = owner;
        co_return owner;
    }
    platform::async::Promise<void> granted;
    self->operationWaiters.emplace_back(owner, std::make_shared<VoidContinuation>(granted.continuation()));

    // The handler may run on any thread; the queue is touched only here.
    std::weak_ptr<State> weak = self;
    QObject* target = self->context;
    auto hook = token.onCancel([weak, target, owner] {
        QMetaObject::invokeMethod(
            target,
            [weak, owner] {
                if (auto state = weak.lock()) state->cancelOperationWaiter(owner);
            },
            Qt::QueuedConnection);
    });
    std::exception_ptr failure;
    try {
        co_await granted;
    } catch (...) {
        failure = std::current_exception();
    }
    hook.remove();
    if (failure) std::rethrow_exception(failure);
    if (token.isCancelled()) {
        // Granted and cancelled at about the same time: pass the gate on.
        self->releaseOperation(owner);
        throw CancellationError();
    }
    co_return owner;
}

void State::releaseOperation(const UUID& owner) {
    if (operationOwner != owner) return;
    operationSession.reset();
    if (operationWaiters.empty()) {
        operationOwner.reset();
        return;
    }
    auto [next, waiter] = std::move(operationWaiters.front());
    operationWaiters.pop_front();
    operationOwner = next;
    waiter->resume();
}

void State::cancelOperationWaiter(const UUID& owner) {
    for (auto it = operationWaiters.begin(); it != operationWaiters.end(); ++it) {
        if (it->first != owner) continue;
        auto waiter = std::move(it->second);
        operationWaiters.erase(it);
        waiter->resumeThrowing(std::make_exception_ptr(CancellationError()));
        return;
    }
}

QCoro::Task<void> State::waitForSharedTask(std::shared_ptr<State> /*self*/, platform::async::SharedTask<void> task,
                                           CancellationToken token) {
    auto box = std::make_shared<VoidContinuationBox>();
    auto hook = token.onCancel([box] { box->complete(std::make_exception_ptr(CancellationError())); });
    if (token.isCancelled()) {
        hook.remove();
        throw CancellationError();
    }
    platform::async::Promise<void> done;
    box->attach(done.continuation());
    settleInto(std::move(task), box);
    std::exception_ptr failure;
    try {
        co_await done;
    } catch (...) {
        failure = std::current_exception();
    }
    hook.remove();
    if (failure) std::rethrow_exception(failure);
}

// -------------------------------------------------------------- entry steps

QCoro::Task<DiarizationWorkerCoverage> DiarizationWorkerClient::beginSession(SessionDiarizationBeginRequest request,
                                                                             CancellationToken token) {
    auto self = state_;
    auto awaited2 = State::acquireOperation(self, token);
    const UUID owner = co_await awaited2;
    const Identity identity{request.sessionID, request.attemptID, request.controllerGenerationID};
    bool sending = false;
    std::exception_ptr failure;
    DiarizationWorkerCoverage coverage;
    try {
        self->operationSession = identity;
        if (self->retirementTask) {
            auto awaited3 = State::waitForSharedTask(self, *self->retirementTask, token);
            co_await awaited3;
        }
        if (const auto* recorded = self->lifecycle.recoveryFailure()) {
            const DiarizationWorkerRecoveryFailure waitFor = *recorded;
            auto awaited4 = State::recover(self, waitFor, token);
            co_await awaited4;
        }
        token.throwIfCancelled();
        if (auto confirmation = self->takeUnreportedConfirmation())
            throw ClientError::workerExited(confirmation->generationID);
        DiarizationTelemetryOperation operation(self->resourceTelemetry, "preparing");
        sending = true;
        auto awaited5 = State::beginBody(self, request, token);
        coverage = co_await awaited5;
    } catch (...) {
        failure = std::current_exception();
    }
    // A begin whose caller gave up after the request went out leaves the
    // generation in an unknown state.
    if (sending) self->requireRecoveryAfterCancelledBegin(identity, token);
    self->releaseOperation(owner);
    if (failure) std::rethrow_exception(failure);
    co_return coverage;
}

QCoro::Task<DiarizationWorkerCoverage> DiarizationWorkerClient::append(SessionDiarizationAppendRequest request,
                                                                       CancellationToken token) {
    auto self = state_;
    auto body = [self, token, request = std::move(request)]() mutable {
        return State::appendBody(self, std::move(request), token);
    };
    auto awaited6 = asOperation<DiarizationWorkerCoverage>(self, token, "inference", std::move(body));
    co_return co_await awaited6;
}

QCoro::Task<SessionDiarizationFinalResult> DiarizationWorkerClient::finalizeSession(
    SessionDiarizationFinalizeRequest request, CancellationToken token) {
    auto self = state_;
    auto body = [self, token, &request] { return State::finalizeBody(self, request, token); };
    auto awaited8 = asOperation<SessionDiarizationFinalResult>(self, token, "inference", std::move(body));
    co_return co_await awaited8;
}

QCoro::Task<void> DiarizationWorkerClient::resetSession(SessionDiarizationResetRequest request,
                                                        CancellationToken token) {
    auto self = state_;
    auto body = [self, token, &request] { return State::resetBody(self, request, token); };
    auto awaited10 = asOperation<void>(self, token, nullptr, std::move(body));
    co_await awaited10;
}

// ------------------------------------------------------------------- bodies

QCoro::Task<DiarizationWorkerCoverage> State::beginBody(std::shared_ptr<State> self,
                                                        SessionDiarizationBeginRequest request,
                                                        CancellationToken token) {
    const Identity identity{request.sessionID, request.attemptID, request.controllerGenerationID};
    if (self->activeSession || !std::isfinite(request.timelineOffsetSeconds) || request.timelineOffsetSeconds < 0)
        throw ClientError::invalidConfiguration("Only one valid diarization session may be active.");
    auto awaited12 = connectedRecord(self, kSessionHandshakeTimeoutSeconds, token);
    const ConnectionRecord record = co_await awaited12;

    DiarizationWorkerBeginSessionRequest begin;
    begin.envelope = envelopeFor(*self, record);
    begin.session = identity;
    begin.timelineOffsetSeconds = request.timelineOffsetSeconds;
    begin.configuration = DiarizationWorkerConfiguration::pinned();
    begin.safeguards = DiarizationWorkerSafeguardPolicy::pinned();
    auto beginInvoke = invokeFor(Operation::begin);
    auto awaited13 = sendSessionRequest(
        self, begin, Operation::begin, identity, std::nullopt, record, std::move(beginInvoke), token);
    const DiarizationWorkerSessionReply reply = co_await awaited13;

    if (reply.state != DiarizationWorkerState::acceptingAudio || reply.result || !reply.coverage ||
        reply.coverage->acceptedSampleCount != 0 || reply.coverage->nextSequenceNumber != 0)
        throw ClientError::protocolViolation("Begin did not return empty accepting-audio coverage.");
    if (!emptyFrames(*reply.coverage)) throw ClientError::protocolViolation(kFrameCoverage);

    self->activeSession = LocalSession{identity, request.timelineOffsetSeconds, 0, 0};
    self->finalizedLocalSession.reset();
    self->retirementEligibleSession.reset();
    co_return emptyCoverage();
}

QCoro::Task<DiarizationWorkerCoverage> State::appendBody(std::shared_ptr<State> self,
                                                         SessionDiarizationAppendRequest request,
                                                         CancellationToken token) {
    const Identity identity{request.sessionID, request.attemptID, request.controllerGenerationID};
    const uint64_t n = request.samples.size();
    bool valid = self->activeSession && self->activeSession->identity == identity &&
                 request.sequenceNumber == self->activeSession->nextSequenceNumber &&
                 request.sampleStart == self->activeSession->acceptedSampleCount && n >= 1 && n <= kMaxAppendSamples;
    if (valid) {
        for (float sample : request.samples) {
            if (!std::isfinite(sample)) {
                valid = false;
                break;
            }
        }
    }
    if (!valid) throw ClientError::invalidAudio("PCM append identity, sequence, range, or samples were invalid.");
    auto awaited14 = connectedRecord(self, kSessionHandshakeTimeoutSeconds, token);
    const ConnectionRecord record = co_await awaited14;

    auto append = makeDiarizationAppend(envelopeFor(*self, record), identity, request.sequenceNumber,
                                        request.sampleStart, request.samples);
    if (!append) throw ClientError::invalidAudio("PCM append identity, sequence, range, or samples were invalid.");
    auto invoke = invokeFor(Operation::append, std::move(append->pcm));
    auto awaited15 = sendSessionRequest(self, append->request, Operation::append, identity, std::nullopt, record,
                                        std::move(invoke), token);
    const DiarizationWorkerSessionReply reply = co_await awaited15;

    const uint64_t accepted = request.sampleStart + n;
    if (reply.state != DiarizationWorkerState::acceptingAudio || reply.result || !reply.coverage ||
        reply.coverage->acceptedSampleCount != accepted ||
        reply.coverage->nextSequenceNumber != request.sequenceNumber + 1)
        throw ClientError::invalidOutput("Append did not acknowledge the exact ordered PCM range.");
    const DiarizationWorkerCoverage& coverage = *reply.coverage;
    const auto predicted = centeredFrameCount(accepted);
    if (accepted > kMaxSessionSamples || !predicted || coverage.centeredMelFrameCount != *predicted ||
        coverage.centeredMelFrameCount < coverage.finalizedOutputFrameCount ||
        coverage.centeredMelFrameCount < coverage.tentativeOutputFrameCount ||
        coverage.outputFrameDurationSeconds != kDiarizationFrameDurationSeconds)
        throw ClientError::protocolViolation(kFrameCoverage);

    // The session may have been cleared while the request was out.
    if (!self->activeSession || self->activeSession->identity != identity)
        throw ClientError::workerExited(record.workerGenerationID);
    self->activeSession->acceptedSampleCount = accepted;
    self->activeSession->nextSequenceNumber = coverage.nextSequenceNumber;
    co_return coverage;
}

QCoro::Task<void> State::resetBody(std::shared_ptr<State> self, SessionDiarizationResetRequest request,
                                   CancellationToken token) {
    const Identity current{request.sessionID, request.currentAttemptID, request.controllerGenerationID};
    const Identity replacement{request.sessionID, request.replacementAttemptID, request.controllerGenerationID};
    if (!self->activeSession || self->activeSession->identity != current ||
        request.replacementAttemptID == request.currentAttemptID)
        throw ClientError::invalidConfiguration("Reset did not fence the current session and a new attempt.");
    const double offset = self->activeSession->timelineOffsetSeconds;
    auto awaited16 = connectedRecord(self, kSessionHandshakeTimeoutSeconds, token);
    const ConnectionRecord record = co_await awaited16;

    DiarizationWorkerResetSessionRequest reset;
    reset.envelope = envelopeFor(*self, record);
    reset.session = current;
    reset.replacementAttemptID = request.replacementAttemptID;
    auto resetInvoke = invokeFor(Operation::reset);
    auto awaited17 = sendSessionRequest(
        self, reset, Operation::reset, replacement, current, record, std::move(resetInvoke), token);
    const DiarizationWorkerSessionReply reply = co_await awaited17;

    if (reply.state != DiarizationWorkerState::acceptingAudio || reply.result || !reply.coverage ||
        reply.coverage->acceptedSampleCount != 0 || reply.coverage->nextSequenceNumber != 0)
        throw ClientError::protocolViolation("Reset did not return replacement-attempt sample-zero coverage.");
    if (!emptyFrames(*reply.coverage)) throw ClientError::protocolViolation(kFrameCoverage);

    self->activeSession = LocalSession{replacement, offset, 0, 0};
    self->finalizedLocalSession.reset();
    self->retirementEligibleSession.reset();
}

QCoro::Task<SessionDiarizationFinalResult> State::finalizeBody(std::shared_ptr<State> self,
                                                               SessionDiarizationFinalizeRequest request,
                                                               CancellationToken token) {
    const Identity identity{request.sessionID, request.attemptID, request.controllerGenerationID};
    if (self->finalizedLocalSession && self->finalizedLocalSession->identity == identity) {
        if (self->finalizedLocalSession->authoritativeSampleCount == request.authoritativeSampleCount)
            co_return SessionDiarizationFinalResult(self->finalizedLocalSession->result);  // a copy, not a move
        throw ClientError::invalidAudio("A finalized attempt cannot be reopened with another sample count.");
    }
    if (!self->activeSession || self->activeSession->identity != identity ||
        request.authoritativeSampleCount != self->activeSession->acceptedSampleCount ||
        request.authoritativeSampleCount == 0)
        throw ClientError::invalidAudio("Finalization did not match authoritative accepted PCM coverage.");
    const LocalSession kept = *self->activeSession;
    auto awaited18 = connectedRecord(self, kSessionHandshakeTimeoutSeconds, token);
    const ConnectionRecord record = co_await awaited18;

    DiarizationWorkerFinalizeSessionRequest finalize;
    finalize.envelope = envelopeFor(*self, record);
    finalize.session = identity;
    finalize.authoritativeSampleCount = request.authoritativeSampleCount;
    auto finalizeInvoke = invokeFor(Operation::finalize);
    auto awaited19 = sendSessionRequest(
        self, finalize, Operation::finalize, identity, std::nullopt, record, std::move(finalizeInvoke), token);
    const DiarizationWorkerSessionReply reply = co_await awaited19;
    if (reply.state != DiarizationWorkerState::finalized || reply.result || !reply.confidenceDescriptor ||
        !reply.coverage || reply.coverage->nextSequenceNumber != kept.nextSequenceNumber)
        throw ClientError::invalidOutput(kFinalizeIncompleteDescriptor);

    auto awaited20 = readConfidenceTimeline(
        self, record, identity, reply, request.authoritativeSampleCount, kept.timelineOffsetSeconds, token);
    const DiarizationWorkerResult result = co_await awaited20;
    SessionDiarizationFinalResult converted = convertResult(identity, result, reply.telemetry);

    self->finalizedLocalSession = FinalizedLocalSession{identity, request.authoritativeSampleCount, converted};
    self->retirementEligibleSession = identity;
    self->activeSession.reset();
    co_return converted;
}

// -------------------------------------------------------------------- abort

void State::finishLocally(const Identity& identity) {
    activeSession.reset();
    finalizedLocalSession.reset();
    retirementEligibleSession = identity;
}

QCoro::Task<void> State::abortActiveSession(std::shared_ptr<State> self, Identity identity, CancellationToken token) {
    if (!self->activeSession && self->retirementEligibleSession == identity) co_return;
    if (!self->activeSession || self->activeSession->identity != identity)
        throw ClientError::invalidConfiguration("Abort did not fence the currently active session.");
    auto awaited21 = connectedRecord(self, kSessionHandshakeTimeoutSeconds, token);
    const ConnectionRecord record = co_await awaited21;
    DiarizationWorkerAbortSessionRequest abort{envelopeFor(*self, record), identity};
    auto abortInvoke = invokeFor(Operation::abort);
    auto awaited22 = sendSessionRequest(
        self, abort, Operation::abort, identity, std::nullopt, record, std::move(abortInvoke), token);
    const DiarizationWorkerSessionReply reply = co_await awaited22;
    if (reply.state != DiarizationWorkerState::aborted || reply.result)
        throw ClientError::protocolViolation("Abort returned an invalid terminal state.");
    self->finishLocally(identity);
}

QCoro::Task<void> DiarizationWorkerClient::abortSession(SessionDiarizationAbortRequest request,
                                                        CancellationToken token) {
    auto self = state_;
    auto awaited23 = State::acquireOperation(self, token);
    const UUID owner = co_await awaited23;
    const Identity identity{request.sessionID, request.attemptID, request.controllerGenerationID};
    std::exception_ptr failure;
    try {
        do {
            if (self->retirementTask) {
                if (self->retirementTaskSession != identity)
                    throw ClientError::invalidConfiguration("Abort does not own the retiring attempt.");
                auto awaited24 = State::waitForSharedTask(self, *self->retirementTask, token);
                co_await awaited24;
                break;
            }
            if (const auto* recorded = self->lifecycle.recoveryFailure(); recorded && recorded->session == identity) {
                const DiarizationWorkerRecoveryFailure waitFor = *recorded;
                auto awaited25 = State::recover(self, waitFor, token);
                co_await awaited25;
                self->lastRetiredSession = identity;
                break;
            }
            if (self->lastInterruptedSession == identity) {
                if (self->takeUnreportedConfirmation()) {
                    self->finishLocally(identity);
                    break;
                }
            }
            const bool owns = (self->activeSession && self->activeSession->identity == identity) ||
                              self->retirementEligibleSession == identity;
            if (!owns) throw ClientError::invalidConfiguration("Abort does not own the current attempt.");

            const std::optional<ConnectionRecord> remembered = self->connectionRecord;
            std::exception_ptr aborted;
            try {
                auto awaited26 = State::abortActiveSession(self, identity, token);
                co_await awaited26;
            } catch (...) {
                aborted = std::current_exception();
            }
            if (!aborted) break;
            try {
                std::rethrow_exception(aborted);
            } catch (const ClientError& error) {
                if (error.kind() == ClientError::Kind::workerExited) {
                    self->finishLocally(identity);
                    break;
                }
                if (remembered) {
                    const bool integrity = error.kind() == ClientError::Kind::protocolViolation ||
                                           error.kind() == ClientError::Kind::invalidOutput;
                    self->requireRecovery(remembered->id, integrity
                                                              ? DiarizationWorkerRecoveryReason::protocolIntegrityFailure
                                                              : DiarizationWorkerRecoveryReason::abortFailed);
                }
            } catch (...) {
                if (remembered) self->requireRecovery(remembered->id, DiarizationWorkerRecoveryReason::abortFailed);
            }
            if (self->activeSession && self->activeSession->identity == identity) self->activeSession.reset();
            if (self->finalizedLocalSession && self->finalizedLocalSession->identity == identity)
                self->finalizedLocalSession.reset();
            if (self->retirementEligibleSession == identity) self->retirementEligibleSession.reset();
            std::string description = "unknown";
            try {
                std::rethrow_exception(aborted);
            } catch (const std::exception& e) {
                description = e.what();
            }
            self->logger.error("Stateful diarization abort failed: {}", platform::log::pub(description));
            std::rethrow_exception(aborted);
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    self->releaseOperation(owner);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velnor
