// Finalization from the authoritative segments, aborts and clean-up of the
// worker, terminal failure, worker failure handling and the restarts of an
// attempt.

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QMetaObject>

#include "model/documents/recording_segment.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/admission/product_analytics.h"
#include "speech/admission/session_resource_telemetry.h"
#include "speech/diarization/diarization_silence_policy.h"
#include "speech/diarization/live/session_diarization_controller_p.h"

namespace velnor {

using namespace live_diarization;
namespace fs = std::filesystem;
using Outcome = SessionDiarizationWorkerRetirementOutcome;

namespace live_diarization {

namespace {

std::string ownershipText(const WorkerOwnership& o) {
    return "session=" + o.sessionID.uuidString() + " generation=" + o.generationID.uuidString() +
           " attempt=" + o.attemptID.uuidString();
}

QCoro::Task<TerminalWorkerCleanupResult> abortAndRetire(std::shared_ptr<SessionDiarizationClient> client,
                                                        std::shared_ptr<LocalSpeechInferenceArbiter> arbiter,
                                                        WorkerOwnership o, bool abortFirst) {
    TerminalWorkerCleanupResult result;
    std::optional<LocalSpeechInferenceArbiter::Permit> permit;
    try {
        auto acquire = arbiter->acquire(LocalSpeechWorkload::diarization);
        permit = co_await acquire;
        if (abortFirst) {
            auto abort = client->abortSession({o.sessionID, o.attemptID, o.generationID});
            co_await abort;
        }
        auto retire = client->retireWorker({o.sessionID, o.attemptID, o.generationID});
        result.outcome = co_await retire;
    } catch (...) {
        result.failure = std::current_exception();
    }
    if (permit) arbiter->release(permit->id);
    co_return result;
}

QCoro::Task<TerminalWorkerCleanupResult> recoverTerminalWorkerCleanup(Self self, std::exception_ptr error,
                                                                      WorkerOwnership o) {
    State& state = stateOf(*self);
    const auto matches = [&]() -> RuntimeSession* {
        const auto it = state.sessions.find(o.sessionID);
        if (it == state.sessions.end() || it->second.generationID != o.generationID ||
            it->second.attemptID != o.attemptID)
            return nullptr;
        return &it->second;
    };
    RuntimeSession* session = matches();
    if (!session) co_return TerminalWorkerCleanupResult{std::nullopt, error};
    session->recoverySummary.recordFailure(error, DiarizationRecoveryOperation::retirement, headroomReader(state));
    session->recoverySummary.resultPreserved = session->finalResult.has_value();
    auto started = sendEvent(self, SessionDiarizationController::Event::recoveryStatus(o.sessionID, o.generationID, true));
    co_await started;
    auto client = state.config.client;
    auto recover = client->recoverWorker(error);
    const DiarizationWorkerRecoveryResult disposition = co_await recover;
    auto diagnose = client->recoveryDiagnostic({o.sessionID, o.attemptID, o.generationID});
    const std::optional<DiarizationWorkerRecoveryDiagnostic> diagnostic = co_await diagnose;
    session = matches();
    if (!session) co_return TerminalWorkerCleanupResult{std::nullopt, error};
    if (diagnostic) session->recoverySummary.record(*diagnostic, headroomReader(state));
    auto ended = sendEvent(self, SessionDiarizationController::Event::recoveryStatus(o.sessionID, o.generationID, false));
    co_await ended;
    if (disposition.kind != DiarizationWorkerRecoveryResult::Case::workerRecovered)
        co_return TerminalWorkerCleanupResult{std::nullopt, error};
    auto retire = abortAndRetire(state.config.client, state.config.inferenceArbiter, o, false);
    TerminalWorkerCleanupResult second = co_await retire;
    co_return second;
}

void completeWorkerAbortFence(const Self& self, const WorkerOwnership& o, const TerminalWorkerCleanupResult& result) {
    State& state = stateOf(*self);
    if (state.pendingWorkerAbortOwnership != o) return;
    logTerminalWorkerCleanup(state, result, o, "terminal abort");
    state.pendingWorkerAbortOwnership.reset();
    if (state.workerOwnership == o) state.workerOwnership.reset();
    stopPollTaskIfIdle(state);
    scheduleDrain(self);
}

// Best effort: an abort of one attempt under the permit; its failure is dropped.
QCoro::Task<void> abortWorkerSession(Self self, SessionDiarizationAbortRequest request) {
    State& state = stateOf(*self);
    auto client = state.config.client;
    auto arbiter = state.config.inferenceArbiter;
    std::optional<LocalSpeechInferenceArbiter::Permit> permit;
    try {
        auto acquire = arbiter->acquire(LocalSpeechWorkload::diarization);
        permit = co_await acquire;
        auto abort = client->abortSession(request);
        co_await abort;
    } catch (...) {
    }
    if (permit) arbiter->release(permit->id);
}

void pruneSideTasks(State& state) {
    std::erase_if(state.sideTasks, [](const auto& task) { return task.isFinished(); });
}

}  // namespace

void logTerminalWorkerCleanup(const State& state, const TerminalWorkerCleanupResult& result, const WorkerOwnership& o,
                              const char* context) {
    using platform::log::pub;
    const std::string session = o.sessionID.uuidString();
    const std::string occasion = context;
    if (!result.outcome) {
        state.logger.error("Nemotron retirement failed after {} session={} error={}", pub(occasion), pub(session),
                           pub(describe(result.failure)));
        return;
    }
    switch (*result.outcome) {
        case Outcome::retired: state.logger.info("Retired Nemotron after {} session={}", pub(occasion), pub(session)); break;
        case Outcome::alreadyExited:
            state.logger.info("Nemotron already exited after {} session={}", pub(occasion), pub(session));
            break;
        case Outcome::deferredBusy:
            state.logger.error("Nemotron retirement remained busy after {} session={}; future admission is closed",
                               pub(occasion), pub(session));
            break;
        case Outcome::superseded:
            state.logger.error("Ignored superseded Nemotron cleanup after {} session={}", pub(occasion), pub(session));
            break;
    }
}

void fenceWorkerAbort(const Self& self, const WorkerOwnership& o, const SessionDiarizationAbortRequest&) {
    State& state = stateOf(*self);
    if (state.workerOwnership != o) return;
    if (state.pendingWorkerAbortOwnership == o) return;
    if (state.pendingWorkerAbortOwnership) {
        state.logger.error("Refusing overlapping diarization abort fences current={} requested={}",
                           platform::log::pub("Optional(" + ownershipText(*state.pendingWorkerAbortOwnership) + ")"),
                           platform::log::pub(ownershipText(o)));
        return;
    }
    state.pendingWorkerAbortOwnership = o;
    pruneSideTasks(state);
    std::weak_ptr<SessionDiarizationController> weak = self;
    auto client = state.config.client;
    auto arbiter = state.config.inferenceArbiter;
    state.sideTasks.push_back(
        platform::async::TaskHandle<void>::start([weak, client, arbiter, o](Token) -> QCoro::Task<void> {
            auto run = abortAndRetire(client, arbiter, o, true);
            const TerminalWorkerCleanupResult result = co_await run;
            if (Self strong = weak.lock()) completeWorkerAbortFence(strong, o, result);
        }));
}

QCoro::Task<TerminalWorkerCleanupResult> runTerminalWorkerCleanup(Self self, WorkerOwnership o, bool abortFirst) {
    State& state = stateOf(*self);
    auto run = abortAndRetire(state.config.client, state.config.inferenceArbiter, o, abortFirst);
    TerminalWorkerCleanupResult result = co_await run;
    if (result.outcome) co_return result;
    auto recover = recoverTerminalWorkerCleanup(self, result.failure, o);
    TerminalWorkerCleanupResult recovered = co_await recover;
    co_return recovered;
}

void reportMemoryDeferralOutcome(const State& state, const RuntimeSession& session, bool completed, const char* outcome,
                                 std::optional<uint64_t> peakFootprintBytes) {
    const double now = memoryNow(state);
    const auto bucket = [](std::optional<double> seconds) -> std::string {
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "unavailable";
        const double s = *seconds;
        if (s < 10) return "lt_10s";
        if (s < 30) return "10_29s";
        if (s < 60) return "30_59s";
        if (s < 120) return "1_2m";
        if (s < 300) return "2_5m";
        if (s < 600) return "5_10m";
        if (s < 1200) return "10_20m";
        return "20m_plus";
    };
    const auto nonNegative = [](double v) { return std::isnan(v) ? 0.0 : std::max(v, 0.0); };
    std::optional<double> total, offload, replay;
    if (session.memoryDeferralStartedAt) total = nonNegative(now - *session.memoryDeferralStartedAt);
    if (session.memoryDeferralStartedAt && session.memoryOffloadConfirmedAt)
        offload = nonNegative(*session.memoryOffloadConfirmedAt - *session.memoryDeferralStartedAt);
    if (session.memoryReplayStartedAt) replay = nonNegative(now - *session.memoryReplayStartedAt);
    std::map<std::string, std::string> properties{
        {"worker_kind", "diarization"},
        {"worker_lifecycle_event", completed ? "memory_deferred_completed" : "memory_deferred_exhausted"},
        {"worker_memory_deferral_outcome", outcome},
        {"worker_deferred_total_duration_bucket", bucket(total)},
        {"worker_deferred_offload_wait_bucket", bucket(offload)},
        {"worker_deferred_replay_duration_bucket", bucket(replay)},
    };
    if (session.memoryReplayAdmissionPressure)
        properties["worker_memory_pressure_at_admission"] = std::string(rawValue(*session.memoryReplayAdmissionPressure));
    if (session.memoryReplayAdmissionThermal)
        properties["worker_thermal_state_at_admission"] = std::string(rawValue(*session.memoryReplayAdmissionThermal));
    if (peakFootprintBytes && *peakFootprintBytes != 0) {
        const uint64_t mib = *peakFootprintBytes / (1024 * 1024);
        properties["worker_peak_footprint_bucket"] = mib < 512    ? "lt_512mib"
                                                     : mib < 768  ? "512_767mib"
                                                     : mib < 1024 ? "768_1023mib"
                                                     : mib < 1280 ? "1024_1279mib"
                                                                  : "1280mib_plus";
    }
    trackAnalytics(state, kLocalModelWorkerLifecycleEvent, properties);
}

// ------------------------------------------------------------ terminal failure

QCoro::Task<void> failSession(Self self, UUID sessionID, UUID generationID, std::exception_ptr error,
                              bool workerCleanupConfirmed) {
    State& state = stateOf(*self);
    const auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end() || it->second.generationID != generationID) co_return;
    state.drainTask.cancel();
    RuntimeSession& session = it->second;
    session.recoverySummary.recordFailure(error, DiarizationRecoveryOperation::none, headroomReader(state));
    if (workerCleanupConfirmed) session.recoverySummary.cleanupConfirmed = true;
    session.terminalError = error;
    std::vector<FinalizationWaiter> waiters = std::move(session.finalizationWaiters);
    session.finalizationWaiters.clear();
    const bool deferredFinalization = session.finalizationRequested && session.memoryDeferralTrigger;
    const WorkerOwnership o{sessionID, generationID, session.attemptID};
    if (state.workerOwnership == o) {
        if (workerCleanupConfirmed) state.workerOwnership.reset();
        else fenceWorkerAbort(self, o, {sessionID, session.attemptID, generationID});
    }
    auto reader = state.config.audioReader;
    auto discard = reader->discardStreams(sessionID, generationID);
    co_await discard;
    for (auto& waiter : waiters) waiter.continuation.resumeThrowing(error);
    if (deferredFinalization) {
        auto waiting = sendEvent(self, SessionDiarizationController::Event::memoryDeferredWaiting(sessionID, false));
        co_await waiting;
    }
    auto status = sendEvent(self, SessionDiarizationController::Event::recoveryStatus(sessionID, generationID, false));
    co_await status;
    auto failed = sendEvent(self, SessionDiarizationController::Event::failed(sessionID, describe(error)));
    co_await failed;
}

// ------------------------------------------------------------------ restarts

QCoro::Task<RuntimeSession> restartAfterResourceRetirement(Self self, RuntimeSession copy) {
    State& state = stateOf(*self);
    const double now = admissionNow(state);
    RuntimeSession* session = currentSession(state, copy.sessionID, copy.generationID, copy.attemptID);
    if (!session) throwCancelled();
    if (session->resourceRestartCount >= state.config.maximumResourceRestartCount)
        throw ControllerError(ControllerError::Kind::resourceRecoveryExhausted);
    session->resourceRestartCount += 1;
    session->resourceRetryDeadline = now + state.config.resourceRestartDelay;
    SessionDiarizationController::resetAttempt(*session, UUID::random(), false, false);
    const UUID newAttempt = session->attemptID;
    const WorkerOwnership old{copy.sessionID, copy.generationID, copy.attemptID};
    if (state.workerOwnership == old) state.workerOwnership.reset();
    auto reader = state.config.audioReader;
    auto discard = reader->discardStreams(copy.sessionID, copy.generationID);
    co_await discard;
    session = currentSession(state, copy.sessionID, copy.generationID, newAttempt);
    if (!session) throwCancelled();
    RuntimeSession result = *session;
    co_return result;
}

QCoro::Task<RuntimeSession> replayFromZero(Self self, RuntimeSession copy, bool countsAsReplay, Token token) {
    State& state = stateOf(*self);
    RuntimeSession* session = currentSession(state, copy.sessionID, copy.generationID, copy.attemptID);
    if (!session) throwCancelled();
    if (countsAsReplay && session->replayCount >= state.config.maximumReplayCount)
        throw ControllerError(ControllerError::Kind::replayBudgetExhausted);
    const UUID sessionID = session->sessionID;
    const UUID generationID = session->generationID;
    const UUID oldAttempt = session->attemptID;
    const UUID newAttempt = UUID::random();
    const bool begun = session->clientSessionBegun;
    const WorkerOwnership oldOwnership{sessionID, generationID, oldAttempt};

    if (begun) {
        std::exception_ptr error;
        try {
            auto reset = requestWorkerReset(self, oldOwnership, {sessionID, oldAttempt, newAttempt, generationID}, token);
            co_await reset;
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (isCancellation(error)) {
                const auto it = state.sessions.find(sessionID);
                if (!token.isCancelled() && it != state.sessions.end() && it->second.generationID == generationID &&
                    it->second.attemptID != oldAttempt && !it->second.clientSessionBegun && !it->second.terminalError) {
                    RuntimeSession other = it->second;
                    co_return other;
                }
                throwCancelled();
            }
            bool memoryRetired = false, otherRetired = false;
            try {
                std::rethrow_exception(error);
            } catch (const DiarizationWorkerClientError& e) {
                if (e.kind() == DiarizationWorkerClientError::Kind::resourceRetired) {
                    memoryRetired = e.resourceReason() == LocalSpeechResourceAdmissionReason::memory;
                    otherRetired = !memoryRetired;
                }
            } catch (...) {
            }
            if (memoryRetired) {
                auto defer = beginMemoryDeferral(self, copy, SessionDiarizationMemoryDeferralTrigger::workerMemoryLimit,
                                                 true);
                co_await defer;
                throwCancelled();
            }
            if (otherRetired) {
                auto restart = restartAfterResourceRetirement(self, copy);
                RuntimeSession restarted = co_await restart;
                co_return restarted;
            }
            std::rethrow_exception(error);
        }
    }
    if (!currentSession(state, oldOwnership)) {
        if (begun) {
            auto abort = abortWorkerSession(self, {sessionID, newAttempt, generationID});
            co_await abort;
        }
        throwCancelled();
    }
    auto reader = state.config.audioReader;
    auto discard = reader->discardStreams(sessionID, generationID);
    co_await discard;
    session = currentSession(state, oldOwnership);
    if (!session) {
        if (begun) {
            auto abort = abortWorkerSession(self, {sessionID, newAttempt, generationID});
            co_await abort;
        }
        throwCancelled();
    }
    SessionDiarizationController::resetAttempt(*session, newAttempt, countsAsReplay, begun);
    if (state.workerOwnership == oldOwnership) state.workerOwnership = WorkerOwnership{sessionID, generationID, newAttempt};
    RuntimeSession result = *session;
    co_return result;
}

// ------------------------------------------------------------ worker failure

QCoro::Task<void> handleWorkerFailure(Self self, std::exception_ptr error, UUID sessionID, UUID generationID,
                                      UUID attemptID, DiarizationRecoveryOperation operation) {
    State& state = stateOf(*self);
    auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end() || it->second.generationID != generationID || it->second.attemptID != attemptID)
        co_return;
    it->second.recoverySummary.recordFailure(error, operation, headroomReader(state));
    const WorkerOwnership o{sessionID, generationID, attemptID};

