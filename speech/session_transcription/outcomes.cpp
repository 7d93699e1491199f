// How a range attempt ends: intermediate result, success, retry,
// interruption, block or stall, with the progress, preview, protection and
// stalled events; and the recording prewarm of the worker.

#include <chrono>
#include <cmath>

#include "capture/driver/capture_startup_priority_gate.h"
#include "platform/async/sleep.h"
#include "speech/admission/local_model_worker_telemetry.h"
#include "speech/admission/product_analytics.h"
#include "speech/durable/checkpoint_store.h"
#include "speech/session_transcription/session_transcription_controller_p.h"
#include "speech/transcription_client/parakeet_worker_client_error.h"
#include "speech/transcription_service/transcription_service.h"

namespace velnor {

namespace st = session_transcription;
using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using platform::log::pub;
using State = SessionTranscriptionController::State;
using Controller = SessionTranscriptionController;
using Status = TranscriptionRangeJobStatus;
using Category = TranscriptionRangeJobFailureCategory;

namespace {

constexpr double kProtectionEventSpacingSeconds = 600;
constexpr double kMemoryFailureRetrySeconds = 10;
constexpr std::chrono::milliseconds kCaptureStartPollInterval{100};

std::string underlyingDomain(ParakeetWorkerUnderlyingErrorDomain domain) { return std::string(rawValueOf(domain)); }

std::string attemptBucket(int64_t attempts) {
    if (attempts <= 0) return "0";
    if (attempts == 1) return "1";
    if (attempts == 2) return "2";
    return "3_plus";
}

// The job of a candidate that is still running its attempt.
TranscriptionRangeJob* runningJobOf(Controller::RuntimeSession& session, const Controller::JobCandidate& candidate) {
    const auto where = st::jobLocation(session.checkpoint, candidate.jobID);
    if (!where) return nullptr;
    auto& job = session.checkpoint.tracks[where->first].jobs[where->second];
    if (job.status != Status::running || job.activeAttemptID != candidate.attemptID) return nullptr;
    return &job;
}

void retryJob(TranscriptionRangeJob& job, const UUID& attemptID, Category category, const std::string& message,
              std::optional<Date> next, Date now) {
    if (job.status != Status::running)
        throw DurableTranscriptionError::invalidTransition(
            "Only a running range job can record an attempt failure; current state is " + rawValue(job.status) + ".");
    job.requireActiveAttempt(attemptID);
    job.status = Status::pending;
    job.activeAttemptID.reset();
    job.activeAttemptStartedAt.reset();
    job.nextAttemptAt = next;
    job.lastFailure = TranscriptionRangeJobFailure{category, message, now, true};
    job.result.reset();
    job.updatedAt = now;
}

}  // namespace

bool State::isCandidateCurrent(const JobCandidate& candidate) {
    auto* session = findCurrent(candidate.sessionID, candidate.generation);
    return session && runningJobOf(*session, candidate);
}

void State::recordIntermediateResult(const TranscriptionRangeResult& result, const JobCandidate& candidate) {
    if (!isCandidateCurrent(candidate)) throw CancellationError();
    RuntimeSession copy = *find(candidate.sessionID);
    runningJobOf(copy, candidate)->recordIntermediateASR(result, candidate.attemptID);
    copy.checkpoint.updatedAt = now();
    save(copy);
    sessions[candidate.sessionID] = std::move(copy);
}

QCoro::Task<void> State::recordSuccess(Self self, TranscriptionRangeResult result, JobCandidate candidate) {
    if (!self->isCandidateCurrent(candidate)) co_return;
    RuntimeSession copy = *self->find(candidate.sessionID);
    const Date now = self->now();
    runningJobOf(copy, candidate)->markSucceeded(result, candidate.attemptID, now);
    copy.checkpoint.updatedAt = now;
    try {
        save(copy);
    } catch (...) {
        self->blockRangeAfterCheckpointFailure(candidate.sessionID, candidate.generation, candidate.jobID,
                                               candidate.attemptID, transcriptionErrorDescription(std::current_exception()));
        throw;
    }
    self->sessions[candidate.sessionID] = std::move(copy);
    self->retainedCanonicalAudio.erase({candidate.sessionID, candidate.generation, candidate.jobID});
    co_await State::publishProgress(self, candidate.sessionID);
}

QCoro::Task<void> State::recordAttemptFailure(Self self, std::exception_ptr error, JobCandidate candidate) {
    if (!self->isCandidateCurrent(candidate)) co_return;
    RuntimeSession copy = *self->find(candidate.sessionID);
    auto* job = runningJobOf(copy, candidate);
    const Date now = self->now();
    const int64_t cycleAttempts = job->attemptCount - job->retryCycleStartAttemptCount.value_or(0);
    const std::string message = transcriptionErrorDescription(error);
    const JobExecutionKey key{candidate.sessionID, candidate.generation, candidate.jobID};

    std::optional<ParakeetWorkerClientError> worker;
    std::optional<SilenceCompactionError> compaction;
    bool cancelled = false;
    try {
        std::rethrow_exception(error);
    } catch (const ParakeetWorkerClientError& e) {
        worker = e;
    } catch (const SilenceCompactionError& e) {
        compaction = e;
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
    }

    using WK = ParakeetWorkerClientError::Kind;
    const bool stall = worker && (worker->kind() == WK::terminationUnconfirmed || worker->kind() == WK::inferenceAdmissionClosed);
    const bool exited = worker && worker->kind() == WK::workerExited;
    if (worker) {
        std::map<std::string, std::string> p{{"worker_kind", "parakeet"},
                                             {"worker_lifecycle_event", "range_failed"},
                                             {"worker_operation", "parakeet_transcribe"}};
        std::optional<ParakeetWorkerFailureCode> code;
        std::optional<ParakeetWorkerFailurePhase> phase;
        std::optional<ParakeetWorkerUnderlyingError> underlying;
        if (worker->diagnostics()) {
            code = worker->diagnostics()->code;
            phase = worker->diagnostics()->phase;
            underlying = worker->diagnostics()->underlyingError;
        } else if (worker->failure()) {
            code = worker->failure()->code;
            phase = worker->failure()->phase;
            underlying = worker->failure()->underlyingError;
        }
        p["worker_failure_code"] = code ? std::string(rawValueOf(*code)) : "unknown";
        p["worker_failure_phase"] = phase ? std::string(rawValueOf(*phase)) : "unknown";
        if (underlying) {
            p["worker_underlying_error_domain"] = underlyingDomain(underlying->domain);
            p["worker_underlying_error_code"] = std::to_string(underlying->code);
        }
        p["worker_range_status"] = stall ? "relaunch_required" : (exited && cycleAttempts <= 1) ? "retry_pending" : "blocked";
        p["worker_attempt_bucket"] = attemptBucket(job->attemptCount);
        int64_t completed = 0, total = 0;
        for (const auto& t : copy.checkpoint.tracks)
            for (const auto& j : t.jobs) {
                ++total;
                completed += j.status == Status::succeeded;
            }
        p["worker_completed_range_bucket"] = LocalModelWorkerTelemetry::countBucket(completed);
        p["worker_total_range_bucket"] = LocalModelWorkerTelemetry::countBucket(total);
        if (candidate.diagnosticAttempt)
            for (const auto& [k, v] : candidate.diagnosticAttempt->analyticsProperties()) p[k] = v;
        if (self->config.rangeFailureRecorder) self->config.rangeFailureRecorder(p);
    }

    if (stall) {
        self->retainedCanonicalAudio.erase(key);
        co_await State::recordInferenceStall(self, candidate, message);
        co_return;
    }

    std::optional<std::string> transitionError;
    try {
        auto block = [&](Category category) {
            job->block(category, message, candidate.attemptID, now);
            copy.checkpoint.state = TranscriptionRunCheckpointState::blocked;
        };
        auto seconds = [&](double s) {
            return Date(now.timeIntervalSinceReferenceDate() + s);
        };
        if (exited) {
            const bool memory = worker->isMemoryFailure();
            if (cycleAttempts > 1) {
                block(memory ? Category::resource : Category::inference);
            } else {
                if (self->config.analytics) {
                    const std::optional<std::string> operation = std::string("parakeet_transcribe");
                    self->config.analytics->track(kLocalModelWorkerLifecycleEvent,
                                                  LocalModelWorkerTelemetry::lifecycleEventProperties("parakeet", operation));
                }
                retryJob(*job, candidate.attemptID, memory ? Category::resource : Category::interrupted, message,
                         memory ? seconds(kMemoryFailureRetrySeconds) : now, now);
            }
        } else if (worker) {
            block(Category::inference);
        } else if (compaction && compaction->kind() == SilenceCompactionError::Kind::unresolvedTokenTiming &&
                   job->silenceCompactionMap &&
                   *job->silenceCompactionMap != SilenceCompactionMap::identity(job->silenceCompactionMap->sourceFrameCount)) {
            const auto frames = job->silenceCompactionMap->sourceFrameCount;
            retryJob(*job, candidate.attemptID, Category::inference, message, now, now);
            job->silenceCompactionMap = SilenceCompactionMap::identity(frames);
        } else if (compaction) {
            block(Category::inference);
        } else if (cancelled) {
            job->interruptRunningAttempt(candidate.attemptID, now);
        } else if (cycleAttempts <= 2) {
            retryJob(*job, candidate.attemptID, Category::inference, message,
                     seconds(std::pow(2.0, static_cast<double>(std::max<int64_t>(cycleAttempts - 1, 0)))), now);
        } else {
            block(Category::inference);
        }
        self->retainedCanonicalAudio.erase(key);
        copy.checkpoint.updatedAt = now;
        save(copy);
        self->sessions[candidate.sessionID] = std::move(copy);
    } catch (...) {
        transitionError = transcriptionErrorDescription(std::current_exception());
    }
    if (transitionError) {
        self->blockRangeAfterCheckpointFailure(candidate.sessionID, candidate.generation, candidate.jobID,
                                               candidate.attemptID, *transitionError);
        self->logger.error("Could not persist transcription range failure session={} error={}",
                           pub(candidate.sessionID.uuidString()), pub(*transitionError));
    }
}

void State::blockRangeAfterCheckpointFailure(const UUID& sessionID, const UUID& generation, const std::string& jobID,
                                             const std::optional<UUID>& attemptID, const std::string& errorDescription) {
    auto* session = findCurrent(sessionID, generation);
    if (!session) return;
    const auto where = st::jobLocation(session->checkpoint, jobID);
    if (!where) return;
    RuntimeSession copy = *session;
    auto& job = copy.checkpoint.tracks[where->first].jobs[where->second];
    if ((job.status != Status::pending && job.status != Status::running) || job.activeAttemptID != attemptID) return;
    const Date now = this->now();
    try {
        job.block(Category::checkpoint, "Velnor could not save transcription progress: " + errorDescription, attemptID, now);
    } catch (...) {
        logger.error("Could not block transcription range after checkpoint failure session={} error={}",
                     pub(sessionID.uuidString()), pub(transcriptionErrorDescription(std::current_exception())));
        return;
    }
    copy.checkpoint.state = TranscriptionRunCheckpointState::blocked;
    copy.checkpoint.updatedAt = now;
    *session = std::move(copy);
    retainedCanonicalAudio.erase({sessionID, generation, jobID});
    saveQuietly(*session);
}

QCoro::Task<void> State::recordInferenceStall(Self self, JobCandidate candidate, std::string reason) {
    if (self->inferenceStall || !self->isCandidateCurrent(candidate)) co_return;
    self->inferenceStall = InferenceStall{candidate.sessionID, candidate.generation, candidate.jobID, candidate.attemptID, reason};
    self->prewarmTask = {};
    self->prewarmGeneration.reset();
    Event event;
    event.kind = Event::Kind::stalled;
    event.sessionID = candidate.sessionID;
    event.reason = reason;
    co_await State::sendEvent(self, event);
}

QCoro::Task<void> State::publishProgress(Self self, UUID sessionID) {
    auto* session = self->find(sessionID);
    if (!session) co_return;
    Event progress;
    progress.kind = Event::Kind::progress;
    progress.sessionID = sessionID;
    for (const auto& t : session->checkpoint.tracks)
        for (const auto& j : t.jobs) {
            ++progress.totalJobs;
            progress.completedJobs += j.status == Status::succeeded;
        }
    co_await State::sendEvent(self, progress);
    session = self->find(sessionID);
    if (!session) co_return;
    const std::string text = st::previewText(*session);
    Event preview;
    preview.kind = Event::Kind::preview;
    preview.sessionID = sessionID;
    if (!text.empty() && (!session->lastPreviewText || *session->lastPreviewText != text)) {
        session->lastPreviewText = text;
        preview.text = text;
        co_await State::sendEvent(self, preview);
    } else if (text.empty() && session->lastPreviewText) {
        session->lastPreviewText.reset();
        co_await State::sendEvent(self, preview);
    }
}

QCoro::Task<void> State::reportCaptureProtection(Self self, Headroom headroom) {
    const Date now = self->now();
    std::vector<UUID> keys;
    for (const auto& [id, _] : self->sessions) keys.push_back(id);
    for (const auto& id : keys) {
        auto* session = self->find(id);
        if (!session || session->forceDrain) continue;
        int64_t pending = 0;
        for (const auto& t : session->checkpoint.tracks)
            for (const auto& j : t.jobs) pending += j.status == Status::pending;
        if (pending == 0) continue;
        if (session->lastProtectionEventAt &&
            now.timeIntervalSinceReferenceDate() - session->lastProtectionEventAt->timeIntervalSinceReferenceDate() <
                kProtectionEventSpacingSeconds)
            continue;
        session->lastProtectionEventAt = now;
        Event event;
        event.kind = Event::Kind::protection;
        event.sessionID = id;
        event.recordingMode = session->checkpoint.recordingMode;
        event.headroom = headroom;
        event.pendingJobCount = pending;
        co_await State::sendEvent(self, event);
    }
}

// Recording prewarm

void State::startRecordingPrewarm(const UUID& sessionID) {
    if (inferenceStall || prewarmTask.isValid()) return;
    if (!headroom().hasHeadroom) return;
    const UUID generation = UUID::random();
    prewarmGeneration = generation;
    std::weak_ptr<State> weak = weak_from_this();
    auto service = config.transcriptionService;
    auto liveHeadroom = config.liveHeadroom;
    auto gate = config.captureStartupActive;
    if (!gate)
        gate = []() -> QCoro::Task<bool> { co_return !capture::CaptureStartupPriorityGate::shared().activeSessionIDs().empty(); };
    auto clock = config.clock;
    prewarmTask = TaskHandle<void>::start(
        [weak, sessionID, generation, service, liveHeadroom, gate, clock](CancellationToken token) -> QCoro::Task<void> {
            co_await yieldToControllerLoop();
            bool stop = false;
            while (!token.isCancelled()) {
                auto active = gate;
                const bool busy = co_await active();
                if (!busy) break;
                if (weak.expired()) co_return;
                try {
                    co_await platform::async::sleepFor(kCaptureStartPollInterval, token, clock);
                } catch (const CancellationError&) {
                    stop = true;
                    break;
                }
            }
            const auto headroom = liveHeadroom ? liveHeadroom() : TranscriptionComputeHeadroom::evaluate();
            if (!stop && !token.isCancelled() && headroom.hasHeadroom) {
                std::optional<std::string> failure;
                try {
                    co_await service->prewarm(true, token);
                } catch (const CancellationError&) {
                } catch (...) {
                    failure = transcriptionErrorDescription(std::current_exception());
                }
                if (failure) {
                    if (auto self = weak.lock()) co_await State::reportRecordingPrewarmFailure(self, sessionID, generation, *failure);
                }
            }
            if (auto self = weak.lock()) self->endRecordingPrewarm(generation);
        });
}

QCoro::Task<void> State::reportRecordingPrewarmFailure(Self self, UUID sessionID, UUID generation, std::string reason) {
    if (self->prewarmGeneration != generation || !self->find(sessionID)) co_return;
    self->logger.error("Parakeet recording prewarm failed session={} error={}", pub(sessionID.uuidString()), pub(reason));
    Event event;
    event.kind = Event::Kind::prewarmFailed;
    event.sessionID = sessionID;
    event.reason = reason;
    co_await State::sendEvent(self, event);
}

void State::endRecordingPrewarm(const UUID& generation) {
    if (prewarmGeneration != generation) return;
    // The task ending here is the one held; let it go without cancelling it.
    prewarmGeneration.reset();
    auto finishing = std::move(prewarmTask);
    prewarmTask = {};
    (void)finishing;
}

}  // namespace velnor
