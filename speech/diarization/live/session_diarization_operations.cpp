// The worker operations of the drain loop: the protected-inference
// procedure, begin, append and finalize, and the resource waits around them.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/async/sleep.h"
#include "platform/foundation/clock.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/diarization/live/session_diarization_controller_p.h"
#include "speech/records/diarization_records.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "speech/transcription_service/xpc_transcription_service.h"

namespace velnor::live_diarization {

namespace {

using Reason = LocalSpeechResourceAdmissionReason;
using MemoryPressure = TranscriptionComputeHeadroom::MemoryPressureState;
using OffloadCheck = std::function<QCoro::Task<std::optional<Reason>>()>;

// Thrown and caught inside the begin operation.
struct LiveMemoryDeferralRequired {
    SessionDiarizationMemoryDeferralTrigger trigger;
};
struct DeferredParakeetOffloadPending {};

MemoryPressure pressureOf(const State& state) {
    return state.config.memoryPressure ? state.config.memoryPressure() : MemoryPressure::unknown;
}

QCoro::Task<ParakeetModelOffloadStatus> offloadStatus(std::function<QCoro::Task<ParakeetModelOffloadStatus>()> status) {
    // Without a transcription coordinator nothing can confirm the offload.
    if (!status) co_return ParakeetModelOffloadStatus::unconfirmed;
    auto task = status();
    const ParakeetModelOffloadStatus value = co_await task;
    co_return value;
}

QCoro::Task<bool> askBool(const std::function<QCoro::Task<bool>()>& closure) {
    if (!closure) co_return false;
    auto task = closure();
    const bool value = co_await task;
    co_return value;
}

QCoro::Task<void> waitForCaptureStartups(Self self, Token token) {
    auto gate = stateOf(*self).config.captureStartupPriorityGate;
    if (!gate) co_return;
    auto wait = gate->waitForCaptureStartupPriority(token);
    co_await wait;
}

std::optional<double> effectiveResourceWaitDeadline(State& state, const WorkerOwnership& o) {
    RuntimeSession* session = currentSession(state, o);
    if (!session) return std::nullopt;
    if (session->resourceWaitWallDeadline && currentDate(state) >= *session->resourceWaitWallDeadline)
        return admissionNow(state);
    return session->resourceWaitDeadline;
}

QCoro::Task<void> restartAfterResourceWait(Self self, WorkerOwnership o, Token token);

QCoro::Task<void> handleBlockedResourceWait(Self self, WorkerOwnership o, Reason reason, double blockedSeconds,
                                            Token token) {
    State& state = stateOf(*self);
    if (token.isCancelled()) throwCancelled();
    RuntimeSession* session = currentSession(state, o);
    if (!session) throwCancelled();
    session->resourceWaitReason = reason;
    if ((session->recordingStopped || session->finalizationRequested) && !session->resourceWaitDeadline) {
        session->resourceWaitDeadline = admissionNow(state) + state.config.postStopResourceWaitCeiling;
        session->resourceWaitWallDeadline =
            currentDate(state).addingTimeInterval(state.config.postStopResourceWaitCeiling);
    }
    if (session->resourceWaitWallDeadline && currentDate(state) >= *session->resourceWaitWallDeadline)
        throw LocalSpeechAdmissionWaitError::deadlineExceeded();
    const double now = admissionNow(state);
    const auto deadline = effectiveResourceWaitDeadline(state, o);
    if (deadline && *deadline <= now) throw LocalSpeechAdmissionWaitError::deadlineExceeded();
    if (blockedSeconds >= state.config.memoryRetirementDelay &&
        (reason == Reason::memory || reason == Reason::thermalAndMemory) && session->clientSessionBegun) {
        if (state.pendingWorkerRetirementOwnership == o) co_return;
        auto restart = restartAfterResourceWait(self, o, token);
        co_await restart;
        throwCancelled();  // the wait ends; the drain loop begins the new attempt
    }
}

LocalSpeechResourceAdmission::WaitOptions waitOptions(const Self& self, const WorkerOwnership& o, double horizon,
                                                      OffloadCheck check, Token token) {
    std::weak_ptr<SessionDiarizationController> weak = self;
    LocalSpeechResourceAdmission::WaitOptions options;
    options.context = {o.sessionID, LocalSpeechWorkload::diarization};
    options.holdReason = Reason::recovering;
    options.holdUntil = horizon;
    options.gate = std::move(check);
    options.deadline = [weak, o]() -> QCoro::Task<std::optional<double>> {
        Self strong = weak.lock();
        if (!strong) co_return std::nullopt;
        co_return effectiveResourceWaitDeadline(stateOf(*strong), o);
    };
    options.onWait = [weak, o, token](Reason reason, double seconds) -> QCoro::Task<void> {
        Self strong = weak.lock();
        if (!strong) throwCancelled();
        auto handle = handleBlockedResourceWait(strong, o, reason, seconds, token);
        co_await handle;
    };
    return options;
}

// Runs operation under admission, the capture start gate and the one
// inference permit; retries only when admission is lost after the permit
// was taken, never the operation itself.
template <typename T>
QCoro::Task<T> runProtectedInference(Self self, WorkerOwnership o, Token token,
                                     std::function<QCoro::Task<T>()> operation) {
    State& state = stateOf(*self);
    auto firstWait = waitForResourceAdmission(self, o, token);
    co_await firstWait;
    RuntimeSession* session = currentSession(state, o);
    if (!session) throwCancelled();

    OffloadCheck check;
    if (!(session->hasLiveInput && !session->finalizationRequested)) {
        std::optional<bool> alwaysAsk;
        if (!session->memoryDeferralTrigger) alwaysAsk = !session->clientSessionBegun;
        else if (session->clientSessionBegun) alwaysAsk = false;
        if (alwaysAsk) {
            auto pressure = state.config.memoryPressure;
            auto status = state.config.parakeetModelOffloadStatus;
            const bool ask = *alwaysAsk;
            check = [pressure, status, ask]() -> QCoro::Task<std::optional<Reason>> {
                const auto read = [&] { return pressure ? pressure() : MemoryPressure::unknown; };
                if (!ask && read() != MemoryPressure::warning) co_return std::nullopt;
                auto statusTask = offloadStatus(status);
                const ParakeetModelOffloadStatus value = co_await statusTask;
                if (value == ParakeetModelOffloadStatus::unconfirmed && read() == MemoryPressure::warning)
                    co_return Reason::memory;
                co_return std::nullopt;
            };
        }
    }

    double horizon = 0;
    auto arbiter = state.config.inferenceArbiter;
    auto admission = state.config.resourceAdmission;
    auto telemetry = state.config.telemetry;
    while (true) {
        if (token.isCancelled() || !currentSession(state, o)) throwCancelled();
        auto admitted = admission->withAdmission(waitOptions(self, o, horizon, check, token), token);
        co_await admitted;
        if (token.isCancelled() || !currentSession(state, o)) throwCancelled();
        std::optional<SessionResourceTelemetry::Operation> waiting;
        if (telemetry)
            waiting = telemetry->beginOperation(LocalSpeechWorkload::diarization, SessionResourceActivity::waiting);

        std::optional<LocalSpeechInferenceArbiter::Permit> permit;
        std::exception_ptr error;
        bool admissionChanged = false;
        std::optional<T> result;
        try {
            if (token.isCancelled()) throwCancelled();
            auto gate = waitForCaptureStartups(self, token);
            co_await gate;
            if (token.isCancelled()) throwCancelled();
            auto acquire = arbiter->acquire(LocalSpeechWorkload::diarization, token);
            permit = co_await acquire;
            if (token.isCancelled()) throwCancelled();
            auto gateAgain = waitForCaptureStartups(self, token);
            co_await gateAgain;
            if (token.isCancelled()) throwCancelled();
            if (telemetry && waiting) telemetry->record(*waiting);
            if (check) {
                auto checked = check();
                const std::optional<Reason> reason = co_await checked;
                if (reason) throw AdmissionChanged();
            }
            if (admission->evaluate().reason) throw AdmissionChanged();
            if (token.isCancelled() || !currentSession(state, o)) throwCancelled();
            auto run = operation();
            result.emplace(co_await run);
        } catch (const AdmissionChanged&) {
            admissionChanged = true;
        } catch (...) {
            error = std::current_exception();
        }
        if (permit) arbiter->release(permit->id);
        if (telemetry && waiting) telemetry->record(*waiting);
        if (admissionChanged) {
            if (check) horizon = admission->now() + 1.0;
            continue;
        }
        if (error) std::rethrow_exception(error);
        T value = std::move(*result);
        co_return value;
    }
}

struct Nothing {};

QCoro::Task<void> restartAfterResourceWait(Self self, WorkerOwnership o, Token token) {
    State& state = stateOf(*self);
    if (token.isCancelled() || !currentSession(state, o)) throwCancelled();
    if (state.pendingWorkerRetirementOwnership) throwCancelled();
    state.pendingWorkerRetirementOwnership = o;
    std::exception_ptr error;
    std::optional<SessionDiarizationWorkerRetirementOutcome> outcome;
    try {
        auto retire = retireWorkerUnderPermit(self, o);
        outcome = co_await retire;
    } catch (...) {
        error = std::current_exception();
    }
    RuntimeSession* session = nullptr;
    if (!error && (*outcome == SessionDiarizationWorkerRetirementOutcome::deferredBusy ||
                   *outcome == SessionDiarizationWorkerRetirementOutcome::superseded))
        error = std::make_exception_ptr(DiarizationWorkerClientError::inferenceAdmissionClosed());
    if (!error && !(session = currentSession(state, o))) error = std::make_exception_ptr(platform::async::CancellationError());
    if (!error && session->resourceRestartCount >= state.config.maximumResourceRestartCount)
        error = std::make_exception_ptr(ControllerError(ControllerError::Kind::resourceRecoveryExhausted));
    if (!error) {
        session->resourceRestartCount += 1;
        SessionDiarizationController::resetAttempt(*session, UUID::random(), false, false);
    }
    if (state.pendingWorkerRetirementOwnership == o) state.pendingWorkerRetirementOwnership.reset();
    if (state.workerOwnership == o) state.workerOwnership.reset();
    if (error) std::rethrow_exception(error);
    auto reader = state.config.audioReader;
    auto discard = reader->discardStreams(o.sessionID, o.generationID);
    co_await discard;
    scheduleDrain(self);
}

void checkLiveMemoryPressure(State& state, const BeginCandidate& c) {
    RuntimeSession* session = currentSession(state, c.sessionID, c.generationID, c.attemptID);
    if (!session) throwCancelled();
    if (session->memoryDeferralTrigger || !session->hasLiveInput || session->finalizationRequested) return;
    const MemoryPressure pressure = pressureOf(state);
    const double now = memoryNow(state);
    std::optional<SessionDiarizationMemoryDeferralTrigger> trigger;
    switch (pressure) {
        case MemoryPressure::warning:
            if (!session->memoryWarningSince) session->memoryWarningSince = now;
            else if (now - *session->memoryWarningSince >= 1.0)
                trigger = SessionDiarizationMemoryDeferralTrigger::systemWarning;
            break;
        case MemoryPressure::urgent: trigger = SessionDiarizationMemoryDeferralTrigger::systemUrgent; break;
        default: session->memoryWarningSince.reset(); break;
    }
    if (trigger) throw LiveMemoryDeferralRequired{*trigger};
}

bool isControllerError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ControllerError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Cancellation ends quietly, a controller error fails the session, anything
// else goes to worker failure handling.
QCoro::Task<void> routeFailure(Self self, std::exception_ptr error, UUID sessionID, UUID generationID, UUID attemptID,
                               DiarizationRecoveryOperation operation) {
    if (isCancellation(error)) co_return;
    if (isControllerError(error)) {
        auto fail = failSession(self, sessionID, generationID, error, false);
        co_await fail;
        co_return;
    }
    auto handle = handleWorkerFailure(self, error, sessionID, generationID, attemptID, operation);
    co_await handle;
}

SessionDiarizationFinalResult emptyFinalResult(const FinalizeCandidate& c) {
    SessionDiarizationFinalResult r;
    r.sessionID = c.sessionID;
    r.attemptID = c.attemptID;
    r.modelID = "nvidia-nemotron-3-diarization";
    r.modelProfileID = "nemotron3-fast128-v2-kmeans6-coreml-v1";
    r.outputFrameDurationSeconds = 0.01;
    r.speakerConfidenceTimeline.speakerIDs = diarizationLaneIdentifiers();
    r.speakerConfidenceTimeline.frameDurationSeconds = 0.01;
    return r;
}

}  // namespace

QCoro::Task<SessionDiarizationWorkerRetirementOutcome> retireWorkerUnderPermit(Self self, WorkerOwnership o) {
    State& state = stateOf(*self);
    auto arbiter = state.config.inferenceArbiter;
    auto client = state.config.client;
    auto acquire = arbiter->acquire(LocalSpeechWorkload::diarization);
    const LocalSpeechInferenceArbiter::Permit permit = co_await acquire;
    std::exception_ptr error;
    SessionDiarizationWorkerRetirementOutcome outcome{};
    try {
        auto abort = client->abortSession({o.sessionID, o.attemptID, o.generationID});
        co_await abort;
        auto retire = client->retireWorker({o.sessionID, o.attemptID, o.generationID});
        outcome = co_await retire;
    } catch (...) {
        error = std::current_exception();
    }
    arbiter->release(permit.id);
    if (error) std::rethrow_exception(error);
    co_return outcome;
}

QCoro::Task<void> requestWorkerReset(Self self, WorkerOwnership o, SessionDiarizationResetRequest request, Token token) {
    std::function<QCoro::Task<Nothing>()> operation = [self, request]() -> QCoro::Task<Nothing> {
        auto client = stateOf(*self).config.client;
        auto reset = client->reset(request);
        co_await reset;
        co_return Nothing{};
    };
    auto run = runProtectedInference<Nothing>(self, o, token, operation);
    co_await run;
}

QCoro::Task<void> waitForResourceAdmission(Self self, WorkerOwnership o, Token token) {
    State& state = stateOf(*self);
    if (token.isCancelled() || !currentSession(state, o)) throwCancelled();
    const auto it = state.sessions.find(o.sessionID);
    const double horizon = it == state.sessions.end() ? 0 : it->second.resourceRetryDeadline;
    auto admission = state.config.resourceAdmission;
    auto wait = admission->withAdmission(waitOptions(self, o, horizon, {}, token), token);
    co_await wait;
    if (token.isCancelled()) throwCancelled();
    RuntimeSession* session = currentSession(state, o);
    if (!session) throwCancelled();
    session->resourceWaitReason.reset();
}

// ------------------------------------------------------------------ begin

QCoro::Task<void> performBegin(Self self, BeginCandidate c, Token token) {
    State& state = stateOf(*self);
    RuntimeSession* session = currentSession(state, c.sessionID, c.generationID, c.attemptID);
    if (!session) co_return;
    const bool replayAfterDeferral = session->memoryDeferralTrigger.has_value();
    const bool postStop = !session->memoryDeferralTrigger && (!session->hasLiveInput || session->finalizationRequested);
    session->beginOperationPending = true;

    const WorkerOwnership o{c.sessionID, c.generationID, c.attemptID};
    std::exception_ptr error;
    std::optional<SessionDiarizationMemoryDeferralTrigger> liveTrigger;
    bool offloadPending = false;
    try {
        std::function<QCoro::Task<Nothing>()> operation = [self, c, postStop, replayAfterDeferral]() -> QCoro::Task<Nothing> {
            State& st = stateOf(*self);
            if (!postStop) {
                auto statusTask = offloadStatus(st.config.parakeetModelOffloadStatus);
                const ParakeetModelOffloadStatus status = co_await statusTask;
                if (replayAfterDeferral) {
                    if (status == ParakeetModelOffloadStatus::unconfirmed) throw DeferredParakeetOffloadPending{};
                    auto active = askBool(st.config.isCaptureActive);
                    if (co_await active) {
                        auto allows = askBool(st.config.captureAllowsBackgroundProcessing);
                        if (!co_await allows) throw DeferredParakeetOffloadPending{};
                    }
                }
            }
            checkLiveMemoryPressure(st, c);
            auto client = st.config.client;
            auto begin = client->begin({c.sessionID, c.attemptID, c.generationID, c.timelineOffsetSeconds});
            co_await begin;
            co_return Nothing{};
        };
        auto run = runProtectedInference<Nothing>(self, o, token, operation);
        co_await run;
    } catch (const LiveMemoryDeferralRequired& required) {
        liveTrigger = required.trigger;
    } catch (const DeferredParakeetOffloadPending&) {
        offloadPending = true;
    } catch (...) {
        error = std::current_exception();
    }

    session = currentSession(state, c.sessionID, c.generationID, c.attemptID);
    if (liveTrigger) {
        if (!session) co_return;
        session->beginOperationPending = false;
        const RuntimeSession copy = *session;
        auto defer = beginMemoryDeferral(self, copy, *liveTrigger, false);
        co_await defer;
        co_return;
    }
    if (offloadPending) {
        if (!session) co_return;
        session->beginOperationPending = false;
        session->memoryDeferralReady = false;
        auto event = sendEvent(self, SessionDiarizationController::Event::memoryDeferredWaiting(c.sessionID, true));
        co_await event;
        co_return;
    }
    if (!error) {
        if (!session) co_return;
        session->beginOperationPending = false;
        session->clientSessionBegun = true;
        if (replayAfterDeferral) {
            session->memoryReplayStartedAt = memoryNow(state);
            session->memoryReplayAdmissionPressure = pressureOf(state);
            if (state.config.thermalState) session->memoryReplayAdmissionThermal = state.config.thermalState();
        }
        co_return;
    }
    auto route = routeFailure(self, error, c.sessionID, c.generationID, c.attemptID, DiarizationRecoveryOperation::begin);
    co_await route;
}

// ----------------------------------------------------------------- append

QCoro::Task<void> performAppend(Self self, AppendCandidate c, Token token) {
    State& state = stateOf(*self);
    const WorkerOwnership o{c.sessionID, c.generationID, c.attemptID};
    std::exception_ptr error;
    try {
        auto wait = waitForResourceAdmission(self, o, token);
        co_await wait;

        std::vector<float> samples;
        RuntimeSession* session = currentSession(state, o);
        if (session && session->preparedAppend) {
            if (!(session->preparedAppend->candidate == c))
                throw ControllerError(ControllerError::Kind::invalidSourceRange);
            samples = session->preparedAppend->samples;
        } else {
            auto reader = state.config.audioReader;
            if (const auto* source = std::get_if<AppendCandidate::Source>(&c.payload)) {
                auto read = reader->readSourceRange(source->streamID, source->audioURL, source->sourceSampleRateHz,
                                                    source->sourceStartFrame, source->sourceEndFrame);
                samples = co_await read;
            } else if (const auto* finish = std::get_if<AppendCandidate::FinishStream>(&c.payload)) {
                // A segment of no frames never opened its stream: nothing to
                // flush, and no reason to fail the session.
                RuntimeSegment* segment = session ? session->segment(c.segmentKey) : nullptr;
                if (!segment || segment->deliveredSourceFrameCount > 0) {
                    auto flushed = reader->finishStream(finish->streamID);
                    samples = co_await flushed;
                }
            } else {
                samples.assign(static_cast<size_t>(std::get<AppendCandidate::TimelineSilence>(c.payload).sampleCount),
                               0.0f);
            }
            session = currentSession(state, o);
            if (!session) throwCancelled();
            if (SessionDiarizationController::exceedsSegmentEndByOneSample(static_cast<int64_t>(samples.size()), c,
                                                                           *session))
                samples.pop_back();
            session->preparedAppend = PreparedAppend{c, samples};
        }

        if (samples.size() > std::numeric_limits<uint32_t>::max())
            throw ControllerError(ControllerError::Kind::invalidCanonicalAudio);
        for (const float s : samples)
            if (!std::isfinite(s)) throw ControllerError(ControllerError::Kind::invalidCanonicalAudio);
        session = currentSession(state, o);
        if (!session) throwCancelled();

        SilenceCompactor compactor = session->compactor;
        std::vector<float> toSend =
            session->silenceCompactionPolicy ? compactor.append(samples) : samples;
        const uint64_t compactedStart = session->compactedSampleCount;
        const uint64_t expectedAccepted = compactedStart + toSend.size();
        const bool sent = !toSend.empty();
        if (sent) {
            std::function<QCoro::Task<SessionDiarizationClient::AppendAcknowledgement>()> operation =
                [self, c, compactedStart, toSend]() -> QCoro::Task<SessionDiarizationClient::AppendAcknowledgement> {
                auto client = stateOf(*self).config.client;
                auto append = client->append(
                    {c.sessionID, c.attemptID, c.generationID, c.sequenceNumber, compactedStart, toSend});
                const auto ack = co_await append;
                co_return ack;
            };
            auto run = runProtectedInference<SessionDiarizationClient::AppendAcknowledgement>(self, o, token, operation);
            const auto ack = co_await run;
            if (ack.acceptedSampleCount != expectedAccepted)
                throw ControllerError::workerCoverageMismatch(expectedAccepted, ack.acceptedSampleCount);
        }

        // Commit, with no suspension inside.
        session = currentSession(state, o);
        if (!session) co_return;
        if (session->nextSequenceNumber != c.sequenceNumber || session->acceptedCanonicalSampleCount != c.sampleStart)
            co_return;
        if (const auto* source = std::get_if<AppendCandidate::Source>(&c.payload)) {
            RuntimeSegment* segment = session->segment(c.segmentKey);
            if (!segment || segment->deliveredSourceFrameCount != source->sourceStartFrame) co_return;
            segment->deliveredSourceFrameCount = source->sourceEndFrame;
        } else if (std::holds_alternative<AppendCandidate::FinishStream>(c.payload)) {
            RuntimeSegment* segment = session->segment(c.segmentKey);
            if (!segment) co_return;
            segment->canonicalStreamFinalized = true;
        }
        if (sent) session->nextSequenceNumber += 1;
        session->acceptedCanonicalSampleCount += samples.size();
        session->compactedSampleCount = expectedAccepted;
        session->compactor = std::move(compactor);
        session->preparedAppend.reset();
        session->resourceWaitReason.reset();
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    auto route = routeFailure(self, error, c.sessionID, c.generationID, c.attemptID, DiarizationRecoveryOperation::append);
    co_await route;
}

// --------------------------------------------------------------- finalize

QCoro::Task<void> performFinalize(Self self, FinalizeCandidate c, Token token) {
    State& state = stateOf(*self);
    const WorkerOwnership o{c.sessionID, c.generationID, c.attemptID};
    std::exception_ptr error;
    std::optional<SessionDiarizationFinalResult> stored;
    bool rawWasEmpty = false;
    try {
        RuntimeSession* session = currentSession(state, o);
        if (!session) co_return;
        if (session->silenceCompactionPolicy && !session->compactionFinished) {
            SilenceCompactor compactor = session->compactor;
            std::vector<float> tail = compactor.finish(true);
            const uint64_t total = session->compactedSampleCount + tail.size();
            const uint64_t sequence = session->nextSequenceNumber;
            const uint64_t start = session->compactedSampleCount;
            if (!tail.empty()) {
                std::function<QCoro::Task<SessionDiarizationClient::AppendAcknowledgement>()> operation =
                    [self, c, sequence, start, tail]() -> QCoro::Task<SessionDiarizationClient::AppendAcknowledgement> {
                    auto client = stateOf(*self).config.client;
                    auto append = client->append({c.sessionID, c.attemptID, c.generationID, sequence, start, tail});
                    const auto ack = co_await append;
                    co_return ack;
                };
                auto run =
                    runProtectedInference<SessionDiarizationClient::AppendAcknowledgement>(self, o, token, operation);
                const auto ack = co_await run;
                if (ack.acceptedSampleCount != total)
                    throw ControllerError::workerCoverageMismatch(total, ack.acceptedSampleCount);
            }
            session = currentSession(state, o);
            if (!session) co_return;
            session->compactor = std::move(compactor);
            session->compactionFinished = true;
            session->compactedSampleCount = total;
            if (!tail.empty()) session->nextSequenceNumber += 1;
        }
        const uint64_t expected = session->compactedSampleCount;
        std::optional<SilenceCompactionMap> map;
        if (session->silenceCompactionPolicy)
            map = SilenceCompactionMap{session->compactor.sourceFrameCount(), session->compactor.spans()};

        SessionDiarizationFinalResult raw;
        if (session->silenceCompactionPolicy && expected == 0) {
            raw = emptyFinalResult(c);
            rawWasEmpty = true;
        } else {
            std::function<QCoro::Task<SessionDiarizationFinalResult>()> operation =
                [self, c, expected]() -> QCoro::Task<SessionDiarizationFinalResult> {
                auto client = stateOf(*self).config.client;
                auto finalize = client->finalize({c.sessionID, c.attemptID, c.generationID, expected});
                SessionDiarizationFinalResult result = co_await finalize;
                co_return result;
            };
            auto run = runProtectedInference<SessionDiarizationFinalResult>(self, o, token, operation);
            raw = co_await run;
        }
        if (raw.sessionID != c.sessionID || raw.attemptID != c.attemptID || raw.inputSampleCount != expected)
            throw ControllerError::workerCoverageMismatch(expected, raw.inputSampleCount);
        SessionDiarizationFinalResult result = map ? raw.mappedToSourceTime(map->sourceFrameCount, map->spans) : raw;
        if (result.inputSampleCount != c.authoritativeSampleCount)
            throw SilenceCompactionError(SilenceCompactionError::Kind::invalidMap);
        session = currentSession(state, o);
        if (!session) co_return;
        session->finalResult = result;
        session->finalResultDeliveryReady = false;
        stored = std::move(result);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        auto route =
            routeFailure(self, error, c.sessionID, c.generationID, c.attemptID, DiarizationRecoveryOperation::finalize);
        co_await route;
        co_return;
    }

    // The result is stored; clean the worker up, then deliver.
    state.pendingWorkerRetirementOwnership = o;
    auto cleanupTask = runTerminalWorkerCleanup(self, o, rawWasEmpty);
    const TerminalWorkerCleanupResult cleanup = co_await cleanupTask;
    logTerminalWorkerCleanup(state, cleanup, o, "validated finalization");
    if (state.pendingWorkerRetirementOwnership == o) state.pendingWorkerRetirementOwnership.reset();
    if (state.pendingWorkerAbortOwnership == o) state.pendingWorkerAbortOwnership.reset();
    if (state.workerOwnership == o) state.workerOwnership.reset();
    scheduleDrain(self);
    auto reader = state.config.audioReader;
    auto discard = reader->discardStreams(c.sessionID, c.generationID);
    co_await discard;

    const auto it = state.sessions.find(c.sessionID);
    if (it == state.sessions.end() || it->second.generationID != c.generationID || it->second.attemptID != c.attemptID ||
        !it->second.finalResult || !(*it->second.finalResult == *stored))
        co_return;
    RuntimeSession& session = it->second;
    if (session.memoryDeferralTrigger) {
        std::optional<uint64_t> peak;
        if (stored->performanceTelemetry) peak = stored->performanceTelemetry->peakPhysicalFootprintBytes;
        reportMemoryDeferralOutcome(state, session, true, "completed", peak);
    }
    const bool confirmed = cleanup.outcome && (*cleanup.outcome == SessionDiarizationWorkerRetirementOutcome::retired ||
                                               *cleanup.outcome == SessionDiarizationWorkerRetirementOutcome::alreadyExited);
    if (confirmed) session.recoverySummary.cleanupConfirmed = true;
    else session.recoverySummary.resultPreserved = true;
    session.finalResultDeliveryReady = true;
    std::vector<FinalizationWaiter> waiters = std::move(session.finalizationWaiters);
    session.finalizationWaiters.clear();
    const SessionDiarizationFinalResult delivered = *stored;
    auto event = sendEvent(self, SessionDiarizationController::Event::recoveryStatus(c.sessionID, c.generationID, false));
    co_await event;
    for (auto& waiter : waiters) waiter.continuation.resume(delivered);
}

QCoro::Task<void> handleResourceWaitDeadline(Self self, WorkerOwnership o) {
    State& state = stateOf(*self);
    RuntimeSession* session = currentSession(state, o);
    if (!session) co_return;
    const auto exhausted = std::make_exception_ptr(ControllerError(ControllerError::Kind::resourceRecoveryExhausted));
    const auto closed = std::make_exception_ptr(DiarizationWorkerClientError::inferenceAdmissionClosed());
    if (!session->clientSessionBegun) {
        auto fail = failSession(self, o.sessionID, o.generationID, exhausted, true);
        co_await fail;
        co_return;
    }
    if (state.workerOwnership != o) {
        auto fail = failSession(self, o.sessionID, o.generationID, closed, false);
        co_await fail;
        co_return;
    }
    state.pendingWorkerRetirementOwnership = o;
    SessionDiarizationWorkerRetirementOutcome outcome = SessionDiarizationWorkerRetirementOutcome::deferredBusy;
    try {
        auto retire = retireWorkerUnderPermit(self, o);
        outcome = co_await retire;
    } catch (...) {
        outcome = SessionDiarizationWorkerRetirementOutcome::deferredBusy;
    }
    if (state.pendingWorkerRetirementOwnership == o) state.pendingWorkerRetirementOwnership.reset();
    const bool gone = outcome == SessionDiarizationWorkerRetirementOutcome::retired ||
                      outcome == SessionDiarizationWorkerRetirementOutcome::alreadyExited;
    auto fail = failSession(self, o.sessionID, o.generationID, gone ? exhausted : closed, gone);
    co_await fail;
}

}  // namespace velnor::live_diarization