    bool deadline = false;
    std::optional<LocalSpeechResourceAdmissionReason> retiredFor;
    try {
        std::rethrow_exception(error);
    } catch (const LocalSpeechAdmissionWaitError&) {
        deadline = true;
    } catch (const DiarizationWorkerClientError& e) {
        if (e.kind() == DiarizationWorkerClientError::Kind::resourceRetired)
            retiredFor = e.resourceReason().value_or(LocalSpeechResourceAdmissionReason::unavailable);
    } catch (...) {
    }
    const auto restartOrFail = [&](RuntimeSession copy) -> QCoro::Task<void> {
        std::exception_ptr restartError;
        try {
            auto restart = restartAfterResourceRetirement(self, copy);
            co_await restart;
        } catch (...) {
            restartError = std::current_exception();
        }
        if (!restartError || isCancellation(restartError)) co_return;
        bool exhausted = false;
        try {
            std::rethrow_exception(restartError);
        } catch (const ControllerError& e) {
            exhausted = e.kind() == ControllerError::Kind::resourceRecoveryExhausted;
        } catch (...) {
        }
        auto fail = failSession(self, sessionID, generationID, restartError, exhausted);
        co_await fail;
    };
    if (deadline) {
        auto handle = handleResourceWaitDeadline(self, o);
        co_await handle;
        co_return;
    }
    if (retiredFor) {
        const RuntimeSession copy = it->second;
        if (*retiredFor == LocalSpeechResourceAdmissionReason::memory) {
            auto defer = beginMemoryDeferral(self, copy, SessionDiarizationMemoryDeferralTrigger::workerMemoryLimit, true);
            co_await defer;
        } else {
            auto restart = restartOrFail(copy);
            co_await restart;
        }
        co_return;
    }

