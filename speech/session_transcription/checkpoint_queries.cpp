// The checkpoint queries, sealing and reconciliation of tracks, and the
// assembly of a session's result: plain computations on values.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "capture/recording/recording_segments.h"
#include "model/documents/text.h"
#include "speech/durable/range_merger.h"
#include "speech/session_transcription/session_transcription_controller.h"
#include "speech/attribution/transcript_text.h"
#include "speech/session_transcription/transcript_utterances.h"

namespace velnor::session_transcription {

using Err = DurableTranscriptionError;
using Status = TranscriptionRangeJobStatus;
using CaptureState = TranscriptionTrackCaptureState;

std::string sourceFileIdentity(int64_t segmentIndex, AudioTrackKind sourceTrack, const std::string& audioURL) {
    const auto name = std::filesystem::path(audioURL).lexically_normal().filename().string();
    return std::to_string(segmentIndex) + ":" + (sourceTrack == AudioTrackKind::mic ? "mic" : "system") + ":" + name;
}

TranscriptionRangeMicEnergyPolicy micEnergyPolicy(SessionRecordingMode mode, AudioTrackKind sourceTrack) {
    return mode == SessionRecordingMode::remote && sourceTrack == AudioTrackKind::mic
               ? TranscriptionRangeMicEnergyPolicy::enabled
               : TranscriptionRangeMicEnergyPolicy::disabled;
}

std::string storedSourcePath(const std::string& recordingDirectory, const std::string& audioURL) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(recordingDirectory).lexically_normal();
    const fs::path file = fs::path(audioURL).lexically_normal();
    const fs::path relative = file.lexically_relative(root);
    const std::string text = relative.string();
    if (!file.is_absolute() || relative.empty() || text == "." || text.rfind("..", 0) == 0)
        throw Err::invalidCheckpoint("A recorded track does not lie inside the session's recordings.");
    return text;
}

std::optional<int64_t> convertedFrameCount(const std::optional<capture::RecordingCommittedAudioExtent>& extent,
                                           double target) {
    if (!extent || !std::isfinite(extent->sampleRate) || extent->sampleRate <= 0 || !(target > 0)) return std::nullopt;
    const double x = static_cast<double>(extent->frameCount) / extent->sampleRate * target;
    if (!std::isfinite(x) || x < 0 || x >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(std::floor(x));
}

bool hasBlockedJob(const TranscriptionRunCheckpoint& checkpoint) {
    for (const auto& track : checkpoint.tracks)
        for (const auto& job : track.jobs)
            if (job.status == Status::blocked) return true;
    return false;
}

void validateBlockedState(const TranscriptionRunCheckpoint& checkpoint) {
    if (checkpoint.state == TranscriptionRunCheckpointState::blocked && !hasBlockedJob(checkpoint))
        throw Err::invalidCheckpoint("A blocked transcription checkpoint has no blocked range job.");
}

bool hasRunnableJob(const TranscriptionRunCheckpoint& checkpoint, Date now) {
    if (checkpoint.state == TranscriptionRunCheckpointState::blocked || hasBlockedJob(checkpoint)) return false;
    for (const auto& track : checkpoint.tracks)
        for (const auto& job : track.jobs)
            if (job.status == Status::pending && (!job.nextAttemptAt || *job.nextAttemptAt <= now)) return true;
    return false;
}

std::vector<UUID> rotatedSessionOrder(std::vector<UUID> sessions, const std::optional<UUID>& after) {
    std::sort(sessions.begin(), sessions.end(),
              [](const UUID& a, const UUID& b) { return a.uuidString() < b.uuidString(); });
    if (sessions.size() < 2 || !after) return sessions;
    auto it = std::find(sessions.begin(), sessions.end(), *after);
    if (it == sessions.end() || std::next(it) == sessions.end()) return sessions;
    std::rotate(sessions.begin(), std::next(it), sessions.end());
    return sessions;
}

std::optional<std::pair<size_t, size_t>> jobLocation(const TranscriptionRunCheckpoint& checkpoint, const std::string& id) {
    for (size_t t = 0; t < checkpoint.tracks.size(); ++t)
        for (size_t j = 0; j < checkpoint.tracks[t].jobs.size(); ++j)
            if (checkpoint.tracks[t].jobs[j].id == id) return std::make_pair(t, j);
    return std::nullopt;
}

void trimJobsForSeal(TranscriptionTrackCheckpoint& track, int64_t frameCount, const TranscriptionPipelineProfile& profile) {
    auto& jobs = track.jobs;
    if (frameCount < track.committedFrameCount) {
        jobs.clear();
        return;
    }
    for (const auto& job : jobs)
        if (job.metadata.range.endFrame > frameCount) {
            jobs.clear();
            return;
        }
    if (track.captureState == CaptureState::sealed && !jobs.empty() &&
        (!track.sealedFrameCount || *track.sealedFrameCount != frameCount)) {
        const TranscriptionRangeJob* last = &jobs.front();
        for (const auto& job : jobs)
            if (job.metadata.range.startFrame > last->metadata.range.startFrame) last = &job;
        const auto timing = profile.fixedFrameTiming(track.descriptor.sourceSampleRateHz);
        const auto& r = last->metadata.range;
        if (r.endFrame - r.startFrame < timing.chunkFrameCount) {
            const std::string id = last->id;
            jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.id == id; }), jobs.end());
        }
    }
}

