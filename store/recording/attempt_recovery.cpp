// Recovery of capture attempts that were journalled but never committed:
// the audio on disk becomes a closed segment of the session (echo
// cancellation disabled, the raw microphone selected where it was
// requested), and at launch the whole journal is settled.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "capture/recording/recording_segments.h"
#include "model/presentation/date_format.h"
#include "platform/defaults/user_defaults.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/errors.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_control_area_p.h"
#include "store/session_store.h"
#include "platform/persistence/context.h"
#include "store/pending_area_states.h"
#include "store/services/library_areas.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using capture::RecordingCaptureAttempt;
using capture::RecordingTrackFileMetadata;

namespace {

bool valid(const std::optional<RecordingTrackFileMetadata>& m) {
    return m && std::isfinite(m->durationSeconds) && m->durationSeconds > 0 && m->frameCount > 0 &&
           std::isfinite(m->sampleRate) && m->sampleRate > 0 && m->channelCount > 0;
}

std::optional<RecordingTrackFileMetadata> measure(const std::string& path, bool exists) {
    if (!exists) return std::nullopt;
    return RecordingTrackFileMetadata::measureReadable(path);
}

}  // namespace

UncommittedCaptureAttemptRecoveryError::UncommittedCaptureAttemptRecoveryError(Kind kind, std::string message)
    : Error(std::move(message)), kind_(kind) {}