    auto started = sendEvent(self, SessionDiarizationController::Event::recoveryStatus(sessionID, generationID, true));
    co_await started;
    auto client = state.config.client;
    auto recover = client->recoverWorker(error);
    const DiarizationWorkerRecoveryResult disposition = co_await recover;
    auto diagnose = client->recoveryDiagnostic({sessionID, attemptID, generationID});
    const std::optional<DiarizationWorkerRecoveryDiagnostic> diagnostic = co_await diagnose;
    RuntimeSession* session = currentSession(state, o);
    if (!session) co_return;
    if (diagnostic) session->recoverySummary.record(*diagnostic, headroomReader(state));
    using Case = DiarizationWorkerRecoveryResult::Case;
    if (disposition.kind == Case::memoryDeferral || disposition.kind == Case::safeguardExit)
        session->recoverySummary.confirmation = DiarizationRecoveryConfirmation::supervisorReap;
    if (disposition.kind != Case::workerRecovered) {
        auto ended = sendEvent(self, SessionDiarizationController::Event::recoveryStatus(sessionID, generationID, false));
        co_await ended;
    }
    session = currentSession(state, o);
    if (!session) co_return;
    const auto retryStarted = [&] {
        trackAnalytics(state, kLocalModelWorkerLifecycleEvent,
                       {{"worker_kind", "diarization"}, {"worker_lifecycle_event", "retry_started"}});
    };
    switch (disposition.kind) {
        case Case::workerRecovered: {
            if (session->replayCount != 0) {
                auto fail = failSession(self, sessionID, generationID,
                                        std::make_exception_ptr(ControllerError(ControllerError::Kind::replayBudgetExhausted)),
                                        false);
                co_await fail;
                co_return;
            }
            RuntimeSession reset = *session;
            SessionDiarizationController::resetAttempt(reset, UUID::random(), true, false);
            retryStarted();
            auto reader = state.config.audioReader;
            auto discard = reader->discardStreams(sessionID, generationID);
            co_await discard;
            if (!currentSession(state, o)) co_return;
            const int64_t replays = reset.replayCount;
            state.sessions.insert_or_assign(sessionID, std::move(reset));
            if (state.workerOwnership == o) state.workerOwnership.reset();
            auto replaying = sendEvent(self, SessionDiarizationController::Event::replayingFromZero(sessionID, replays));
            co_await replaying;
            co_return;
        }
        case Case::safeguardExit: {
            auto restart = restartOrFail(*session);
            co_await restart;
            co_return;
        }
        case Case::resetAndReplay: {
            retryStarted();
            std::exception_ptr replayError;
            std::optional<RuntimeSession> replayed;
            try {
                auto replay = replayFromZero(self, *session, true, Token{});
                replayed = co_await replay;
            } catch (...) {
                replayError = std::current_exception();
            }
            if (replayed) {
                auto replaying =
                    sendEvent(self, SessionDiarizationController::Event::replayingFromZero(sessionID, replayed->replayCount));
                co_await replaying;
            } else if (!isCancellation(replayError)) {
                auto fail = failSession(self, sessionID, generationID, replayError, false);
                co_await fail;
            }
            co_return;
        }
        case Case::unrecoverable: {
            auto fail = failSession(self, sessionID, generationID, error, false);
            co_await fail;
            co_return;
        }
        case Case::memoryDeferral: {
            const RuntimeSession copy = *session;
            auto defer = beginMemoryDeferral(
                self, copy, disposition.trigger.value_or(SessionDiarizationMemoryDeferralTrigger::workerMemoryLimit), true);
            co_await defer;
            co_return;
        }
    }
}

}  // namespace live_diarization

