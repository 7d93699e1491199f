// Memory deferral: the per-pass look at memory pressure, the start and the
// abandonment of a deferral, and the expiry of deferred attempts.

#include <cmath>

#include "speech/admission/product_analytics.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/diarization/live/session_diarization_controller_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"

namespace velnor::live_diarization {

namespace {

using MemoryPressure = TranscriptionComputeHeadroom::MemoryPressureState;
using Thermal = TranscriptionComputeHeadroom::ThermalState;
using Trigger = SessionDiarizationMemoryDeferralTrigger;

// True when the ownership's worker holds nothing of the attempt any more.
QCoro::Task<bool> retireOwnedWorker(Self self, WorkerOwnership o, bool workerSessionOpen, bool workerCleanupConfirmed) {
    State& state = stateOf(*self);
    if (workerCleanupConfirmed || !workerSessionOpen) co_return true;
    if (state.workerOwnership != o || state.pendingWorkerRetirementOwnership) co_return false;
    state.pendingWorkerRetirementOwnership = o;
    std::optional<SessionDiarizationWorkerRetirementOutcome> outcome;
    try {
        auto retire = retireWorkerUnderPermit(self, o);
        outcome = co_await retire;
    } catch (...) {
    }
    if (state.pendingWorkerRetirementOwnership == o) state.pendingWorkerRetirementOwnership.reset();
    co_return outcome && (*outcome == SessionDiarizationWorkerRetirementOutcome::retired ||
                          *outcome == SessionDiarizationWorkerRetirementOutcome::alreadyExited);
}

QCoro::Task<void> abandonMemoryDeferral(Self self, RuntimeSession copy, bool workerCleanupConfirmed,
                                        const char* outcome) {
    State& state = stateOf(*self);
    RuntimeSession* session = currentSession(state, copy.sessionID, copy.generationID, copy.attemptID);
    if (!session) co_return;
    const auto exhausted = std::make_exception_ptr(ControllerError(ControllerError::Kind::resourceRecoveryExhausted));
    session->memoryDeferralReady = false;
    session->terminalError = exhausted;
    const WorkerOwnership o{session->sessionID, session->generationID, session->attemptID};
    const bool open = session->clientSessionBegun || session->beginOperationPending;
    auto retire = retireOwnedWorker(self, o, open, workerCleanupConfirmed);
    const bool retired = co_await retire;
    if (retired) {
        if (const auto it = state.sessions.find(o.sessionID); it != state.sessions.end())
            reportMemoryDeferralOutcome(state, it->second, false, outcome, std::nullopt);
        auto fail = failSession(self, o.sessionID, o.generationID, exhausted, true);
        co_await fail;
    } else {
        auto fail = failSession(self, o.sessionID, o.generationID,
                                std::make_exception_ptr(DiarizationWorkerClientError::inferenceAdmissionClosed()), false);
        co_await fail;
    }
}

QCoro::Task<ParakeetModelOffloadStatus> askOffload(const State& state) {
    if (!state.config.parakeetModelOffloadStatus) co_return ParakeetModelOffloadStatus::unconfirmed;
    auto task = state.config.parakeetModelOffloadStatus();
    const ParakeetModelOffloadStatus status = co_await task;
    co_return status;
}

// Whether a running capture forbids background work now.
QCoro::Task<bool> capturePreempts(const State& state) {
    if (!state.config.isCaptureActive) co_return false;
    auto active = state.config.isCaptureActive();
    if (!co_await active) co_return false;
    if (!state.config.captureAllowsBackgroundProcessing) co_return true;
    auto allows = state.config.captureAllowsBackgroundProcessing();
    const bool allowed = co_await allows;
    co_return !allowed;
}

// One pass over a deferred session: deadlines, offload confirmation, capture
// preemption, and the way from waiting to ready and back.
QCoro::Task<void> advanceDeferredSession(Self self, UUID id, MemoryPressure pressure, Thermal thermal, double now) {
    State& state = stateOf(*self);
    RuntimeSession* session = &state.sessions.at(id);
    if (!session->finalizationRequested) co_return;  // a live session waits for its finalization
    const UUID generationID = session->generationID;
    const UUID attemptID = session->attemptID;
    const auto reread = [&] { return currentSession(state, id, generationID, attemptID); };
    const bool healthy = (pressure == MemoryPressure::normal || pressure == MemoryPressure::warning) &&
                         (thermal == Thermal::nominal || thermal == Thermal::fair);

    if (!session->memoryDeferralWaitDeadline) {
        session->memoryDeferralWaitDeadline = now + state.config.postStopResourceWaitCeiling;
        session->memoryDeferralAttemptDeadline = now + state.config.deferredAttemptCeiling;
        session->memoryDeferralStartedAt = now;
    }
    if (now >= session->memoryDeferralAttemptDeadline.value_or(now)) {
        auto abandon = abandonMemoryDeferral(self, *session, false, "attempt_expired");
        co_await abandon;
        co_return;
    }
    if (!session->memoryOffloadConfirmedAt) {
        auto status = askOffload(state);
        const ParakeetModelOffloadStatus value = co_await status;
        if (!(session = reread())) co_return;
        if (value != ParakeetModelOffloadStatus::unconfirmed) session->memoryOffloadConfirmedAt = now;
    }
    {
        auto preempts = capturePreempts(state);
        const bool preempted = co_await preempts;
        if (!(session = reread())) co_return;
        if (preempted) {
            auto abandon = abandonMemoryDeferral(self, *session, false, "capture_preempted");
            co_await abandon;
            co_return;
        }
    }

    if (!session->memoryDeferralReady) {
        if (now >= session->memoryDeferralWaitDeadline.value_or(now)) {
            trackAnalytics(state, kLocalModelWorkerLifecycleEvent,
                           {{"worker_kind", "diarization"}, {"worker_lifecycle_event", "memory_deferred_wait_expired"}});
            reportMemoryDeferralOutcome(state, *session, false, "wait_expired", std::nullopt);
            auto fail = failSession(self, id, generationID,
                                    std::make_exception_ptr(ControllerError(ControllerError::Kind::resourceRecoveryExhausted)),
                                    true);
            co_await fail;
            co_return;
        }
        auto preempts = capturePreempts(state);
        const bool preempted = co_await preempts;
        if (!(session = reread())) co_return;
        if (healthy && !preempted) {
            if (!session->memoryRecoverySince) session->memoryRecoverySince = now;
            if (now - *session->memoryRecoverySince >= 2.0) {
                auto status = askOffload(state);
                const ParakeetModelOffloadStatus value = co_await status;
                if (!(session = reread())) co_return;
                if (value != ParakeetModelOffloadStatus::unconfirmed) {
                    session->memoryDeferralReady = true;
                    session->resourceWaitDeadline = session->memoryDeferralAttemptDeadline;
                    const double ahead = std::max(0.0, session->memoryDeferralAttemptDeadline.value_or(now) - now);
                    session->resourceWaitWallDeadline = currentDate(state).addingTimeInterval(ahead);
                }
            }
        } else {
            session->memoryRecoverySince.reset();
        }
        if (session->memoryDeferralReady) {
            auto ready = sendEvent(self, SessionDiarizationController::Event::memoryDeferredWaiting(id, false));
            co_await ready;
        }
        co_return;
    }

    bool unconfirmed = false;
    if (!session->clientSessionBegun) {
        auto status = askOffload(state);
        unconfirmed = co_await status == ParakeetModelOffloadStatus::unconfirmed;
        if (!(session = reread())) co_return;
    }
    auto preempts = capturePreempts(state);
    const bool preempted = co_await preempts;
    if (!(session = reread())) co_return;
    if (session->clientSessionBegun) {
        if (!healthy) {
            auto abandon = abandonMemoryDeferral(self, *session, false, "renewed_pressure");
            co_await abandon;
        }
        co_return;
    }
    if (!healthy || preempted || unconfirmed) {
        session->memoryDeferralReady = false;
        session->memoryRecoverySince.reset();
        auto waiting = sendEvent(self, SessionDiarizationController::Event::memoryDeferredWaiting(id, true));
        co_await waiting;
    }
}

}  // namespace

QCoro::Task<void> beginMemoryDeferral(Self self, RuntimeSession copy, Trigger trigger, bool workerCleanupConfirmed) {
    State& state = stateOf(*self);
    RuntimeSession* session = currentSession(state, copy.sessionID, copy.generationID, copy.attemptID);
    if (!session) co_return;
    const UUID sessionID = copy.sessionID;
    const UUID generationID = copy.generationID;
    const UUID attemptID = copy.attemptID;
    if (session->memoryDeferralTrigger) {
        if (session->finalizationRequested) {
            auto abandon = abandonMemoryDeferral(self, *session, workerCleanupConfirmed, "replay_failed");
            co_await abandon;
        }
        co_return;
    }
    session->memoryDeferralTrigger = trigger;
    const auto conditions = headroomReader(state)();
    session->recoverySummary.recordMemoryDeferral(trigger, conditions.memoryPressure, conditions.thermalState);
    std::exception_ptr persistError;
    try {
        if (state.config.persistMemoryDeferral) {
            auto persist = state.config.persistMemoryDeferral(sessionID, trigger);
            co_await persist;
        }
    } catch (...) {
        persistError = std::current_exception();
    }
    if (persistError) {
        auto fail = failSession(self, sessionID, generationID, persistError, workerCleanupConfirmed);
        co_await fail;
        co_return;
    }
    session = currentSession(state, sessionID, generationID, attemptID);
    if (!session) co_return;
    if (state.config.telemetry) state.config.telemetry->noteDeferral(trigger, sessionID);
    const WorkerOwnership o{sessionID, generationID, attemptID};
    auto retire = retireOwnedWorker(self, o, session->clientSessionBegun, workerCleanupConfirmed);
    const bool retired = co_await retire;
    if (!retired) {
        auto fail = failSession(self, sessionID, generationID,
                                std::make_exception_ptr(DiarizationWorkerClientError::inferenceAdmissionClosed()), false);
        co_await fail;
        co_return;
    }
    session = currentSession(state, o);
    if (!session) co_return;
    SessionDiarizationController::resetAttempt(*session, UUID::random(), false, false);
    session->memoryDeferralReady = false;
    session->memoryWarningSince.reset();
    session->memoryRecoverySince.reset();
    const bool finalizing = session->finalizationRequested;
    if (finalizing) {
        session->memoryDeferralStartedAt = memoryNow(state);
        session->memoryDeferralWaitDeadline = memoryNow(state) + state.config.postStopResourceWaitCeiling;
        session->memoryDeferralAttemptDeadline = memoryNow(state) + state.config.deferredAttemptCeiling;
        session->resourceWaitDeadline = session->memoryDeferralWaitDeadline;
        session->resourceWaitWallDeadline = currentDate(state).addingTimeInterval(state.config.postStopResourceWaitCeiling);
        auto waiting = sendEvent(self, SessionDiarizationController::Event::memoryDeferredWaiting(sessionID, true));
        co_await waiting;
    }
    trackAnalytics(state, kLocalModelWorkerLifecycleEvent,
                   {{"worker_kind", "diarization"},
                    {"worker_lifecycle_event", "memory_deferred"},
                    {"worker_memory_deferral_trigger", rawValue(trigger)}});
    auto reader = state.config.audioReader;
    auto discard = reader->discardStreams(sessionID, generationID);
    co_await discard;
    if (state.workerOwnership == o) state.workerOwnership.reset();
    scheduleDrain(self);
}

QCoro::Task<void> evaluateMemoryDeferrals(Self self) {
    State& state = stateOf(*self);
    const MemoryPressure pressure = state.config.memoryPressure ? state.config.memoryPressure() : MemoryPressure::unknown;
    const Thermal thermal = state.config.thermalState ? state.config.thermalState() : Thermal::unknown;
    const double now = memoryNow(state);
    std::vector<UUID> ids;
    for (const auto& [id, _] : state.sessions) ids.push_back(id);
    for (const UUID& id : ids) {
        const auto it = state.sessions.find(id);
        if (it == state.sessions.end() || it->second.terminalError || it->second.finalResult) continue;
        RuntimeSession& session = it->second;
        double backlog = 0;
        for (const auto& segment : session.segments) {
            const int64_t end = segment.sealedSourceFrameCount.value_or(segment.committedSourceFrameCount);
            backlog += double(std::max<int64_t>(0, end - segment.deliveredSourceFrameCount)) /
                       double(std::max(1, segment.sourceSampleRateHz));
        }
        if (state.config.telemetry) state.config.telemetry->recordDiarizationBacklog(id, backlog);
        if (session.memoryDeferralTrigger) {
            auto advance = advanceDeferredSession(self, id, pressure, thermal, now);
            co_await advance;
            continue;
        }
        std::optional<Trigger> trigger;
        if (!session.hasLiveInput || session.finalizationRequested) {
            if (session.clientSessionBegun && pressure == MemoryPressure::urgent) trigger = Trigger::systemUrgent;
        } else if (pressure == MemoryPressure::warning) {
            if (!session.memoryWarningSince) session.memoryWarningSince = now;
            else if (now - *session.memoryWarningSince >= 1.0) trigger = Trigger::systemWarning;
        } else if (pressure == MemoryPressure::urgent) {
            trigger = Trigger::systemUrgent;
        } else {
            session.memoryWarningSince.reset();
        }
        if (trigger) {
            const RuntimeSession copy = session;
            auto defer = beginMemoryDeferral(self, copy, *trigger, false);
            co_await defer;
        }
    }
}

QCoro::Task<void> expireMemoryDeferralAttempts(Self self) {
    State& state = stateOf(*self);
    const double now = memoryNow(state);
    std::vector<RuntimeSession> snapshot;
    for (const auto& [_, s] : state.sessions) snapshot.push_back(s);
    for (const RuntimeSession& entry : snapshot) {
        if (!entry.memoryDeferralTrigger || !entry.finalizationRequested || !entry.memoryDeferralAttemptDeadline ||
            now < *entry.memoryDeferralAttemptDeadline)
            continue;
        RuntimeSession* session = currentSession(state, entry.sessionID, entry.generationID, entry.attemptID);
        if (!session) continue;
        const RuntimeSession copy = *session;
        auto abandon = abandonMemoryDeferral(self, copy, false, "attempt_expired");
        co_await abandon;
    }
}

}  // namespace velnor::live_diarization