bool recoverUncommittedCaptureAttempt(SessionRecord& session, SessionAudioAssetRecord& asset,
                                      const RecordingCaptureAttempt& attempt, const capture::RecordingFileSet& files,
                                      Date recoveryDate, bool microphoneOnlyAllowed, DateTimeDisplayFormat titleFormat) {
    using E = UncommittedCaptureAttemptRecoveryError;
    if (session.id != attempt.sessionID || asset.sessionID != attempt.sessionID || !files.captureAttemptID ||
        *files.captureAttemptID != attempt.attemptID)
        throw E(E::Kind::identityMismatch, "The recording capture attempt does not belong to this session or file set.");
    if (attempt.disposition != RecordingCaptureAttempt::Disposition::prepared) return false;
    if (capture::audio_asset::containsCaptureAttempt(asset, session.startedAt, attempt.attemptID)) return false;

    auto segments = capture::audio_asset::segmentsForUpdate(asset, session.startedAt);
    auto conflict = [&](int64_t index, size_t count) {
        return E(E::Kind::manifestSlotConflict, "The recording capture attempt targets segment " +
                                                    std::to_string(index) +
                                                    ", but the durable manifest already contains " +
                                                    std::to_string(count) + " segment(s).");
    };
    if (attempt.segmentIndex != int64_t(segments.size())) throw conflict(attempt.segmentIndex, segments.size());
    if (attempt.segmentIndex == 0 && segments.empty() &&
        (asset.recordingSegmentsData || asset.therapistTrackPath || asset.clientTrackPath))
        throw conflict(0, 0);

    const bool micExists = capture::LocalFileStore::itemExists(files.therapistTrackURL);
    const bool rawExists = capture::LocalFileStore::itemExists(files.rawTherapistTrackURL);
    const bool systemExists = capture::LocalFileStore::itemExists(files.clientTrackURL);
    if (!micExists && !rawExists && !systemExists) return false;
    const auto micMeasure = measure(files.therapistTrackURL, micExists);
    const auto rawMeasure = measure(files.rawTherapistTrackURL, rawExists);
    const auto systemMeasure = measure(files.clientTrackURL, systemExists);

    using Authority = RecordingCaptureAttempt::ProvisionalMicrophoneAuthority;
    std::optional<std::string> microphonePath;
    std::optional<RecordingTrackFileMetadata> microphoneMeasure;
    if (attempt.provisionalMicrophoneAuthority == Authority::standard) {
        microphonePath = files.therapistTrackURL;
        microphoneMeasure = micMeasure;
    } else if (attempt.provisionalMicrophoneAuthority == Authority::raw) {
        microphonePath = files.rawTherapistTrackURL;
        microphoneMeasure = rawMeasure;
    }
    bool systemExpected = attempt.captureSystemAudio;
    if (systemExpected && microphoneOnlyAllowed && !systemExists && valid(microphoneMeasure)) systemExpected = false;

    RecordingSegmentMetadata segment;
    const auto pipeline = attempt.capturePipeline.value_or(RecordingCapturePipeline::legacy);
    segment.capturePipeline = pipeline;
    segment.captureAttemptID = attempt.attemptID;
    segment.therapistTrackPath = microphonePath;
    if (microphoneMeasure) {
        segment.therapistDurationSeconds = microphoneMeasure->durationSeconds;
        segment.therapistFrameCount = microphoneMeasure->frameCount;
    }
    segment.clientTrackPath = files.clientTrackURL;
    if (systemMeasure) {
        segment.clientDurationSeconds = systemMeasure->durationSeconds;
        segment.clientFrameCount = systemMeasure->frameCount;
    }
    if (attempt.requestedEchoCancellationMode != RecordingEchoCancellationMode::disabled) {
        segment.rawTherapistTrackPath = files.rawTherapistTrackURL;
        if (rawMeasure) {
            segment.rawTherapistDurationSeconds = rawMeasure->durationSeconds;
            segment.rawTherapistFrameCount = rawMeasure->frameCount;
        }
        if (pipeline == RecordingCapturePipeline::legacy && micExists)
            segment.enhancedTherapistTrackPath = files.therapistTrackURL;
        segment.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
        RecordingEchoCancellationDiagnostics diagnostics;
        diagnostics.requestedMode = attempt.requestedEchoCancellationMode;
        diagnostics.failureReason =
            "Velnor closed before the recording start was committed; raw microphone audio was selected for safe "
            "recovery.";
        if (attempt.requestedEchoCancellationMode == RecordingEchoCancellationMode::active)
            diagnostics.recoveryStatus = RecordingEchoCancellationRecoveryStatus::rawFallback;
        segment.echoCancellationDiagnostics = diagnostics;
    } else {
        segment.echoCancellationOutcome = RecordingEchoCancellationOutcome::inactive;
    }
    segment.echoCancellationMode = RecordingEchoCancellationMode::disabled;

    double length = 0;
    for (const auto* m : std::array{&micMeasure, &rawMeasure, &systemMeasure})
        if (valid(*m)) length = std::max(length, (*m)->durationSeconds);
    const Date cap = std::max(attempt.preparedAt, recoveryDate);
    segment.startedAt = attempt.preparedAt;
    segment.endedAt = std::min(attempt.preparedAt.addingTimeInterval(length), cap);
    segment.microphoneCaptureExpected = attempt.captureMicrophone;
    segment.systemAudioCaptureExpected = systemExpected;

    for (auto& earlier : segments)
        if (!earlier.endedAt) earlier.endedAt = std::max(attempt.preparedAt, earlier.startedAt);
    segments.push_back(segment);
    capture::audio_asset::storeRecordingSegments(segments, asset);

    const bool first = attempt.segmentIndex == 0;
    std::optional<std::string> therapist, client;
    bool clientFound = false;
    for (const auto& s : segments) {
        if (!therapist && s.therapistTrackPath) therapist = s.therapistTrackPath;
        if (!clientFound && s.systemAudioCaptureExpected.value_or(true)) {
            client = s.clientTrackPath;
            clientFound = true;
        }
    }
    if (therapist || first) asset.therapistTrackPath = therapist;
    if (clientFound || first) asset.clientTrackPath = client;
    asset.therapistTrackStatusRaw = asset.therapistTrackPath ? "finalized" : "deleted";
    asset.clientTrackStatusRaw = asset.clientTrackPath ? "finalized" : "deleted";

    double rate = 0;
    int64_t channels = 0;
    bool anyMeasure = false;
    for (const auto* m : std::array<const std::optional<RecordingTrackFileMetadata>*, 3>{&microphoneMeasure, &rawMeasure, &systemMeasure}) {
        if (!*m) continue;
        anyMeasure = true;
        if (std::isfinite((*m)->sampleRate)) rate = std::max(rate, (*m)->sampleRate);
        channels = std::max(channels, (*m)->channelCount);
    }
    if (rate > 0) asset.captureSampleRate = std::max<int64_t>(asset.captureSampleRate, int64_t(std::llround(rate)));
    if (anyMeasure) asset.captureChannelCount = std::max(asset.captureChannelCount, channels);

    if (first) {
        session.startedAt = attempt.preparedAt;
        session.endedAt.reset();
        session.recordingPausedAt.reset();
        session.transcriptionErrorMessage.reset();
        session.noteErrorMessage.reset();
        session.stateRaw = "recording";
        capture::recording_lifecycle::refreshDefaultTitle(session, attempt.preparedAt, titleFormat);
    } else {
        session.startedAt = session.startedAt ? std::min(*session.startedAt, attempt.preparedAt) : attempt.preparedAt;
        if (session.stateRaw == "draft") {
            session.stateRaw = "recording";
            session.recordingPausedAt.reset();
        }
    }
    session.recordingActiveStartedAt.reset();
    double total = 0;
    for (const auto& s : segments) total += capture::segment::plainDurationSeconds(s, std::nullopt);
    if (first) {
        session.recordingAccumulatedDurationSeconds = total;
        session.durationSeconds = int64_t(std::llround(total));
    } else {
        session.recordingAccumulatedDurationSeconds = std::max(total, session.recordingAccumulatedDurationSeconds.value_or(0));
        session.durationSeconds = std::max<int64_t>(int64_t(std::llround(total)), session.durationSeconds.value_or(0));
    }
    session.updatedAt = std::max(recoveryDate, session.updatedAt);
    return true;
}