// --------------------------------------------------------------- finalization

namespace {

QCoro::Task<void> installAuthoritativeInputs(Self self, UUID sessionID, SessionRecordingMode mode,
                                             std::vector<RecordingSegmentMetadata> recordingSegments) {
    State& state = stateOf(*self);
    const AudioTrackKind track = mode == SessionRecordingMode::remote ? AudioTrackKind::system : AudioTrackKind::mic;
    std::vector<RuntimeSegment> authoritative;
    for (size_t i = 0; i < recordingSegments.size(); ++i) {
        const RecordingSegmentMetadata& metadata = recordingSegments[i];
        std::optional<std::string> path;
        std::optional<int64_t> expected;
        if (mode == SessionRecordingMode::remote) {
            if (metadata.systemAudioCaptureExpected.value_or(true)) path = metadata.clientTrackPath;
            expected = metadata.clientFrameCount;
        } else {
            path = metadata.therapistTrackPath;
            expected = metadata.therapistFrameCount;
        }
        if (!path) continue;
        auto reader = state.config.audioReader;
        auto infoTask = reader->fileInfo(fs::path(*path));
        const SessionDiarizationAudioFileInfo info = co_await infoTask;
        if (expected && *expected != info.frameCount)
            throw ControllerError::authoritativeExtentMismatch(int64_t(i), *expected, info.frameCount);
        RuntimeSegment segment;
        segment.key = {int64_t(i), track};
        segment.audioURL = fs::path(*path);
        segment.timelineOffsetSeconds =
            state.config.trackTimelineOffset
                ? state.config.trackTimelineOffset(int64_t(i), track == AudioTrackKind::system, recordingSegments)
                : 0.0;
        segment.sourceSampleRateHz = info.sampleRateHz;
        segment.committedSourceFrameCount = info.frameCount;
        segment.sealedSourceFrameCount = info.frameCount;
        authoritative.push_back(std::move(segment));
    }
    if (authoritative.empty()) throw ControllerError::selectedTrackUnavailable(track);
    if (!state.sessions.count(sessionID)) {
        auto prepare = self->prepareLiveSession(sessionID, mode);
        co_await prepare;
    }
    auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end() || it->second.recordingMode != mode)
        throw ControllerError(ControllerError::Kind::sessionNotFound);
    if (it->second.terminalError) std::rethrow_exception(it->second.terminalError);

