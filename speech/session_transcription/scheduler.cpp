// Polling and drain: loading or deriving a session's run, the poll that
// turns committed audio into range jobs, and the drain that runs them one
// at a time, alternating between sessions being finished and sessions
// still recording.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/async/sleep.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/durable/checkpoint_store.h"
#include "speech/session_transcription/session_transcription_controller_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"

namespace velnor {

namespace st = session_transcription;
using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using platform::log::pub;
using State = SessionTranscriptionController::State;
using Controller = SessionTranscriptionController;

namespace {

// A checkpoint that cannot be moved aside would be overwritten by the fresh
// run; stop instead, so that no earlier result vanishes without a word.
void setAsideOrStop(const State::Self& self, const TranscriptionCheckpointStore& store, const UUID& sessionID) {
    try {
        store.setAside(sessionID);
    } catch (const platform::foundation::PlatformError& error) {
        self->logger.error("Could not set aside the transcription checkpoint session={} error={}",
                           pub(sessionID.uuidString()), pub(transcriptionErrorDescription(std::current_exception())));
        throw TranscriptionCheckpointWriteFailure(error);
    }
}

}  // namespace

QCoro::Task<void> State::loadOrDeriveRunCheckpoint(Self self, UUID sessionID, SessionRecordingMode mode,
                                                   std::string directory) {
    if (auto* held = self->find(sessionID)) {
        if (held->checkpoint.recordingMode == mode && held->checkpoint.profile == self->config.profile) co_return;
        throw ControllerError::incompatibleCheckpoint();
    }
    RuntimeSession session;
    session.recordingDirectory = std::filesystem::path(directory).lexically_normal().string();
    while (session.recordingDirectory.size() > 1 && session.recordingDirectory.back() == '/')
        session.recordingDirectory.pop_back();
    session.checkpointDirectory = session.recordingDirectory + "/transcription-v2";
    const TranscriptionCheckpointStore store(session.checkpointDirectory);
    const Date now = self->now();
    std::optional<TranscriptionRunCheckpoint> loaded;
    try {
        loaded = store.loadRecoveringInterruptedJobs(sessionID, now);
    } catch (...) {
        self->logger.error("Discarding an unreadable derived transcription checkpoint session={} error={}",
                           pub(sessionID.uuidString()), pub(transcriptionErrorDescription(std::current_exception())));
        // Kept aside rather than deleted: it may be the only trace of the run.
        setAsideOrStop(self, store, sessionID);
    }
    if (loaded && loaded->recordingMode == mode && loaded->profile == self->config.profile) {
        for (const auto& t : loaded->tracks)
            for (const auto& j : t.jobs) session.reusedJobCountAtLoad += j.status == TranscriptionRangeJobStatus::succeeded;
        session.checkpoint = std::move(*loaded);
    } else {
        // A run of another recording mode or profile holds earlier results:
        // kept aside, not overwritten by the fresh run.
        if (loaded) {
            self->logger.error("Setting aside a transcription checkpoint of another recording mode or profile session={}",
                               pub(sessionID.uuidString()));
            setAsideOrStop(self, store, sessionID);
        }
        session.checkpoint = TranscriptionRunCheckpoint::make(sessionID, mode, self->config.profile, now);
        session.checkpoint.schemaVersion = 2;
        store.save(session.checkpoint);
    }
    session.generation = UUID::random();
    self->sessions[sessionID] = std::move(session);
    self->ensurePolling();
}

QCoro::Task<void> State::updateVocabularyMemoryPressure(Self self) {
    auto leases = self->config.workerLeases;
    const auto headroom = self->headroom();
    co_await leases->updateVocabularyResources(headroom, self->uptime());
}

void State::ensurePolling() {
    if (pollTask.isValid()) return;
    if (!vocabularyMemorySource && config.memoryPressureObservers) {
        std::weak_ptr<State> weak = weak_from_this();
        vocabularyMemorySource = config.memoryPressureObservers([weak] {
            auto self = weak.lock();
            if (!self) return;
            auto started = State::updateVocabularyMemoryPressure(self);
            (void)started;
        });
    }
    std::weak_ptr<State> weak = weak_from_this();
    const auto interval = std::chrono::duration_cast<platform::foundation::Clock::Duration>(
        std::chrono::duration<double>(config.pollSeconds));
    auto clock = config.clock;
    pollTask = TaskHandle<void>::start([weak, interval, clock](CancellationToken token) -> QCoro::Task<void> {
        for (;;) {
            if (token.isCancelled()) co_return;
            try {
                co_await platform::async::sleepFor(interval, token, clock);
            } catch (const CancellationError&) {
                co_return;
            }
            if (token.isCancelled()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            co_await State::pollPass(self);
        }
    });
}

void State::stopPollingIfIdle() {
    if (!sessions.empty()) return;
    pollTask = {};
    vocabularyMemorySource.reset();
}

QCoro::Task<void> State::pollPass(Self self) {
    co_await State::updateVocabularyMemoryPressure(self);
    std::vector<UUID> keys;
    for (const auto& [id, _] : self->sessions) keys.push_back(id);
    for (const auto& id : keys) co_await State::refreshCommittedWatermark(self, id);
    self->scheduleDrain();
}

QCoro::Task<void> State::refreshCommittedWatermark(Self self, UUID sessionID) {
    auto* held = self->find(sessionID);
    if (!held) co_return;
    const UUID generation = held->generation;
    std::vector<std::pair<TrackKey, CommittedExtent>> extents;
    for (const auto& [key, track] : held->runtimeTracks)
        if (track.committedExtent) extents.push_back({key, track.committedExtent});
    std::map<TrackKey, capture::RecordingCommittedAudioExtent> collected;
    for (auto& [key, read] : extents) {
        auto committed = read;
        auto extent = co_await committed();
        if (extent) collected[key] = *extent;
    }
    auto* session = self->findCurrent(sessionID, generation);
    if (!session) co_return;
    const Date now = self->now();
    bool moved = false, appended = false;
    for (auto& track : session->checkpoint.tracks) {
        if (track.captureState == TranscriptionTrackCaptureState::sealed) continue;
        auto it = collected.find({track.descriptor.segmentIndex, track.descriptor.sourceTrack});
        if (it == collected.end()) continue;
        const double rate = it->second.sampleRate;
        if (!std::isfinite(rate) || rate <= 0 || track.descriptor.sourceSampleRateHz < 1) continue;
        const double frames = std::floor(static_cast<double>(it->second.frameCount) / rate *
                                         static_cast<double>(track.descriptor.sourceSampleRateHz));
        if (!std::isfinite(frames) || frames >= 9223372036854775808.0 ||
            frames < static_cast<double>(track.committedFrameCount))
            continue;
        try {
            const auto watermark = static_cast<int64_t>(frames);
            if (watermark != track.committedFrameCount) {
                track.committedFrameCount = watermark;
                moved = true;
            }
            auto planned = session->checkpoint.plannedJobs(track, now);
            if (!planned.empty()) appended = true;
            track.jobs.insert(track.jobs.end(), planned.begin(), planned.end());
        } catch (...) {
            self->logger.error("Could not advance committed transcription watermark session={} error={}",
                               pub(sessionID.uuidString()), pub(transcriptionErrorDescription(std::current_exception())));
        }
    }
    if (!moved && !appended) co_return;
    session->checkpoint.updatedAt = now;
    if (appended) {
        try {
            save(*session);
        } catch (...) {
            self->logger.error("Could not persist committed transcription watermark session={} error={}",
                               pub(sessionID.uuidString()), pub(transcriptionErrorDescription(std::current_exception())));
        }
    }
}

void State::scheduleDrain() {
    if (isTerminating || inferenceStall || drainTask.isValid()) return;
    std::weak_ptr<State> weak = weak_from_this();
    drainTask = TaskHandle<void>::start([weak](CancellationToken token) -> QCoro::Task<void> {
        // Lets scheduleDrain() store the handle before the loop can end.
        co_await yieldToControllerLoop();
        auto self = weak.lock();
        if (!self) co_return;
        co_await State::runDrainLoop(self, token);
    });
}

QCoro::Task<void> State::runDrainLoop(Self self, Token token) {
    while (!token.isCancelled() && !self->inferenceStall) {
        std::optional<JobCandidate> candidate;
        try {
            candidate = co_await State::nextJobCandidate(self, token);
        } catch (...) {
            self->logger.error("Durable transcription scheduler stopped: {}",
                               pub(transcriptionErrorDescription(std::current_exception())));
            break;
        }
        if (!candidate) break;
        self->activeDrainCandidate = candidate;
        co_await State::executeCandidate(self, *candidate, token);
        self->activeDrainCandidate.reset();
    }
    self->activeDrainCandidate.reset();
    // One drain at a time: a drain that ends is the controller's current one
    // (or was already let go by termination).
    self->drainTask = TaskHandle<void>();
    if (self->restartDrainAfterCancellation) {
        self->restartDrainAfterCancellation = false;
        self->scheduleDrain();
    }
}

QCoro::Task<std::optional<Controller::JobCandidate>> State::nextJobCandidate(Self self, Token token) {
    if (self->inferenceStall) co_return std::nullopt;
    std::vector<UUID> keys;
    for (const auto& [id, _] : self->sessions) keys.push_back(id);
    for (const auto& id : keys) co_await State::refreshCommittedWatermark(self, id);
    const Date now = self->now();

    std::vector<UUID> forced, live;
    for (const auto& [id, session] : self->sessions) {
        if (!st::hasRunnableJob(session.checkpoint, now)) continue;
        (session.forceDrain ? forced : live).push_back(id);
    }
    if (forced.empty() && live.empty()) co_return std::nullopt;

    self->resourceAdmissionSessionID = forced.empty() ? live.front() : forced.front();
    std::exception_ptr failure;
    try {
        const auto first = self->headroom();
        if (!first.hasHeadroom) co_await State::reportCaptureProtection(self, first);
        LocalSpeechResourceAdmission::WaitOptions options;
        options.context = {self->resourceAdmissionSessionID, LocalSpeechWorkload::transcription};
        options.holdReason = LocalSpeechResourceAdmissionReason::recovering;
        co_await self->config.resourceAdmission->withAdmission(options, token);
        token.throwIfCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    self->resourceAdmissionSessionID.reset();
    if (failure) std::rethrow_exception(failure);

    bool useForced = true;
    bool contested = false;
    if (!live.empty()) {
        const auto again = self->headroom();
        if (!again.hasHeadroom) {
            co_await State::reportCaptureProtection(self, again);
            if (forced.empty()) co_return std::nullopt;
        } else {
            useForced = !forced.empty() && self->preferForcedJob;
            contested = !forced.empty();
        }
    }
    const auto& list = useForced ? forced : live;
    const auto order = st::rotatedSessionOrder(list, useForced ? self->lastForcedSessionID : self->lastLiveSessionID);
    for (const auto& id : order) {
        auto* session = self->find(id);
        if (!session || session->checkpoint.state == TranscriptionRunCheckpointState::blocked ||
            st::hasBlockedJob(session->checkpoint))
            continue;
        std::vector<std::pair<size_t, size_t>> places;
        for (size_t t = 0; t < session->checkpoint.tracks.size(); ++t)
            for (size_t j = 0; j < session->checkpoint.tracks[t].jobs.size(); ++j) places.push_back({t, j});
        const auto& tracks = session->checkpoint.tracks;
        std::stable_sort(places.begin(), places.end(), [&](const auto& a, const auto& b) {
            return st::jobPrecedes(tracks[a.first].jobs[a.second], tracks[b.first].jobs[b.second]);
        });
        for (const auto& [t, j] : places) {
            const auto& job = tracks[t].jobs[j];
            if (job.status != TranscriptionRangeJobStatus::pending || (job.nextAttemptAt && *job.nextAttemptAt > now))
                continue;
            RuntimeSession copy = *session;
            const UUID attemptID = UUID::random();
            auto& begun = copy.checkpoint.tracks[t].jobs[j];
            begun.beginAttempt(attemptID, now);
            copy.checkpoint.updatedAt = now;
            try {
                save(copy);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                self->blockRangeAfterCheckpointFailure(id, session->generation, job.id, std::nullopt,
                                                       transcriptionErrorDescription(failure));
                std::rethrow_exception(failure);
            }
            JobCandidate candidate{id, copy.generation, begun.id, attemptID, begun, copy.checkpoint.profile,
                                   copy.diagnosticAttempt};
            *session = std::move(copy);
            (useForced ? self->lastForcedSessionID : self->lastLiveSessionID) = id;
            if (contested) self->preferForcedJob = !self->preferForcedJob;
            co_return candidate;
        }
    }
    co_return std::nullopt;
}

}  // namespace velnor