void sealCapturingTracks(int64_t segmentIndex, const std::map<Controller::TrackKey, Controller::AudioFileInfo>& fileInfos,
                         Controller::RuntimeSession& session, Date now) {
    auto& checkpoint = session.checkpoint;
    for (auto& track : checkpoint.tracks) {
        if (track.descriptor.segmentIndex != segmentIndex || track.captureState != CaptureState::capturing) continue;
        auto info = fileInfos.find({track.descriptor.segmentIndex, track.descriptor.sourceTrack});
        if (info == fileInfos.end()) throw TranscriptionServiceError::audioFileMissing();
        const int64_t frames = std::max<int64_t>(info->second.frameCount, 0);
        trimJobsForSeal(track, frames, checkpoint.profile);
        track.captureState = CaptureState::sealed;
        track.committedFrameCount = frames;
        track.sealedFrameCount = frames;
        auto planned = checkpoint.plannedJobs(track, now);
        track.jobs.insert(track.jobs.end(), planned.begin(), planned.end());
    }
    checkpoint.updatedAt = now;
}

namespace {
TranscriptionTrackCheckpoint freshSealedTrack(const TranscriptionRunCheckpoint& checkpoint,
                                              const TranscriptionTrackDescriptor& descriptor, int64_t frames, Date now) {
    TranscriptionTrackCheckpoint track;
    track.descriptor = descriptor;
    track.captureState = CaptureState::sealed;
    track.committedFrameCount = frames;
    track.sealedFrameCount = frames;
    track.jobs = checkpoint.plannedJobs(track, now);
    return track;
}
}  // namespace