    RuntimeSession& session = it->second;
    if (state.config.silenceCompactionPolicy && !session.silencePolicyRecorded) {
        std::optional<SilenceCompactionPolicy> policy;
        try {
            policy = DiarizationSilencePolicyRecord::load(authoritative.front().audioURL.parent_path(), sessionID);
        } catch (...) {
            state.logger.error("Skipping speaker silence compaction because its saved policy is unreadable");
            policy.reset();
        }
        session.silenceCompactionPolicy = policy;
        session.silencePolicyRecorded = true;
    }

    std::map<SegmentKey, const RuntimeSegment*> current;
    for (const auto& s : session.segments) current[s.key] = &s;
    bool mismatch = false;
    std::set<SegmentKey> authoritativeKeys;
    for (auto& segment : authoritative) {
        authoritativeKeys.insert(segment.key);
        const auto found = current.find(segment.key);
        if (found == current.end()) continue;
        const RuntimeSegment& old = *found->second;
        if (old.audioURL.lexically_normal() == segment.audioURL.lexically_normal() &&
            old.sourceSampleRateHz == segment.sourceSampleRateHz &&
            std::abs(old.timelineOffsetSeconds - segment.timelineOffsetSeconds) <= 0.0000625 &&
            segment.committedSourceFrameCount >= old.deliveredSourceFrameCount) {
            segment.deliveredSourceFrameCount = old.deliveredSourceFrameCount;
            if (old.canonicalStreamFinalized && old.deliveredSourceFrameCount != segment.committedSourceFrameCount)
                mismatch = true;
            else segment.canonicalStreamFinalized = old.canonicalStreamFinalized;
        } else {
            mismatch = true;
        }
    }
    std::set<SegmentKey> currentKeys;
    for (const auto& [key, _] : current) currentKeys.insert(key);
    if (!mismatch && currentKeys == authoritativeKeys) {
        session.segments = std::move(authoritative);
        session.finalResult.reset();
        session.finalResultDeliveryReady = false;
        co_return;
    }