bool RecordingControlArea::recoverCaptureAttemptJournal() {
    const auto& files = store_.dependencies().recordingControl.files;
    if (!files) return false;
    const Date now = store_.clock().now();
    const auto format = dateTimeDisplayFormat(store_.defaults().string(kDateTimeDisplayFormatKey));
    bool recovered = false;
    for (const auto& attempt : files->loadAllCaptureAttempts()) {
        auto session = store_.fetchSessionRecord(attempt.sessionID);
        if (!session)
            throw capture::RecordingCaptureAttemptStoreError::simple(
                capture::RecordingCaptureAttemptStoreError::Kind::journalIdentityMismatch);
        if (attempt.disposition == RecordingCaptureAttempt::Disposition::discardPending) {
            files->rollBackCaptureAttempt(attempt);
            continue;
        }
        const auto fileSet = files->recordingFileSet(attempt);
        auto asset = store_.fetchSessionAudioAssetRecord(attempt.sessionID);
        const bool committed =
            asset && capture::audio_asset::containsCaptureAttempt(*asset, session->startedAt, attempt.attemptID);
        const bool anyFile = capture::LocalFileStore::itemExists(fileSet.therapistTrackURL) ||
                             capture::LocalFileStore::itemExists(fileSet.rawTherapistTrackURL) ||
                             capture::LocalFileStore::itemExists(fileSet.clientTrackURL);
        if (!committed && anyFile) {
            store_.ensureNoPendingChanges();
            if (!asset) {
                SessionAudioAssetRecord fresh;
                fresh.sessionID = attempt.sessionID;
                fresh.therapistTrackStatusRaw = "pending";
                fresh.clientTrackStatusRaw = "pending";
                asset = store_.context().insert(std::move(fresh));
            }
            try {
                if (recoverUncommittedCaptureAttempt(*session, *asset, attempt, fileSet, now, false, format)) {
                    store_.savePersistentChanges(true);
                    recovered = true;
                }
            } catch (...) {
                store_.discardFailedChanges();
                throw;
            }
            if (store_.context().hasChanges()) store_.context().rollback();
        }
        files->removeCaptureAttempt(attempt);
    }
    return recovered;
}

}  // namespace velnor

namespace velnor {

UnfinalizedEchoCancellationRecovery recoverUnfinalizedEchoCancellation(SessionAudioAssetRecord& asset,
                                                                      std::optional<Date> startDate) {
    auto segments = capture::audio_asset::segmentsForUpdate(asset, startDate);
    UnfinalizedEchoCancellationRecovery result;
    bool switched = false;
    for (auto& segment : segments) {
        const auto mode = segment.echoCancellationMode;
        if (segment.endedAt || mode == RecordingEchoCancellationMode::disabled ||
            segment.echoCancellationOutcome != RecordingEchoCancellationOutcome::processing)
            continue;
        const auto formerPath = segment.therapistTrackPath;
        const bool recordFollowed = asset.therapistTrackPath == formerPath;
        if (mode == RecordingEchoCancellationMode::active) {
            switched = true;
            if (segment.rawTherapistTrackPath) {
                segment.therapistTrackPath = segment.rawTherapistTrackPath;
                const auto measured = RecordingTrackFileMetadata::measureReadable(*segment.rawTherapistTrackPath);
                if (valid(measured)) {
                    segment.therapistDurationSeconds = segment.rawTherapistDurationSeconds = measured->durationSeconds;
                    segment.therapistFrameCount = segment.rawTherapistFrameCount = measured->frameCount;
                } else {
                    segment.therapistDurationSeconds.reset();
                    segment.therapistFrameCount.reset();
                }
            } else {
                segment.therapistTrackPath.reset();
                segment.therapistDurationSeconds.reset();
                segment.therapistFrameCount.reset();
            }
            if (recordFollowed) asset.therapistTrackPath = segment.therapistTrackPath;
        }
        segment.echoCancellationMode = RecordingEchoCancellationMode::disabled;
        segment.echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
        auto diagnostics = segment.echoCancellationDiagnostics.value_or(RecordingEchoCancellationDiagnostics{});
        if (!diagnostics.requestedMode) diagnostics.requestedMode = mode;
        diagnostics.failureReason =
            "Velnor closed before echo cancellation finalized; raw microphone audio was selected for safe recovery.";
        if (mode == RecordingEchoCancellationMode::active) {
            diagnostics.transcriptionCheckpointResetPending = true;
            diagnostics.recoveryStatus = RecordingEchoCancellationRecoveryStatus::pending;
        }
        segment.echoCancellationDiagnostics = diagnostics;
        result.changed = true;
    }
    if (!result.changed) return result;
    capture::audio_asset::storeRecordingSegments(segments, asset);
    bool resetPending = false;
    for (const auto& segment : segments)
        resetPending = resetPending || (segment.echoCancellationDiagnostics &&
                                        segment.echoCancellationDiagnostics->transcriptionCheckpointResetPending ==
                                            std::optional<bool>(true));
    result.transcriptionCheckpointResetNeeded = resetPending || switched;
    return result;
}

}  // namespace velnor