namespace velnor {

using namespace live_diarization;

QCoro::Task<bool> SessionDiarizationController::preemptMemoryDeferrals(UUID startingSessionID) {
    Self self = shared_from_this();
    State& state = internalState();
    const auto exhausted = std::make_exception_ptr(ControllerError(ControllerError::Kind::resourceRecoveryExhausted));
    std::vector<WorkerOwnership> deferred;
    for (auto& [id, s] : state.sessions)
        if (id != startingSessionID && s.memoryDeferralTrigger && s.finalizationRequested)
            deferred.push_back({id, s.generationID, s.attemptID});
    for (const auto& o : deferred) {
        const auto it = state.sessions.find(o.sessionID);
        if (it == state.sessions.end() || it->second.generationID != o.generationID || it->second.attemptID != o.attemptID)
            continue;
        it->second.memoryDeferralReady = false;
        it->second.terminalError = exhausted;
    }
    const auto awaitDrain = [&](bool cancel) -> QCoro::Task<void> {
        if (!state.drainTask.isValid()) co_return;
        if (cancel) state.drainTask.cancel();
        auto result = state.drainTask.result();
        try {
            co_await result;
        } catch (...) {
        }
    };
    if (deferred.empty()) {
        if (state.pendingWorkerRetirementOwnership) {
            auto wait = awaitDrain(false);
            co_await wait;
        }
    } else {
        auto wait = awaitDrain(true);
        co_await wait;
        for (size_t i = 0; i < deferred.size(); ++i) {
            const WorkerOwnership& o = deferred[i];
            const auto it = state.sessions.find(o.sessionID);
            if (it == state.sessions.end() || it->second.generationID != o.generationID ||
                it->second.attemptID != o.attemptID)
                continue;
            if (state.workerOwnership == o && (it->second.clientSessionBegun || it->second.beginOperationPending)) {
                auto retire = retireOwnedWorker(self, o, true, false);
                if (!co_await retire) {
                    auto fail = failSession(self, o.sessionID, o.generationID,
                                            std::make_exception_ptr(DiarizationWorkerClientError::inferenceAdmissionClosed()),
                                            false);
                    co_await fail;
                    // The sessions not visited already carry their error; their
                    // waiters hear it now rather than never.
                    for (size_t j = i + 1; j < deferred.size(); ++j) {
                        auto rest = failSession(self, deferred[j].sessionID, deferred[j].generationID, exhausted, true);
                        co_await rest;
                    }
                    co_return false;
                }
            }
            auto fail = failSession(self, o.sessionID, o.generationID, exhausted, true);
            co_await fail;
            if (const auto again = state.sessions.find(o.sessionID); again != state.sessions.end())
                reportMemoryDeferralOutcome(state, again->second, false, "capture_preempted", std::nullopt);
        }
    }
    co_return !state.pendingWorkerRetirementOwnership && !state.pendingWorkerAbortOwnership;
}

}  // namespace velnor