    for (auto& segment : authoritative) {
        segment.deliveredSourceFrameCount = 0;
        segment.canonicalStreamFinalized = false;
    }
    const RuntimeSession copy = session;
    std::exception_ptr error;
    try {
        auto replay = replayFromZero(self, copy, false, Token{});
        co_await replay;
    } catch (...) {
        error = std::current_exception();
    }
    it = state.sessions.find(sessionID);
    if (error) {
        const bool deferred = it != state.sessions.end() && it->second.memoryDeferralTrigger;
        if (!isCancellation(error) || !deferred) std::rethrow_exception(error);
    }
    if (it == state.sessions.end()) throwCancelled();
    it->second.segments = std::move(authoritative);
    it->second.finalResult.reset();
    it->second.finalResultDeliveryReady = false;
}

void registerFinalizationWaiter(State& state, const UUID& sessionID, const UUID& waiterID,
                                platform::async::Continuation<SessionDiarizationFinalResult> continuation) {
    const auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end()) {
        continuation.resumeThrowing(ControllerError(ControllerError::Kind::sessionNotFound));
        return;
    }
    RuntimeSession& session = it->second;
    if (session.finalResult && session.finalResultDeliveryReady) continuation.resume(*session.finalResult);
    else if (session.terminalError) continuation.resumeThrowing(session.terminalError);
    else session.finalizationWaiters.push_back({waiterID, std::move(continuation)});
}