void reconcileCheckpoint(const std::vector<Controller::SealedTrackInput>& inputs, SessionRecordingMode mode,
                         Controller::RuntimeSession& session, Date now) {
    auto& checkpoint = session.checkpoint;
    std::set<Controller::TrackKey> keys;
    for (const auto& input : inputs) keys.insert({input.segmentIndex, input.sourceTrack});
    std::erase_if(checkpoint.tracks, [&](const TranscriptionTrackCheckpoint& t) {
        return !keys.count({t.descriptor.segmentIndex, t.descriptor.sourceTrack});
    });
    std::erase_if(session.runtimeTracks, [&](const auto& entry) { return !keys.count(entry.first); });

    for (const auto& input : inputs) {
        TranscriptionTrackDescriptor expected;
        expected.segmentIndex = input.segmentIndex;
        expected.sourceTrack = input.sourceTrack;
        expected.speaker = input.speaker;
        expected.sourceAudioPath = storedSourcePath(session.recordingDirectory, input.sourceAudioPath);
        expected.sourceFileIdentity = sourceFileIdentity(input.segmentIndex, input.sourceTrack, input.sourceAudioPath);
        expected.sourceSampleRateHz = input.fileInfo.sampleRateHz;
        expected.micEnergyPolicy = micEnergyPolicy(mode, input.sourceTrack);
        auto matches = [&](const TranscriptionTrackCheckpoint& t) {
            return t.descriptor.segmentIndex == input.segmentIndex && t.descriptor.sourceTrack == input.sourceTrack;
        };
        std::erase_if(checkpoint.tracks, [&](const auto& t) { return matches(t) && t.descriptor != expected; });
        const int64_t frames = std::max<int64_t>(input.fileInfo.frameCount, 0);
        auto it = std::find_if(checkpoint.tracks.begin(), checkpoint.tracks.end(), matches);
        if (it == checkpoint.tracks.end()) {
            checkpoint.addTrack(freshSealedTrack(checkpoint, expected, frames, now), now);
            continue;
        }
        TranscriptionTrackCheckpoint attempt = *it;
        try {
            trimJobsForSeal(attempt, frames, checkpoint.profile);
            attempt.captureState = CaptureState::sealed;
            attempt.committedFrameCount = frames;
            attempt.sealedFrameCount = frames;
            auto planned = checkpoint.plannedJobs(attempt, now);
            attempt.jobs.insert(attempt.jobs.end(), planned.begin(), planned.end());
        } catch (const Err&) {
            attempt = freshSealedTrack(checkpoint, expected, frames, now);
        }
        *it = std::move(attempt);
    }
    checkpoint.state = hasBlockedJob(checkpoint) ? TranscriptionRunCheckpointState::blocked
                                                 : TranscriptionRunCheckpointState::sealed;
    validateBlockedState(checkpoint);
    checkpoint.updatedAt = now;
}

bool jobPrecedes(const TranscriptionRangeJob& a, const TranscriptionRangeJob& b) {
    const auto& ma = a.metadata;
    const auto& mb = b.metadata;
    if (ma.segmentIndex != mb.segmentIndex) return ma.segmentIndex < mb.segmentIndex;
    const double sa = static_cast<double>(ma.range.startFrame) / static_cast<double>(ma.sourceSampleRateHz);
    const double sb = static_cast<double>(mb.range.startFrame) / static_cast<double>(mb.sourceSampleRateHz);
    if (std::fabs(sa - sb) > 0.000001) return sa < sb;
    const auto ta = rawValue(ma.sourceTrack), tb = rawValue(mb.sourceTrack);
    if (ta != tb) return ta < tb;
    return a.id < b.id;
}

// Result assembly

bool hasTranscribedText(const TranscriptionRunCheckpoint& checkpoint) {
    for (const auto& track : checkpoint.tracks) {
        const auto merged = TranscriptionRangeResultMerger::merge(track, checkpoint.profile);
        for (const auto& segment : merged.segments)
            if (!text::trimmed(segment.text).empty()) return true;
    }
    return false;
}

bool isComplete(const TranscriptionRunCheckpoint& checkpoint) {
    for (const auto& track : checkpoint.tracks)
        if (track.captureState != CaptureState::sealed) return false;
    for (const auto& track : checkpoint.tracks) {
        const int64_t sealed = track.sealedFrameCount.value_or(0);
        const auto coverage = TranscriptionTrackCheckpoint::sealedCoverage(track.jobs, sealed);
        if (!coverage.uncoveredRanges.empty() || !coverage.unfinishedJobs.empty() ||
            !coverage.succeededJobsWithoutResult.empty() || coverage.contiguousCoveredFrameCount < sealed)
            return false;
    }
    return true;
}

std::vector<TranscriptSegment> shiftedSegments(const std::vector<TranscriptSegment>& segments, double offset) {
    if (!(offset > 0)) return segments;
    std::vector<TranscriptSegment> out = segments;
    for (auto& s : out) {
        s.startTimeSeconds += offset;
        if (s.endTimeSeconds) *s.endTimeSeconds += offset;
    }
    return out;
}

