#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <exception>
#include <stdexcept>

#include "platform/async/continuation.h"
#include "platform/async/sleep.h"
#include "platform/async/thread.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/process_activity.h"
#include "speech/durable/checkpoint_store.h"
#include "speech/records/vocabulary_records.h"
#include "speech/session_transcription/session_transcription_controller_p.h"

namespace velnor {

using ControllerError = SessionTranscriptionController::ControllerError;


std::string transcriptionErrorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}


QCoro::Task<void> yieldToControllerLoop() {
    platform::async::Promise<void> promise;
    QMetaObject::invokeMethod(
        platform::async::detail::currentThreadContext(), [c = promise.continuation()]() mutable { c.resume(); },
        Qt::QueuedConnection);
    co_await promise;
}

// State basics

double SessionTranscriptionController::State::uptime() const {
    return std::chrono::duration<double>(config.clock->monotonic()).count();
}

SessionTranscriptionController::Headroom SessionTranscriptionController::State::headroom() const {
    return config.liveHeadroom ? config.liveHeadroom() : TranscriptionComputeHeadroom::evaluate();
}

bool SessionTranscriptionController::State::vocabularyWanted(const TranscriptionRunCheckpoint& checkpoint) const {
    return checkpoint.vocabularyPolicyDigest &&
           *checkpoint.vocabularyPolicyDigest == ParakeetWorkerVocabularyRequest::currentPolicyDigest();
}

SessionTranscriptionController::RuntimeSession* SessionTranscriptionController::State::find(const UUID& sessionID) {
    auto it = sessions.find(sessionID);
    return it == sessions.end() ? nullptr : &it->second;
}

SessionTranscriptionController::RuntimeSession* SessionTranscriptionController::State::findCurrent(const UUID& sessionID,
                                                                                                   const UUID& generation) {
    auto* session = find(sessionID);
    return session && session->generation == generation ? session : nullptr;
}

void SessionTranscriptionController::State::save(const RuntimeSession& session) {
    TranscriptionCheckpointStore(session.checkpointDirectory).save(session.checkpoint);
}

void SessionTranscriptionController::State::saveQuietly(const RuntimeSession& session) {
    try {
        save(session);
    } catch (...) {
    }
}

QCoro::Task<void> SessionTranscriptionController::State::sendEvent(Self self, Event event) {
    if (!self->config.eventHandler) co_return;
    auto handler = self->config.eventHandler;
    co_await handler(std::move(event));
}

QCoro::Task<void> SessionTranscriptionController::State::sleep(double seconds, Token token) const {
    const auto duration =
        std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(seconds));
    co_await platform::async::sleepFor(duration, std::move(token), config.clock);
}

std::shared_ptr<void> SessionTranscriptionController::State::beginActivity(const std::string& reason) const {
    if (config.beginActivity) return config.beginActivity(reason);
    return platform::system::beginActivity(
        platform::system::kActivityUserInitiated | platform::system::kActivityIdleDisplaySleepDisabled, reason);
}

void SessionTranscriptionController::State::dropRetainedAudio(const UUID& sessionID) {
    for (auto it = retainedCanonicalAudio.begin(); it != retainedCanonicalAudio.end();)
        it = it->first.sessionID == sessionID ? retainedCanonicalAudio.erase(it) : std::next(it);
}

void SessionTranscriptionController::State::cancelTasks() {
    pollTask = {};
    vocabularyMemorySource.reset();
    drainTask = {};
    prewarmTask = {};
    prewarmGeneration.reset();
}

// The controller

SessionTranscriptionController::SessionTranscriptionController(Configuration configuration)
    : state_(std::make_shared<State>()) {
    // No stand-in may pretend to have run, admitted or leased anything.
    if (!configuration.transcriptionService || !configuration.workerLeases || !configuration.executor ||
        !configuration.resourceAdmission)
        throw std::invalid_argument("The session transcription controller needs its service, leases, executor and admission.");
    if (!configuration.clock) configuration.clock = platform::foundation::SystemClock::shared();
    state_->config = std::move(configuration);
}

SessionTranscriptionController::~SessionTranscriptionController() {
    state_->isReleased = true;
    state_->cancelTasks();
}