void cancelFinalizationWaiter(State& state, const UUID& sessionID, const UUID& waiterID) {
    const auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end()) return;
    auto& waiters = it->second.finalizationWaiters;
    const auto w = std::find_if(waiters.begin(), waiters.end(), [&](const auto& x) { return x.id == waiterID; });
    if (w == waiters.end()) return;
    auto continuation = w->continuation;
    waiters.erase(w);
    continuation.resumeThrowing(platform::async::CancellationError());
}

}  // namespace

QCoro::Task<SessionDiarizationFinalResult> SessionDiarizationController::finalizeSession(
    UUID sessionID, SessionRecordingMode recordingMode, std::vector<RecordingSegmentMetadata> recordingSegments,
    std::optional<platform::foundation::Date> resourceWaitBeganAt,
    std::optional<SessionDiarizationMemoryDeferralTrigger> persistedMemoryDeferral,
    std::optional<platform::foundation::Date> memoryDeferralWaitBeganAt, std::function<void()> onAuthoritativeInputFailure,
    Token token) {
    Self self = shared_from_this();
    State& state = *self->state_;
    if (persistedMemoryDeferral) {
        if (!state.sessions.count(sessionID)) {
            auto prepare = prepareLiveSession(sessionID, recordingMode);
            co_await prepare;
        }
        const auto it = state.sessions.find(sessionID);
        if (it != state.sessions.end() && !it->second.memoryDeferralTrigger) {
            RuntimeSession& s = it->second;
            s.memoryDeferralTrigger = persistedMemoryDeferral;
            if (s.recoverySummary.reason == "none") {
                s.recoverySummary.reason = rawValue(*persistedMemoryDeferral);
                s.recoverySummary.memoryPressure = "unknown";
                s.recoverySummary.thermalState = "unknown";
            }
            // The replay reads from frame zero: like every restart, it ends
            // the worker attempt still open and drops the streams positioned
            // past what was already sent.
            const WorkerOwnership old{sessionID, s.generationID, s.attemptID};
            if (state.workerOwnership == old && state.pendingWorkerRetirementOwnership != old)
                fenceWorkerAbort(self, old, {sessionID, s.attemptID, s.generationID});
            resetAttempt(s, UUID::random(), false, false);
            auto reader = state.config.audioReader;
            auto discard = reader->discardStreams(sessionID, old.generationID);
            co_await discard;
        }
    }
    bool skipInputs = false;
    if (const auto it = state.sessions.find(sessionID); it != state.sessions.end()) {
        if (it->second.terminalError) std::rethrow_exception(it->second.terminalError);
        if (it->second.finalResult && it->second.finalResultDeliveryReady) {
            SessionDiarizationFinalResult result = *it->second.finalResult;
            co_return result;
        }
        skipInputs = it->second.finalResult.has_value();
    }
    if (!skipInputs) {
        std::exception_ptr inputError;
        try {
            auto install = installAuthoritativeInputs(self, sessionID, recordingMode, std::move(recordingSegments));
            co_await install;
        } catch (...) {
            inputError = std::current_exception();
        }
        if (inputError) {
            if (onAuthoritativeInputFailure) onAuthoritativeInputFailure();
            std::rethrow_exception(inputError);
        }
    }
    auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end()) throw ControllerError(ControllerError::Kind::sessionNotFound);
    if (it->second.finalResult && it->second.finalResultDeliveryReady) {
        SessionDiarizationFinalResult result = *it->second.finalResult;
        co_return result;
    }
    if (it->second.terminalError) std::rethrow_exception(it->second.terminalError);
    {
        RuntimeSession& s = it->second;
        s.finalizationRequested = true;
        const platform::foundation::Date date = currentDate(state);
        if (!s.memoryDeferralTrigger) {
            if (!s.resourceWaitDeadline && resourceWaitBeganAt) {
                const double elapsed = date.timeIntervalSince(*resourceWaitBeganAt);
                s.resourceWaitDeadline =
                    admissionNow(state) + std::max(0.0, state.config.postStopResourceWaitCeiling - elapsed);
                s.resourceWaitWallDeadline =
                    resourceWaitBeganAt->addingTimeInterval(state.config.postStopResourceWaitCeiling);
            }
        } else {
            const std::optional<double> elapsed =
                memoryDeferralWaitBeganAt ? std::optional<double>(date.timeIntervalSince(*memoryDeferralWaitBeganAt))
                                          : std::nullopt;
            const double wait = state.config.postStopResourceWaitCeiling;
            const double attempt = state.config.deferredAttemptCeiling;
            if (!s.memoryDeferralStartedAt) s.memoryDeferralStartedAt = memoryNow(state) - std::max(0.0, elapsed.value_or(0));
            if (!s.memoryDeferralAttemptDeadline)
                s.memoryDeferralAttemptDeadline = memoryNow(state) + std::max(0.0, attempt - elapsed.value_or(0));
            if (!s.memoryDeferralWaitDeadline)
                s.memoryDeferralWaitDeadline = memoryNow(state) + std::max(0.0, wait - elapsed.value_or(0));
            s.resourceWaitDeadline = s.memoryDeferralWaitDeadline;
            s.resourceWaitWallDeadline =
                memoryDeferralWaitBeganAt
                    ? memoryDeferralWaitBeganAt->addingTimeInterval(wait)
                    : date.addingTimeInterval(std::max(0.0, *s.memoryDeferralWaitDeadline - memoryNow(state)));
        }
        if (s.memoryDeferralTrigger && !s.memoryDeferralReady) {
            auto waiting = sendEvent(self, Event::memoryDeferredWaiting(sessionID, true));
            co_await waiting;
        }
    }
    ensurePollTask(self);
    scheduleDrain(self);

    const UUID waiterID = UUID::random();
    platform::async::Promise<SessionDiarizationFinalResult> promise;
    registerFinalizationWaiter(state, sessionID, waiterID, promise.continuation());
    std::weak_ptr<SessionDiarizationController> weak = self;
    auto registration = token.onCancel([weak, sessionID, waiterID] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, sessionID, waiterID] {
                if (Self strong = weak.lock()) cancelFinalizationWaiter(stateOf(*strong), sessionID, waiterID);
            },
            Qt::QueuedConnection);
    });
    SessionDiarizationFinalResult result = co_await promise;
    co_return result;
}