std::vector<TranscriptToken> shiftedTokens(const std::vector<TranscriptToken>& tokens, double offset) {
    if (!(offset > 0)) return tokens;
    std::vector<TranscriptToken> out = tokens;
    for (auto& t : out) {
        t.startTimeSeconds += offset;
        t.endTimeSeconds += offset;
        t.sourceOrigin.reset();
    }
    return out;
}

Controller::SessionASRResult assembleResult(const TranscriptionRunCheckpoint& checkpoint,
                                            const std::vector<RecordingSegmentMetadata>& segments, int64_t reusedJobCount) {
    PersistedTrackTranscription sides[2];
    for (auto& side : sides) side.timedWords.emplace();
    for (const auto& track : checkpoint.tracks) {
        const auto merged = TranscriptionRangeResultMerger::merge(track, checkpoint.profile);
        const bool system = track.descriptor.sourceTrack == AudioTrackKind::system;
        const double offset =
            capture::recording_lifecycle::trackTimelineOffsetSeconds(track.descriptor.segmentIndex, system, segments);
        auto words = merged.timedWords ? *merged.timedWords : TranscriptWordBuilder::words(merged.tokens);
        for (auto& w : words) {
            w.startTimeSeconds += offset;
            w.endTimeSeconds += offset;
        }
        auto& side = sides[system ? 1 : 0];
        side.timedWords->insert(side.timedWords->end(), words.begin(), words.end());
        auto shifted = shiftedSegments(merged.segments, offset);
        side.segments.insert(side.segments.end(), shifted.begin(), shifted.end());
        auto tokens = shiftedTokens(merged.tokens, offset);
        side.tokens.insert(side.tokens.end(), tokens.begin(), tokens.end());
    }
    for (auto& side : sides) {
        std::stable_sort(side.segments.begin(), side.segments.end(), [](const auto& a, const auto& b) {
            if (std::fabs(a.startTimeSeconds - b.startTimeSeconds) >= 0.000001) return a.startTimeSeconds < b.startTimeSeconds;
            return a.endTimeSeconds.value_or(a.startTimeSeconds) < b.endTimeSeconds.value_or(b.startTimeSeconds);
        });
        std::stable_sort(side.tokens.begin(), side.tokens.end(), [](const auto& a, const auto& b) {
            if (std::fabs(a.startTimeSeconds - b.startTimeSeconds) >= 0.000001) return a.startTimeSeconds < b.startTimeSeconds;
            return a.endTimeSeconds < b.endTimeSeconds;
        });
        std::stable_sort(side.timedWords->begin(), side.timedWords->end(),
                         [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    }
    Controller::SessionASRResult result;
    result.microphone = std::move(sides[0]);
    result.system = std::move(sides[1]);
    for (const auto& track : checkpoint.tracks)
        for (const auto& job : track.jobs)
            if (job.status == Status::succeeded) ++result.completedJobCount;
    result.reusedJobCount = reusedJobCount;
    return result;
}

std::string previewText(const Controller::RuntimeSession& session) {
    std::vector<TranscriptSegment> microphone, system;
    for (const auto& track : session.checkpoint.tracks) {
        std::vector<TranscriptSegment> segments;
        try {
            segments = TranscriptionRangeResultMerger::merge(track, session.checkpoint.profile).segments;
        } catch (...) {
            continue;
        }
        auto runtime = session.runtimeTracks.find({track.descriptor.segmentIndex, track.descriptor.sourceTrack});
        if (runtime != session.runtimeTracks.end() && runtime->second.timelineOffsetSeconds > 0)
            segments = shiftedSegments(segments, runtime->second.timelineOffsetSeconds);
        auto& list = track.descriptor.sourceTrack == AudioTrackKind::system ? system : microphone;
        list.insert(list.end(), segments.begin(), segments.end());
    }
    const auto utterances = assembleTranscriptUtterances(microphone, system).utterances;
    const std::string text = session.checkpoint.recordingMode == SessionRecordingMode::remote
                                 ? trackLabeledUtteranceText(utterances)
                                 : joinedUtteranceText(utterances);
    return std::string(text::trimmed(text));
}

}  // namespace velnor::session_transcription
