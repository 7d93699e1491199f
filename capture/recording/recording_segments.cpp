#include "capture/recording/recording_segments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "capture/driver/capture_metadata.h"
#include "capture/files/local_file_store.h"
#include "model/presentation/date_format.h"
#include "model/records.h"
#include "platform/audio/host_time.h"
#include "platform/coding/json.h"

namespace velnor::capture {

namespace json = platform::coding::json;
using platform::audio::hostTicksToSeconds;

namespace {

constexpr double kDistantPast = -63114076800.0;  // the platform's distant past, seconds since 2001

bool usableLength(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

std::optional<Segments> decodeStored(const SessionAudioAssetRecord& asset) {
    if (!asset.recordingSegmentsData) return Segments{};
    const auto& data = *asset.recordingSegmentsData;
    try {
        return json::decode<Segments>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    } catch (...) {
        return std::nullopt;
    }
}

Segments legacyFallback(const SessionAudioAssetRecord& asset, std::optional<Date> startDate) {
    if (!asset.clientTrackPath) return {};
    RecordingSegmentMetadata s;
    s.therapistTrackPath = asset.therapistTrackPath;
    s.clientTrackPath = *asset.clientTrackPath;
    s.startedAt = startDate.value_or(Date(kDistantPast));
    return {s};
}

RecordingSegmentMetadata openingSegment(const RecordingFileSet& files, const RecordingCaptureMetadata& m,
                                        bool microphone, bool systemAudio, Date start) {
    RecordingSegmentMetadata s;
    if (m.capturePipeline != RecordingCapturePipeline::legacy) s.capturePipeline = m.capturePipeline;
    s.captureAttemptID = files.captureAttemptID;
    if (microphone) s.therapistTrackPath = m.therapistTrackURL;
    s.rawTherapistTrackPath = m.rawTherapistTrackURL;
    s.enhancedTherapistTrackPath = m.enhancedTherapistTrackURL;
    s.clientTrackPath = m.clientTrackURL;
    s.startedAt = start;
    s.startedAtHostTime = m.startedAtHostTime;
    s.microphoneTimelineOriginHostTime = m.microphoneTimelineOriginHostTime;
    s.systemAudioTimelineOriginHostTime = m.systemAudioTimelineOriginHostTime;
    s.systemAudioStartOffsetFromMicrophoneSeconds = m.systemAudioStartOffsetSeconds();
    s.microphoneCaptureExpected = microphone;
    s.systemAudioCaptureExpected = systemAudio;
    s.echoCancellationMode = m.echoCancellationMode;
    s.echoCancellationOutcome = m.echoCancellationOutcome;
    s.echoCancellationProfileID = m.echoCancellationProfileID;
    s.echoCancellationDiagnostics = m.echoCancellationDiagnostics;
    return s;
}

void setTrackStates(SessionAudioAssetRecord& asset, bool microphone, bool systemAudio) {
    asset.therapistTrackStatusRaw = microphone ? "recording" : "deleted";
    asset.clientTrackStatusRaw = systemAudio ? "recording" : "deleted";
}

std::optional<std::string> firstTherapistPath(const Segments& segments) {
    for (const auto& s : segments)
        if (s.therapistTrackPath) return s.therapistTrackPath;
    return std::nullopt;
}

bool usableFile(const std::string& path) {
    auto m = RecordingTrackFileMetadata::read(path);
    return m && std::isfinite(m->durationSeconds) && m->durationSeconds > 0 && m->frameCount >= 1 &&
           std::isfinite(m->sampleRate) && m->sampleRate > 0 && m->channelCount >= 1;
}

double accumulated(const SessionRecord& s) {
    double a = s.recordingAccumulatedDurationSeconds ? *s.recordingAccumulatedDurationSeconds
               : s.durationSeconds                  ? double(*s.durationSeconds)
                                                    : 0.0;
    return a < 0 ? 0 : a;
}

}  // namespace

RecordingManifestError::RecordingManifestError()
    : velnor::Error("The recording's segment list could not be read, so it was left unchanged.") {}

namespace audio_asset {

Segments decodedRecordingSegments(const SessionAudioAssetRecord& asset, std::optional<Date> startDate) {
    auto stored = decodeStored(asset);
    if (stored && !stored->empty()) return *stored;
    return legacyFallback(asset, startDate);
}

Segments segmentsForUpdate(const SessionAudioAssetRecord& asset, std::optional<Date> startDate) {
    auto stored = decodeStored(asset);
    if (!stored) throw RecordingManifestError();
    if (!stored->empty()) return *stored;
    return legacyFallback(asset, startDate);
}

std::string encodeManifest(const Segments& segments) { return json::encode(segments); }

void storeRecordingSegments(const Segments& segments, SessionAudioAssetRecord& asset) {
    const std::string bytes = encodeManifest(segments);  // throws before anything changes
    asset.recordingSegmentsData = std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::optional<std::string>> allTrackPaths(const SessionAudioAssetRecord& asset) {
    auto stored = decodeStored(asset);
    if (!stored || stored->empty()) return {asset.therapistTrackPath, asset.clientTrackPath};
    std::vector<std::optional<std::string>> paths;
    for (const auto& s : *stored) {
        paths.push_back(s.therapistTrackPath);
        paths.push_back(s.rawTherapistTrackPath);
        paths.push_back(s.enhancedTherapistTrackPath);
        paths.push_back((!s.systemAudioCaptureExpected || *s.systemAudioCaptureExpected)
                            ? std::optional<std::string>(s.clientTrackPath)
                            : std::nullopt);
        paths.push_back(s.nativeRecoveryMoviePath);
        if (s.nativeOriginalMoviePath) paths.push_back(s.nativeOriginalMoviePath);
    }
    return paths;
}

bool containsCaptureAttempt(const SessionAudioAssetRecord& asset, std::optional<Date> startDate,
                            const UUID& attemptID) {
    for (const auto& s : decodedRecordingSegments(asset, startDate))
        if (s.captureAttemptID == attemptID) return true;
    return false;
}

void applyStopMetadata(SessionAudioAssetRecord& asset, std::optional<Date> startDate, Date endDate,
                       const std::optional<RecordingStopMetadata>& stop) {
    const Segments segments =
        recording_lifecycle::applyStopToLastSegment(segmentsForUpdate(asset, startDate), endDate, stop);
    storeRecordingSegments(segments, asset);
    if (auto p = firstTherapistPath(segments)) asset.therapistTrackPath = p;
    for (const auto& s : segments)
        if (!s.systemAudioCaptureExpected || *s.systemAudioCaptureExpected) {
            asset.clientTrackPath = s.clientTrackPath;
            break;
        }
}

void finalizeTrackStates(SessionAudioAssetRecord& asset, const std::optional<RecordingStopMetadata>& stop) {
    asset.therapistTrackStatusRaw = asset.therapistTrackPath ? "finalized" : "deleted";
    asset.clientTrackStatusRaw = asset.clientTrackPath ? "finalized" : "deleted";
    asset.endedAtHostTime.reset();
    if (stop && stop->endedAtHostTime) asset.endedAtHostTime = int64_t(*stop->endedAtHostTime);
}

void appendMicrophoneRouteWarning(const RecordingMicrophoneRouteWarning& warning, SessionAudioAssetRecord& asset,
                                  std::optional<Date> startDate) {
    Segments segments = segmentsForUpdate(asset, startDate);
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (!it->endedAt) continue;
        if (!it->microphoneRouteWarnings) it->microphoneRouteWarnings.emplace();
        it->microphoneRouteWarnings->push_back(warning);
        storeRecordingSegments(segments, asset);
        return;
    }
}

bool clearTranscriptionCheckpointResetPending(SessionAudioAssetRecord& asset, std::optional<Date> startDate) {
    Segments segments = segmentsForUpdate(asset, startDate);
    bool changed = false;
    for (auto& s : segments) {
        if (s.echoCancellationDiagnostics && s.echoCancellationDiagnostics->transcriptionCheckpointResetPending == true) {
            s.echoCancellationDiagnostics->transcriptionCheckpointResetPending = false;
            changed = true;
        }
    }
    if (changed) storeRecordingSegments(segments, asset);
    return changed;
}

void markAudioDeleted(SessionAudioAssetRecord& asset) {
    asset.therapistTrackPath.reset();
    asset.clientTrackPath.reset();
    asset.therapistTrackStatusRaw = "deleted";
    asset.clientTrackStatusRaw = "deleted";
    asset.recordingSegmentsData.reset();
}

}  // namespace audio_asset

namespace segment {

RecordingSegmentMetadata applyStop(const std::optional<RecordingStopMetadata>& stop, RecordingSegmentMetadata s,
                                   Date endDate) {
    const auto modeBefore = s.echoCancellationMode;
    if (stop && stop->storageStop) s.storageStop = stop->storageStop;
    if (stop && stop->hasStorageStop()) s.stoppedForStorage = true;
    if (stop && stop->postSessionAECIntervals) s.postSessionAECIntervals = stop->postSessionAECIntervals;
    s.endedAt = endDate;
    s.endedAtHostTime = stop ? stop->endedAtHostTime : std::nullopt;
    if (stop) {
        s.microphoneCaptureExpected = stop->microphoneCaptureExpected;
        s.systemAudioCaptureExpected = stop->systemAudioCaptureExpected;
        s.microphoneFailedWriteBufferCount = stop->microphoneWriteDiagnostics.failedWriteBufferCount;
        s.microphoneDroppedWriteBufferCount = stop->microphoneWriteDiagnostics.droppedWriteBufferCount;
        s.systemAudioFailedWriteBufferCount = stop->systemAudioWriteDiagnostics.failedWriteBufferCount;
        s.systemAudioDroppedWriteBufferCount = stop->systemAudioWriteDiagnostics.droppedWriteBufferCount;
    } else {
        s.microphoneCaptureExpected.reset();
        s.systemAudioCaptureExpected.reset();
        s.microphoneFailedWriteBufferCount.reset();
        s.microphoneDroppedWriteBufferCount.reset();
        s.systemAudioFailedWriteBufferCount.reset();
        s.systemAudioDroppedWriteBufferCount.reset();
    }
    s.systemAudioStreamFailed = stop && stop->systemAudioCaptureInterruption.has_value();
    if (stop) {
        s.echoCancellationMode = stop->echoCancellationMode;
        s.echoCancellationOutcome = stop->echoCancellationOutcome;
        s.echoCancellationProfileID = stop->echoCancellationProfileID;
        const bool pendingBefore =
            s.echoCancellationDiagnostics && s.echoCancellationDiagnostics->transcriptionCheckpointResetPending == true;
        if (stop->echoCancellationDiagnostics) {
            s.echoCancellationDiagnostics = stop->echoCancellationDiagnostics;
            if (pendingBefore && s.echoCancellationDiagnostics->transcriptionCheckpointResetPending != true)
                s.echoCancellationDiagnostics->transcriptionCheckpointResetPending = true;
        } else if (!pendingBefore) {
            s.echoCancellationDiagnostics.reset();
        }
        if (stop->microphoneFileMetadata && s.therapistTrackPath) {
            s.therapistDurationSeconds = stop->microphoneFileMetadata->durationSeconds;
            s.therapistFrameCount = stop->microphoneFileMetadata->frameCount;
        }
        if (stop->rawMicrophoneFileMetadata && s.rawTherapistTrackPath) {
            s.rawTherapistDurationSeconds = stop->rawMicrophoneFileMetadata->durationSeconds;
            s.rawTherapistFrameCount = stop->rawMicrophoneFileMetadata->frameCount;
        }
        if (modeBefore == RecordingEchoCancellationMode::active &&
            stop->echoCancellationOutcome == RecordingEchoCancellationOutcome::failed) {
            s.therapistTrackPath = s.rawTherapistTrackPath;
            s.therapistDurationSeconds.reset();
            s.therapistFrameCount.reset();
            if (stop->rawMicrophoneFileMetadata) {
                s.therapistDurationSeconds = stop->rawMicrophoneFileMetadata->durationSeconds;
                s.therapistFrameCount = stop->rawMicrophoneFileMetadata->frameCount;
            }
        }
        if (stop->systemAudioFileMetadata) {
            s.clientDurationSeconds = stop->systemAudioFileMetadata->durationSeconds;
            s.clientFrameCount = stop->systemAudioFileMetadata->frameCount;
        }
        if (stop->microphoneCaptureInterruption) {
            if (!s.microphoneInterruptionWarnings) s.microphoneInterruptionWarnings.emplace();
            s.microphoneInterruptionWarnings->push_back({stop->microphoneCaptureInterruption->lastAudioOffsetSeconds,
                                                         stop->microphoneCaptureInterruption->detectedAt});
        }
        if (!stop->microphoneRouteWarnings.empty()) {
            if (!s.microphoneRouteWarnings) s.microphoneRouteWarnings.emplace();
            s.microphoneRouteWarnings->insert(s.microphoneRouteWarnings->end(), stop->microphoneRouteWarnings.begin(),
                                              stop->microphoneRouteWarnings.end());
        }
    }
    return s;
}

bool hasReadableTracks(const RecordingSegmentMetadata& s) {
    if ((!s.systemAudioCaptureExpected || *s.systemAudioCaptureExpected) && !usableFile(s.clientTrackPath)) return false;
    if (s.microphoneCaptureExpected == true) {
        if (!s.therapistTrackPath || !usableFile(*s.therapistTrackPath)) return false;
        const bool rawNeeded = s.echoCancellationOutcome == RecordingEchoCancellationOutcome::processing ||
                               s.echoCancellationOutcome == RecordingEchoCancellationOutcome::failed;
        if (rawNeeded && s.rawTherapistTrackPath && !usableFile(*s.rawTherapistTrackPath)) return false;
    } else if (s.therapistTrackPath && !usableFile(*s.therapistTrackPath)) {
        return false;
    }
    return true;
}

double plainDurationSeconds(const RecordingSegmentMetadata& s, std::optional<Date> fallbackEnd) {
    double longest = -1;
    for (const auto& v : {s.clientDurationSeconds, s.therapistDurationSeconds})
        if (usableLength(v)) longest = std::max(longest, *v);
    if (longest >= 0) return longest;
    const std::optional<Date> end = s.endedAt ? s.endedAt : fallbackEnd;
    if (!end) return 0;
    const double d = end->timeIntervalSince(s.startedAt);
    return d > 0 ? d : 0;
}

double durationSeconds(const RecordingSegmentMetadata& s) {
    const double base = plainDurationSeconds(s, std::nullopt);
    if (!s.startedAtHostTime) return base;
    double best = 0;
    auto candidate = [&](const std::optional<uint64_t>& origin, const std::optional<double>& length) {
        if (!origin || *origin < *s.startedAtHostTime || !usableLength(length)) return;
        if (s.endedAtHostTime && *s.endedAtHostTime < *origin) return;
        best = std::max(best, hostTicksToSeconds(*origin - *s.startedAtHostTime) + *length);
    };
    candidate(s.microphoneTimelineOriginHostTime, s.therapistDurationSeconds);
    candidate(s.systemAudioTimelineOriginHostTime, s.clientDurationSeconds);
    return std::max(base, best);
}

double measuredTotalDuration(const Segments& segments, const TrackMetadataReader& reader) {
    double total = 0;
    for (RecordingSegmentMetadata copy : segments) {
        auto measure = [&](std::optional<bool> expected, const std::optional<std::string>& path,
                           std::optional<double> fallback) -> std::optional<double> {
            if (expected == false) return std::nullopt;
            if (!copy.endedAt) fallback.reset();
            if (path && !path->empty()) {
                auto m = reader(*path);
                if (m && std::isfinite(m->durationSeconds) && m->durationSeconds >= 0 && m->frameCount >= 0 &&
                    std::isfinite(m->sampleRate) && m->sampleRate > 0 && m->channelCount >= 1)
                    return m->durationSeconds;
            }
            if (usableLength(fallback)) return fallback;
            return std::nullopt;
        };
        const auto micPath = copy.rawTherapistTrackPath ? copy.rawTherapistTrackPath : copy.therapistTrackPath;
        const auto micFallback =
            copy.rawTherapistDurationSeconds ? copy.rawTherapistDurationSeconds : copy.therapistDurationSeconds;
        copy.therapistDurationSeconds = measure(copy.microphoneCaptureExpected, micPath, micFallback);
        copy.clientDurationSeconds =
            measure(copy.systemAudioCaptureExpected, copy.clientTrackPath, copy.clientDurationSeconds);
        copy.endedAt.reset();
        total += durationSeconds(copy);
    }
    return total;
}

}  // namespace segment

namespace recording_lifecycle {

void refreshDefaultTitle(SessionRecord& session, Date date, DateTimeDisplayFormat format) {
    const std::string created = formatLongDate(session.createdAt, format);
    if (!session.title || session.title->empty() || *session.title == created)
        session.title = formatLongDate(date, format);
}

void beginRecording(SessionRecord& session, SessionAudioAssetRecord& asset, const RecordingFileSet& files,
                    const RecordingCaptureMetadata& m, bool microphone, bool systemAudio, Date start,
                    DateTimeDisplayFormat titleFormat) {
    const Segments segments{openingSegment(files, m, microphone, systemAudio, start)};
    const std::string manifest = audio_asset::encodeManifest(segments);  // before any change
    session.stateRaw = "recording";
    session.startedAt = start;
    session.recordingActiveStartedAt = start;
    session.endedAt.reset();
    session.durationSeconds.reset();
    session.recordingPausedAt.reset();
    session.transcriptionErrorMessage.reset();
    session.noteErrorMessage.reset();
    session.recordingAccumulatedDurationSeconds = 0;
    session.updatedAt = start;
    refreshDefaultTitle(session, start, titleFormat);
    asset.therapistTrackPath = microphone ? std::optional<std::string>(m.therapistTrackURL) : std::nullopt;
    asset.clientTrackPath = systemAudio ? std::optional<std::string>(m.clientTrackURL) : std::nullopt;
    setTrackStates(asset, microphone, systemAudio);
    asset.captureSampleRate = m.captureSampleRate;
    asset.captureChannelCount = m.captureChannelCount;
    asset.startedAtHostTime.reset();
    if (m.startedAtHostTime) asset.startedAtHostTime = int64_t(*m.startedAtHostTime);
    asset.endedAtHostTime.reset();
    asset.recordingSegmentsData = std::vector<uint8_t>(manifest.begin(), manifest.end());
}

void appendRecordingSegment(SessionRecord& session, SessionAudioAssetRecord& asset, const RecordingFileSet& files,
                            const RecordingCaptureMetadata& m, bool microphone, bool systemAudio, Date start) {
    Segments segments = audio_asset::segmentsForUpdate(asset, session.startedAt);
    segments.push_back(openingSegment(files, m, microphone, systemAudio, start));
    audio_asset::storeRecordingSegments(segments, asset);
    setTrackStates(asset, microphone, systemAudio);
    asset.captureSampleRate = std::max(asset.captureSampleRate, m.captureSampleRate);
    asset.captureChannelCount = std::max(asset.captureChannelCount, m.captureChannelCount);
    if (!asset.startedAtHostTime && m.startedAtHostTime) asset.startedAtHostTime = int64_t(*m.startedAtHostTime);
    asset.endedAtHostTime.reset();
}

Segments applyStopToLastSegment(Segments segments, Date endDate, const std::optional<RecordingStopMetadata>& stop) {
    if (segments.empty() || segments.back().endedAt) return segments;
    segments.back() = segment::applyStop(stop, segments.back(), endDate);
    return segments;
}

double applyPausedState(SessionRecord& session, SessionAudioAssetRecord* asset, Date date,
                        const std::optional<RecordingStopMetadata>& stop) {
    const double recorded = recordedDurationSeconds(session, asset, date, true);
    if (asset) {
        // Fold the stop first: an unreadable manifest stops the pause here.
        audio_asset::applyStopMetadata(*asset, session.startedAt, date, stop);
        audio_asset::finalizeTrackStates(*asset, stop);
    }
    session.stateRaw = "paused";
    session.recordingAccumulatedDurationSeconds = recorded;
    session.recordingActiveStartedAt.reset();
    session.recordingPausedAt = date;
    session.durationSeconds = std::max<int64_t>(0, int64_t(std::round(recorded)));
    session.updatedAt = date;
    return recorded;
}

void openIntervalAtAttemptStart(SessionRecord& session, const SessionAudioAssetRecord& asset, Date otherwise) {
    if (session.recordingActiveStartedAt) return;
    const auto segments = audio_asset::decodedRecordingSegments(asset, session.startedAt);
    session.recordingActiveStartedAt =
        !segments.empty() && !segments.back().endedAt ? segments.back().startedAt : otherwise;
}

void applyRecordingState(SessionRecord& session, Date date) {
    session.stateRaw = "recording";
    session.recordingActiveStartedAt = date;
    session.recordingPausedAt.reset();
    session.updatedAt = date;
}

bool areRecordingTracksReadable(const Segments& segments) {
    if (segments.empty()) return false;
    for (const auto& s : segments)
        if (!segment::hasReadableTracks(s)) return false;
    return true;
}

double liveRecordedSeconds(const SessionRecord& session, Date date) {
    const double a = accumulated(session);
    const auto start = session.recordingActiveStartedAt ? session.recordingActiveStartedAt : session.startedAt;
    if (session.stateRaw == "recording" && start) return a + std::max(0.0, date.timeIntervalSince(*start));
    return a;
}

double recordedDurationSeconds(const SessionRecord& session, const SessionAudioAssetRecord* asset, Date date,
                               bool countOpenInterval) {
    double f = liveRecordedSeconds(session, date);
    const auto start = session.recordingActiveStartedAt ? session.recordingActiveStartedAt : session.startedAt;
    if (countOpenInterval && start) f = std::max(f, accumulated(session) + std::max(0.0, date.timeIntervalSince(*start)));
    if (asset) {
        double sum = 0;
        for (const auto& s : audio_asset::decodedRecordingSegments(*asset, session.startedAt)) {
            if (s.startedAt.timeIntervalSinceReferenceDate() == kDistantPast) continue;
            sum += segment::plainDurationSeconds(s, countOpenInterval ? std::optional<Date>(date) : std::nullopt);
        }
        f = std::max(f, sum);
    }
    return f > 0 ? f : 0;
}

double completedSegmentsSeconds(int64_t index, const Segments& segments) {
    const int64_t n = std::clamp<int64_t>(index, 0, int64_t(segments.size()));
    double total = 0;
    for (int64_t i = 0; i < n; ++i) total += segment::durationSeconds(segments[size_t(i)]);
    for (int64_t i = 0; i <= n && i < int64_t(segments.size()); ++i)
        if (usableLength(segments[size_t(i)].captureRecoveryGapBeforeSeconds))
            total += *segments[size_t(i)].captureRecoveryGapBeforeSeconds;
    return total;
}

double trackTimelineOffsetSeconds(int64_t index, bool systemAudioTrack, const Segments& segments) {
    if (segments.empty()) return 0;
    const int64_t n = std::clamp<int64_t>(index, 0, int64_t(segments.size()));
    const double r = completedSegmentsSeconds(n, segments);
    if (n >= int64_t(segments.size())) return r;
    const auto& s = segments[size_t(n)];
    if (!s.startedAtHostTime) return r;
    const auto& origin = systemAudioTrack ? s.systemAudioTimelineOriginHostTime : s.microphoneTimelineOriginHostTime;
    if (origin && *origin >= *s.startedAtHostTime) return r + hostTicksToSeconds(*origin - *s.startedAtHostTime);
    return r;
}

FinalizedRecordingArtifacts FinalizedRecordingArtifacts::make(const Segments& segments,
                                                              const std::optional<std::string>& fallbackMicrophone,
                                                              const std::optional<std::string>& fallbackSystemAudio) {
    const std::string bytes = audio_asset::encodeManifest(segments);
    FinalizedRecordingArtifacts a;
    a.therapistTrackPath = firstTherapistPath(segments);
    if (!a.therapistTrackPath) a.therapistTrackPath = fallbackMicrophone;
    bool found = false;
    for (const auto& s : segments)
        if (!s.systemAudioCaptureExpected || *s.systemAudioCaptureExpected) {
            a.clientTrackPath = s.clientTrackPath;
            found = true;
            break;
        }
    if (!found) a.clientTrackPath = fallbackSystemAudio;
    a.recordingSegmentsData = std::vector<uint8_t>(bytes.begin(), bytes.end());
    return a;
}

void FinalizedRecordingArtifacts::apply(SessionAudioAssetRecord& asset) const {
    asset.therapistTrackPath = therapistTrackPath;
    asset.clientTrackPath = clientTrackPath;
    asset.recordingSegmentsData = recordingSegmentsData;
}

}  // namespace recording_lifecycle

bool repairRecordedDuration(SessionRecord& session, const SessionAudioAssetRecord& asset,
                            const TrackMetadataReader& reader) {
    Segments segments;
    if (asset.recordingSegmentsData) {
        auto stored = decodeStored(asset);
        if (!stored || stored->empty()) return false;
        segments = *stored;
    } else {
        RecordingSegmentMetadata s;
        s.therapistTrackPath = asset.therapistTrackPath;
        s.clientTrackPath = asset.clientTrackPath.value_or("");
        s.startedAt = session.startedAt.value_or(Date(kDistantPast));
        segments.push_back(s);
    }
    const double total = segment::measuredTotalDuration(segments, reader);
    if (!(std::isfinite(total) && total > 0)) return false;
    const auto acc = session.recordingAccumulatedDurationSeconds;
    const double base = (acc && *acc >= 0 && std::isfinite(*acc) && *acc >= total) ? *acc : total;
    const double old = (session.durationSeconds && *session.durationSeconds > 0) ? double(*session.durationSeconds) : 0;
    const double best = std::max(base, old);
    const int64_t updated = int64_t(std::max(std::round(best), old));
    if (session.durationSeconds == updated && session.recordingAccumulatedDurationSeconds == best) return false;
    session.durationSeconds = updated;
    session.recordingAccumulatedDurationSeconds = best;
    return true;
}

std::optional<RecordingRecoveryAECFileIdentity> RecordingRecoveryAECFileIdentity::read(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return RecordingRecoveryAECFileIdentity{
        path, uint64_t(st.st_size), uint64_t(st.st_ino), uint64_t(st.st_dev),
        Date::fromUnixSeconds(double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9)};
}

void removeItemIfPresent(const std::optional<std::string>& path) noexcept {
    if (!path) return;
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
}

}  // namespace velnor::capture