// ------------------------------------------------------------- abort and end

QCoro::Task<void> SessionDiarizationController::abortSession(UUID sessionID) {
    Self self = shared_from_this();
    State& state = *self->state_;
    const auto it = state.sessions.find(sessionID);
    if (it == state.sessions.end()) co_return;
    RuntimeSession session = std::move(it->second);
    state.sessions.erase(it);
    if (session.finalizationRequested && session.memoryDeferralTrigger) {
        auto waiting = sendEvent(self, Event::memoryDeferredWaiting(sessionID, false));
        co_await waiting;
    }
    state.drainTask.cancel();
    for (auto& waiter : session.finalizationWaiters)
        waiter.continuation.resumeThrowing(platform::async::CancellationError());
    const WorkerOwnership o{sessionID, session.generationID, session.attemptID};
    if (state.workerOwnership == o && state.pendingWorkerRetirementOwnership != o)
        fenceWorkerAbort(self, o, {sessionID, session.attemptID, session.generationID});
    auto reader = state.config.audioReader;
    auto discard = reader->discardStreams(sessionID, session.generationID);
    co_await discard;
    stopPollTaskIfIdle(state);
    scheduleDrain(self);
}

QCoro::Task<void> SessionDiarizationController::prepareForTermination() {
    Self self = shared_from_this();
    State& state = *self->state_;
    state.isTerminating = true;
    state.pollTask = {};
    state.drainTask = {};
    std::vector<UUID> ids;
    for (const auto& [id, _] : state.sessions) ids.push_back(id);
    for (const UUID& id : ids) {
        auto abort = abortSession(id);
        co_await abort;
    }
}

}  // namespace velnor
