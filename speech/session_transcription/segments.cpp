// Recording segments and tracks: beginning a run, registering, replacing
// and sealing tracks, and starting the scheduler from the recorded files.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/async/pool.h"
#include "platform/audio/audio_file.h"
#include "platform/foundation/error.h"
#include "speech/durable/checkpoint_store.h"
#include "speech/records/vocabulary_records.h"
#include "speech/session_transcription/session_transcription_controller_p.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"

namespace velnor {

namespace st = session_transcription;
using platform::async::CancellationError;
using platform::log::pub;
using Controller = SessionTranscriptionController;
using State = Controller::State;
using Err = DurableTranscriptionError;

namespace {

std::string checkpointDirectoryOf(const std::string& recordingDirectory) {
    auto path = (std::filesystem::path(recordingDirectory) / "transcription-v2").lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string normalizedDirectory(const std::string& directory) {
    auto path = std::filesystem::path(directory).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

Controller::RuntimeSession freshRuntimeSession(const std::string& recordingDirectory, TranscriptionRunCheckpoint checkpoint) {
    Controller::RuntimeSession session;
    session.generation = UUID::random();
    session.recordingDirectory = normalizedDirectory(recordingDirectory);
    session.checkpointDirectory = checkpointDirectoryOf(recordingDirectory);
    session.checkpoint = std::move(checkpoint);
    return session;
}

TranscriptionTrackCheckpoint newCapturingTrack(const Controller::RuntimeSession& session, int64_t segmentIndex,
                                               const Controller::PreparedTrackInput& prepared, Date now) {
    const auto& input = prepared.input;
    TranscriptionTrackCheckpoint track;
    track.descriptor.segmentIndex = segmentIndex;
    track.descriptor.sourceTrack = input.sourceTrack;
    track.descriptor.speaker = input.speaker;
    track.descriptor.sourceAudioPath = st::storedSourcePath(session.recordingDirectory, input.audioURL);
    track.descriptor.sourceFileIdentity = st::sourceFileIdentity(segmentIndex, input.sourceTrack, input.audioURL);
    track.descriptor.sourceSampleRateHz = prepared.sourceSampleRateHz;
    track.descriptor.micEnergyPolicy = st::micEnergyPolicy(session.checkpoint.recordingMode, input.sourceTrack);
    track.captureState = TranscriptionTrackCaptureState::capturing;
    track.committedFrameCount = prepared.committedFrameCount;
    track.jobs = session.checkpoint.plannedJobs(track, now);
    return track;
}

}  // namespace

QCoro::Task<Controller::AudioFileInfo> Controller::readAudioFileInfo(std::string path) {
    auto read = [path]() -> AudioFileInfo {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) throw TranscriptionServiceError::audioFileMissing();
        auto file = platform::audio::AudioFileReader::open(path);
        if (!file) throw platform::foundation::PlatformError::posix(EINVAL, "open audio file");
        const double rate = file->sampleRate();
        const long long rounded = std::isfinite(rate) ? std::llround(rate) : 0;
        if (rounded <= 0) throw Err::invalidCheckpoint("A recorded track has an invalid sample rate.");
        return AudioFileInfo{std::max<int64_t>(file->length(), 0), static_cast<int64_t>(rounded)};
    };
    co_return co_await platform::async::runOnPool(std::move(read));
}

QCoro::Task<std::vector<Controller::PreparedTrackInput>> State::prepareInputs(std::vector<TrackInput> inputs,
                                                                              const std::string& replacementMessage) {
    std::vector<PreparedTrackInput> prepared;
    for (auto& input : inputs) {
        std::optional<capture::RecordingCommittedAudioExtent> extent;
        if (input.committedExtent) {
            auto committed = input.committedExtent;
            extent = co_await committed();
        }
        std::optional<AudioFileInfo> file;
        try {
            file = co_await Controller::readAudioFileInfo(input.audioURL);
        } catch (...) {
        }
        int64_t extentRate = 0;
        if (extent && std::isfinite(extent->sampleRate) && extent->sampleRate > 0)
            extentRate = static_cast<int64_t>(std::llround(extent->sampleRate));
        const int64_t rate = file ? std::max(extentRate, file->sampleRateHz) : extentRate;
        if (rate < 1) {
            if (!replacementMessage.empty()) throw Err::invalidCheckpoint(replacementMessage);
            throw Err::invalidCheckpoint(input.sourceTrack == AudioTrackKind::mic
                                             ? "The mic track has no readable sample rate."
                                             : "The system output track has no readable sample rate.");
        }
        const auto converted = st::convertedFrameCount(extent, static_cast<double>(rate));
        const int64_t committed = converted ? *converted : file ? file->frameCount : 0;
        prepared.push_back({std::move(input), rate, committed});
    }
    co_return prepared;
}

QCoro::Task<void> State::beginSession(Self self, UUID sessionID, SessionRecordingMode mode, std::string directory) {
    self->config.profile.validate();
    co_await State::cancelTranscription(self, sessionID, true);
    const Date now = self->now();
    auto checkpoint = TranscriptionRunCheckpoint::make(sessionID, mode, self->config.profile, now);
    checkpoint.schemaVersion = 2;
    if (!self->config.vocabularyEnabled || self->config.vocabularyEnabled())
        checkpoint.vocabularyPolicyDigest = ParakeetWorkerVocabularyRequest::currentPolicyDigest();
    auto session = freshRuntimeSession(directory, std::move(checkpoint));
    save(session);
    self->sessions[sessionID] = std::move(session);
    self->ensurePolling();
}

QCoro::Task<void> State::registerRecordingSegment(Self self, UUID sessionID, int64_t segmentIndex,
                                                  SessionRecordingMode mode, std::string directory,
                                                  std::vector<TrackInput> inputs,
                                                  std::optional<TranscriptionDiagnosticAttempt> attempt) {
    if (segmentIndex < 0) throw Err::invalidCheckpoint("A recording segment cannot have a negative index.");
    co_await State::loadOrDeriveRunCheckpoint(self, sessionID, mode, directory);
    if (attempt) {
        if (auto* held = self->find(sessionID)) held->diagnosticAttempt = attempt;
    }
    auto* held = self->find(sessionID);
    if (!held) throw Err::checkpointNotFound(sessionID);
    const UUID generation = held->generation;

    const std::string noReplacement;
    auto prepared = co_await State::prepareInputs(std::move(inputs), noReplacement);
    if (!self->findCurrent(sessionID, generation)) throw CancellationError();

    const auto owner = TranscriptionWorkerLeaseOwner::recording(sessionID);
    bool tookHold = false;
    bool alreadyHeld = false;
    if (!self->find(sessionID)->recordingLeaseHeld) {
        auto leases = self->config.workerLeases;
        const bool vocabulary = self->vocabularyWanted(self->find(sessionID)->checkpoint);
        const auto conditions = self->headroom();
        auto handoff = co_await leases->acquire(owner, vocabulary, conditions, true);
        if (handoff) co_await handoff->wait();
        auto* current = self->findCurrent(sessionID, generation);
        if (!current) {
            co_await leases->release(owner);
            throw CancellationError();
        }
        tookHold = true;
        alreadyHeld = current->recordingLeaseHeld;
        current->recordingLeaseHeld = true;
    }

    std::exception_ptr failure;
    try {
        RuntimeSession copy = *self->find(sessionID);
        copy.forceDrain = false;
        const Date now = self->now();
        for (const auto& p : prepared) {
            const TrackKey key{segmentIndex, p.input.sourceTrack};
            const bool exists = std::any_of(copy.checkpoint.tracks.begin(), copy.checkpoint.tracks.end(), [&](const auto& t) {
                return t.descriptor.segmentIndex == segmentIndex && t.descriptor.sourceTrack == p.input.sourceTrack;
            });
            if (!exists) copy.checkpoint.addTrack(newCapturingTrack(copy, segmentIndex, p, now), now);
            copy.runtimeTracks[key] = RuntimeTrack{p.input.timelineOffsetSeconds, p.input.committedExtent};
        }
        if (copy.checkpoint.state != TranscriptionRunCheckpointState::blocked && !st::hasBlockedJob(copy.checkpoint))
            copy.checkpoint.state = TranscriptionRunCheckpointState::open;
        copy.checkpoint.updatedAt = now;
        save(copy);
        self->sessions[sessionID] = std::move(copy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (tookHold) {
            if (auto* current = self->findCurrent(sessionID, generation); current && !alreadyHeld)
                current->recordingLeaseHeld = false;
            auto leases = self->config.workerLeases;
            co_await leases->release(owner);
        }
        std::rethrow_exception(failure);
    }
    if (tookHold && alreadyHeld) {
        auto leases = self->config.workerLeases;
        co_await leases->release(owner);
    }
    self->startRecordingPrewarm(sessionID);
    self->ensurePolling();
    self->scheduleDrain();
}

QCoro::Task<void> State::replaceMicrophoneTrack(Self self, UUID sessionID, int64_t segmentIndex, TrackInput input) {
    using CE = ControllerError;
    if (segmentIndex < 0 || input.sourceTrack != AudioTrackKind::mic) throw CE::invalidMicrophoneTrackReplacement();
    auto* held = self->find(sessionID);
    if (!held) throw Err::checkpointNotFound(sessionID);
    if (held->finalLeaseHeld || held->forceDrain) throw CE::finalizationAlreadyInProgress();
    auto activeTrack = [segmentIndex](const RuntimeSession& s) -> const TranscriptionTrackCheckpoint* {
        for (const auto& t : s.checkpoint.tracks)
            if (t.descriptor.segmentIndex == segmentIndex && t.descriptor.sourceTrack == AudioTrackKind::mic &&
                t.captureState == TranscriptionTrackCaptureState::capturing)
                return &t;
        return nullptr;
    };
    const auto* active = activeTrack(*held);
    if (!active) throw CE::activeMicrophoneTrackNotFound(segmentIndex);
    if (input.speaker != active->descriptor.speaker) throw CE::invalidMicrophoneTrackReplacement();
    const UUID generation = held->generation;
    const TranscriptionTrackDescriptor oldDescriptor = active->descriptor;

    std::vector<TrackInput> one{input};
    const std::string missingRate = "The replacement microphone track has no readable sample rate.";
    auto prepared = co_await State::prepareInputs(std::move(one), missingRate);
    auto* current = self->findCurrent(sessionID, generation);
    if (!current || current->finalLeaseHeld || current->forceDrain) throw CancellationError();
    const auto* still = activeTrack(*current);
    if (!still || still->descriptor != oldDescriptor) throw CancellationError();

    const auto& p = prepared.front();
    TranscriptionTrackDescriptor descriptor = oldDescriptor;
    descriptor.sourceAudioPath = st::storedSourcePath(current->recordingDirectory, p.input.audioURL);
    descriptor.sourceFileIdentity = st::sourceFileIdentity(segmentIndex, AudioTrackKind::mic, p.input.audioURL);
    descriptor.sourceSampleRateHz = p.sourceSampleRateHz;
    const TrackKey key{segmentIndex, AudioTrackKind::mic};
    if (descriptor == oldDescriptor) {
        current->runtimeTracks[key] = RuntimeTrack{p.input.timelineOffsetSeconds, p.input.committedExtent};
        co_return;
    }

    RuntimeSession copy = *current;
    const Date now = self->now();
    copy.checkpoint.recoverInterruptedJobs(now);
    TranscriptionTrackCheckpoint track;
    track.descriptor = descriptor;
    track.captureState = TranscriptionTrackCaptureState::capturing;
    track.committedFrameCount = p.committedFrameCount;
    track.jobs = copy.checkpoint.plannedJobs(track, now);
    for (auto& t : copy.checkpoint.tracks)
        if (t.descriptor.segmentIndex == segmentIndex && t.descriptor.sourceTrack == AudioTrackKind::mic) t = track;
    copy.checkpoint.state = st::hasBlockedJob(copy.checkpoint) ? TranscriptionRunCheckpointState::blocked
                                                               : TranscriptionRunCheckpointState::open;
    copy.checkpoint.updatedAt = now;
    save(copy);

    int64_t succeeded = 0;
    for (const auto& t : copy.checkpoint.tracks)
        for (const auto& j : t.jobs) succeeded += j.status == TranscriptionRangeJobStatus::succeeded;
    copy.generation = UUID::random();
    copy.runtimeTracks[key] = RuntimeTrack{p.input.timelineOffsetSeconds, p.input.committedExtent};
    copy.forceDrain = false;
    copy.finalLeaseHeld = false;
    copy.reusedJobCountAtLoad = std::min(copy.reusedJobCountAtLoad, succeeded);
    const UUID newGeneration = copy.generation;
    self->sessions[sessionID] = std::move(copy);
    self->dropRetainedAudio(sessionID);
    bool cancelledDrain = false;
    if (self->activeDrainCandidate && self->activeDrainCandidate->sessionID == sessionID && self->drainTask.isValid()) {
        self->restartDrainAfterCancellation = true;
        self->drainTask.cancel();
        cancelledDrain = true;
    }
    self->logger.info("Replaced active microphone transcription source session={} segment={} generation={}",
                      pub(sessionID.uuidString()), segmentIndex, pub(newGeneration.uuidString()));
    self->ensurePolling();
    co_await State::publishProgress(self, sessionID);
    if (!cancelledDrain) self->scheduleDrain();
}

QCoro::Task<void> State::sealSegment(Self self, UUID sessionID, RecordingSegmentSealReason reason) {
    auto* held = self->find(sessionID);
    if (!held) co_return;
    const UUID generation = held->generation;
    std::optional<int64_t> activeSegment;
    for (const auto& t : held->checkpoint.tracks)
        if (t.captureState == TranscriptionTrackCaptureState::capturing)
            activeSegment = std::max(activeSegment.value_or(t.descriptor.segmentIndex), t.descriptor.segmentIndex);
    const bool stopped = reason == RecordingSegmentSealReason::stopped;
    if (!activeSegment) {
        if (!stopped) co_await State::releaseRecordingLease(self, sessionID, generation);
        co_return;
    }
    std::vector<std::pair<TrackKey, std::string>> toRead;
    for (const auto& t : held->checkpoint.tracks)
        if (t.descriptor.segmentIndex == *activeSegment && t.captureState == TranscriptionTrackCaptureState::capturing)
            toRead.push_back({{t.descriptor.segmentIndex, t.descriptor.sourceTrack},
                              held->recordingDirectory + "/" + t.descriptor.sourceAudioPath});

    std::exception_ptr failure;
    bool released = false;
    try {
        std::map<TrackKey, AudioFileInfo> infos;
        for (const auto& [key, path] : toRead) infos[key] = co_await Controller::readAudioFileInfo(path);
        auto* current = self->findCurrent(sessionID, generation);
        if (!current) co_return;
        RuntimeSession copy = *current;
        st::sealCapturingTracks(*activeSegment, infos, copy, self->now());
        if (!stopped && copy.recordingLeaseHeld) {
            copy.recordingLeaseHeld = false;
            released = true;
        }
        save(copy);
        self->sessions[sessionID] = std::move(copy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self->logger.error("Could not seal transcription segment session={} reason={} error={}", pub(sessionID.uuidString()),
                           pub(std::string(caseName(reason))), pub(transcriptionErrorDescription(failure)));
        if (!stopped) co_await State::releaseRecordingLease(self, sessionID, generation);
        co_return;
    }
    if (released) {
        auto leases = self->config.workerLeases;
        const auto owner = TranscriptionWorkerLeaseOwner::recording(sessionID);
        co_await leases->release(owner);
    }
    self->logger.info("Sealed transcription segment session={} segment={} reason={}", pub(sessionID.uuidString()),
                      *activeSegment, pub(std::string(caseName(reason))));
    self->scheduleDrain();
}

QCoro::Task<void> State::releaseRecordingLease(Self self, UUID sessionID, UUID generation) {
    auto* session = self->findCurrent(sessionID, generation);
    if (!session || !session->recordingLeaseHeld) co_return;
    session->recordingLeaseHeld = false;
    saveQuietly(*session);
    auto leases = self->config.workerLeases;
    const auto owner = TranscriptionWorkerLeaseOwner::recording(sessionID);
    co_await leases->release(owner);
}

QCoro::Task<std::vector<Controller::SealedTrackInput>> State::sealedTrackInputs(std::vector<RecordingSegmentMetadata> segments) {
    std::vector<SealedTrackInput> inputs;
    bool found = false;
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        std::vector<SealedTrackInput> candidates;
        if (s.therapistTrackPath)
            candidates.push_back({int64_t(i), AudioTrackKind::mic, TranscriptSpeaker::therapist, *s.therapistTrackPath, {}});
        if (!s.systemAudioCaptureExpected || *s.systemAudioCaptureExpected)
            candidates.push_back({int64_t(i), AudioTrackKind::system, TranscriptSpeaker::client, s.clientTrackPath, {}});
        for (auto& c : candidates) {
            found = true;
            c.fileInfo = co_await Controller::readAudioFileInfo(c.sourceAudioPath);
            inputs.push_back(std::move(c));
        }
    }
    if (!found) throw TranscriptionServiceError::audioFileMissing();
    co_return inputs;
}

QCoro::Task<void> State::startScheduler(Self self, UUID sessionID, std::vector<RecordingSegmentMetadata> segments,
                                        SessionRecordingMode mode, std::string directory,
                                        std::optional<TranscriptionDiagnosticAttempt> attempt) {
    co_await State::loadOrDeriveRunCheckpoint(self, sessionID, mode, directory);
    if (attempt) {
        if (auto* held = self->find(sessionID)) held->diagnosticAttempt = attempt;
    }
    auto* held = self->find(sessionID);
    if (!held) throw Err::checkpointNotFound(sessionID);
    const UUID generation = held->generation;
    auto inputs = co_await State::sealedTrackInputs(std::move(segments));
    auto* current = self->findCurrent(sessionID, generation);
    if (!current) throw CancellationError();
    RuntimeSession copy = *current;
    const Date now = self->now();
    copy.checkpoint.resetBlockedJobsForRetry(now);
    st::reconcileCheckpoint(inputs, mode, copy, now);
    bool anyJob = false, allSucceeded = true;
    for (const auto& t : copy.checkpoint.tracks)
        for (const auto& j : t.jobs) {
            anyJob = true;
            allSucceeded = allSucceeded && j.status == TranscriptionRangeJobStatus::succeeded;
        }
    if (anyJob && allSucceeded && !st::hasTranscribedText(copy.checkpoint)) {
        for (auto& t : copy.checkpoint.tracks) {
            t.jobs.clear();
            t.jobs = copy.checkpoint.plannedJobs(t, now);
        }
    }
    copy.forceDrain = false;
    save(copy);
    self->sessions[sessionID] = std::move(copy);
    self->ensurePolling();
    self->scheduleDrain();
}

}  // namespace velnor