bool SessionTranscriptionController::specialistTerminologyEnabled(const platform::defaults::UserDefaults& defaults) {
    const auto value = defaults.object("tarnwick.Velnor.specialistTerminologyEnabled");
    if (!value) return true;
    const bool* flag = value->get_if<bool>();
    return flag ? *flag : true;
}

QCoro::Task<void> SessionTranscriptionController::beginSession(UUID sessionID, SessionRecordingMode mode,
                                                               std::string recordingDirectory) {
    return State::beginSession(state_, sessionID, mode, std::move(recordingDirectory));
}
QCoro::Task<void> SessionTranscriptionController::registerRecordingSegment(
    UUID sessionID, int64_t segmentIndex, SessionRecordingMode mode, std::string recordingDirectory,
    std::vector<TrackInput> inputs, std::optional<TranscriptionDiagnosticAttempt> attempt) {
    return State::registerRecordingSegment(state_, sessionID, segmentIndex, mode, std::move(recordingDirectory),
                                           std::move(inputs), std::move(attempt));
}
QCoro::Task<void> SessionTranscriptionController::replaceMicrophoneTrack(UUID sessionID, int64_t segmentIndex,
                                                                         TrackInput input) {
    return State::replaceMicrophoneTrack(state_, sessionID, segmentIndex, std::move(input));
}
QCoro::Task<void> SessionTranscriptionController::sealSegment(UUID sessionID, RecordingSegmentSealReason reason) {
    return State::sealSegment(state_, sessionID, reason);
}
QCoro::Task<void> SessionTranscriptionController::startScheduler(UUID sessionID,
                                                                 std::vector<RecordingSegmentMetadata> segments,
                                                                 SessionRecordingMode mode, std::string recordingDirectory,
                                                                 std::optional<TranscriptionDiagnosticAttempt> attempt) {
    return State::startScheduler(state_, sessionID, std::move(segments), mode, std::move(recordingDirectory),
                                 std::move(attempt));
}
QCoro::Task<SessionTranscriptionController::SessionASRResult> SessionTranscriptionController::finalizeTranscription(
    UUID sessionID, std::vector<RecordingSegmentMetadata> segments, SessionRecordingMode mode,
    std::string recordingDirectory, std::optional<TranscriptionDiagnosticAttempt> attempt,
    platform::async::CancellationToken token) {
    return State::finalizeTranscription(state_, sessionID, std::move(segments), mode, std::move(recordingDirectory),
                                        std::move(attempt), std::move(token));
}
QCoro::Task<void> SessionTranscriptionController::prepareForTermination() { return State::prepareForTermination(state_); }
QCoro::Task<void> SessionTranscriptionController::cancelTranscription(UUID sessionID, bool removeCheckpoint) {
    return State::cancelTranscription(state_, sessionID, removeCheckpoint);
}

std::optional<SessionTranscriptionController::PendingWork> SessionTranscriptionController::pendingWork(
    const UUID& sessionID) const {
    const auto* session = state_->find(sessionID);
    if (!session) return std::nullopt;
    PendingWork work;
    work.forceDrain = session->forceDrain;
    for (const auto& track : session->checkpoint.tracks)
        for (const auto& job : track.jobs) {
            ++work.totalJobCount;
            if (job.status == TranscriptionRangeJobStatus::succeeded) ++work.succeededJobCount;
            if (job.status == TranscriptionRangeJobStatus::blocked) ++work.blockedJobCount;
        }
    return work;
}

std::optional<SessionTranscriptionController::RuntimeSession> SessionTranscriptionController::runtimeSession(
    const UUID& sessionID) const {
    const auto* session = state_->find(sessionID);
    if (!session) return std::nullopt;
    return *session;
}
std::optional<SessionTranscriptionController::InferenceStall> SessionTranscriptionController::inferenceStall() const {
    return state_->inferenceStall;
}
bool SessionTranscriptionController::isPolling() const { return state_->pollTask.isValid(); }
bool SessionTranscriptionController::isDraining() const { return state_->drainTask.isValid(); }
bool SessionTranscriptionController::isTerminating() const { return state_->isTerminating; }
bool SessionTranscriptionController::preferForcedJob() const { return state_->preferForcedJob; }
size_t SessionTranscriptionController::retainedCanonicalAudioCount() const {
    return state_->retainedCanonicalAudio.size();
}

}  // namespace velnor
