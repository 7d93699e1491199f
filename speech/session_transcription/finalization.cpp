// The final transcription of a stopped session, and the shutdown and
// cancellation of the controller's work.

#include "speech/durable/checkpoint_store.h"
#include "speech/session_transcription/session_transcription_controller_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"

namespace velnor {

namespace st = session_transcription;
using platform::async::CancellationError;
using State = SessionTranscriptionController::State;
using Controller = SessionTranscriptionController;

QCoro::Task<Controller::SessionASRResult> State::finalizeTranscription(Self self, UUID sessionID,
                                                                       std::vector<RecordingSegmentMetadata> segments,
                                                                       SessionRecordingMode mode, std::string directory,
                                                                       std::optional<TranscriptionDiagnosticAttempt> attempt,
                                                                       Token token) {
    auto activity = self->beginActivity("Finalizing an Velnor transcription");
    if (self->inferenceStall) throw ControllerError::inferenceStalled(self->inferenceStall->reason);
    co_await State::loadOrDeriveRunCheckpoint(self, sessionID, mode, directory);
    if (attempt) {
        if (auto* held = self->find(sessionID)) held->diagnosticAttempt = attempt;
    }
    if (self->inferenceStall) throw ControllerError::inferenceStalled(self->inferenceStall->reason);
    auto* held = self->find(sessionID);
    if (!held) throw DurableTranscriptionError::checkpointNotFound(sessionID);
    const UUID generation = held->generation;
    auto inputs = co_await State::sealedTrackInputs(segments);
    auto* current = self->findCurrent(sessionID, generation);
    if (!current) throw CancellationError();
    if (current->finalLeaseHeld) throw ControllerError::finalizationAlreadyInProgress();
    current->finalLeaseHeld = true;

    auto leases = self->config.workerLeases;
    const auto finalOwner = TranscriptionWorkerLeaseOwner::finalTranscription(sessionID, generation);
    std::exception_ptr failure;
    std::optional<SessionASRResult> result;
    try {
        const bool vocabulary = self->vocabularyWanted(current->checkpoint);
        const auto conditions = self->headroom();
        auto handoff = co_await leases->acquire(finalOwner, vocabulary, conditions, true);
        if (handoff) co_await handoff->wait(token);
        current = self->findCurrent(sessionID, generation);
        if (!current || !current->finalLeaseHeld) {
            co_await leases->release(finalOwner);
            throw CancellationError();
        }
        RuntimeSession copy = *current;
        const Date now = self->now();
        st::reconcileCheckpoint(inputs, mode, copy, now);
        copy.reusedJobCountAtLoad = 0;
        for (const auto& t : copy.checkpoint.tracks)
            for (const auto& j : t.jobs) copy.reusedJobCountAtLoad += j.status == TranscriptionRangeJobStatus::succeeded;
        copy.forceDrain = true;
        const bool recordingLeaseWasHeld = copy.recordingLeaseHeld;
        copy.recordingLeaseHeld = false;
        save(copy);
        *current = std::move(copy);
        if (recordingLeaseWasHeld) {
            const auto recordingOwner = TranscriptionWorkerLeaseOwner::recording(sessionID);
            co_await leases->release(recordingOwner);
        }
        self->scheduleDrain();
        for (;;) {
            token.throwIfCancelled();
            current = self->findCurrent(sessionID, generation);
            if (self->isTerminating || self->isReleased || !current) throw CancellationError();
            if (self->inferenceStall) throw ControllerError::inferenceStalled(self->inferenceStall->reason);
            st::validateBlockedState(current->checkpoint);
            for (const auto& t : current->checkpoint.tracks)
                for (const auto& j : t.jobs)
                    if (j.status == TranscriptionRangeJobStatus::blocked)
                        throw ControllerError::blockedRange(j.lastFailure ? j.lastFailure->message
                                                                          : "A transcription range could not be completed.");
            if (st::isComplete(current->checkpoint)) break;
            self->scheduleDrain();
            co_await self->sleep(0.1, token);
        }
        current = self->findCurrent(sessionID, generation);
        auto assembled = st::assembleResult(current->checkpoint, segments, current->reusedJobCountAtLoad);
        RuntimeSession ready = *current;
        ready.checkpoint.state = TranscriptionRunCheckpointState::ready;
        ready.checkpoint.updatedAt = self->now();
        ready.forceDrain = false;
        save(ready);
        const bool finalWasHeld = ready.finalLeaseHeld;
        ready.finalLeaseHeld = false;
        *current = std::move(ready);
        if (finalWasHeld) co_await leases->release(finalOwner);
        result = std::move(assembled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool finalWasHeld = false;
        if (auto* still = self->findCurrent(sessionID, generation)) {
            finalWasHeld = still->finalLeaseHeld;
            still->forceDrain = false;
            still->finalLeaseHeld = false;
        }
        if (finalWasHeld) co_await leases->release(finalOwner);
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

QCoro::Task<void> State::prepareForTermination(Self self) {
    self->pollTask = {};
    self->vocabularyMemorySource.reset();
    self->drainTask = {};
    self->prewarmTask = {};
    self->prewarmGeneration.reset();
    self->isTerminating = true;
    self->retainedCanonicalAudio.clear();
    struct Release {
        UUID sessionID;
        UUID generation;
        bool recording;
        bool final;
    };
    std::vector<Release> releases;
    std::vector<UUID> keys;
    for (const auto& [id, _] : self->sessions) keys.push_back(id);
    for (const auto& id : keys) {
        auto* session = self->find(id);
        if (!session) continue;
        session->checkpoint.recoverInterruptedJobs(self->now());
        saveQuietly(*session);
        releases.push_back({id, session->generation, session->recordingLeaseHeld, session->finalLeaseHeld});
        session->recordingLeaseHeld = false;
        session->finalLeaseHeld = false;
    }
    auto leases = self->config.workerLeases;
    for (const auto& r : releases) {
        if (r.recording) {
            const auto owner = TranscriptionWorkerLeaseOwner::recording(r.sessionID);
            co_await leases->release(owner);
        }
        if (r.final) {
            const auto owner = TranscriptionWorkerLeaseOwner::finalTranscription(r.sessionID, r.generation);
            co_await leases->release(owner);
        }
    }
}

QCoro::Task<void> State::cancelTranscription(Self self, UUID sessionID, bool removeCheckpoint) {
    if ((self->activeDrainCandidate && self->activeDrainCandidate->sessionID == sessionID) ||
        self->resourceAdmissionSessionID == sessionID) {
        self->restartDrainAfterCancellation = true;
        self->drainTask.cancel();
    }
    self->dropRetainedAudio(sessionID);
    auto it = self->sessions.find(sessionID);
    if (it == self->sessions.end()) co_return;
    RuntimeSession removed = std::move(it->second);
    self->sessions.erase(it);
    const TranscriptionCheckpointStore store(removed.checkpointDirectory);
    try {
        if (removeCheckpoint) {
            store.remove(sessionID);
        } else {
            removed.checkpoint.recoverInterruptedJobs(self->now());
            store.save(removed.checkpoint);
        }
    } catch (...) {
    }
    auto leases = self->config.workerLeases;
    if (removed.recordingLeaseHeld) {
        const auto owner = TranscriptionWorkerLeaseOwner::recording(sessionID);
        co_await leases->release(owner);
    }
    if (removed.finalLeaseHeld) {
        const auto owner = TranscriptionWorkerLeaseOwner::finalTranscription(sessionID, removed.generation);
        co_await leases->release(owner);
    }
    Event preview;
    preview.kind = Event::Kind::preview;
    preview.sessionID = sessionID;
    co_await State::sendEvent(self, preview);
    self->stopPollingIfIdle();
    if (self->sessions.empty()) {
        self->prewarmTask = {};
        self->prewarmGeneration.reset();
    }
}

}  // namespace velnor
