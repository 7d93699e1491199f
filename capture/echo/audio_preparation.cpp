#include "capture/echo/audio_preparation.h"

#include <algorithm>

namespace velnor::capture {

namespace {

bool preparationIsSystemManaged(const RecordingSegmentMetadata& s) {
    return s.capturePipeline == RecordingCapturePipeline::appleManagedPostSession ||
           s.capturePipeline == RecordingCapturePipeline::appleManagedPCM;
}

}  // namespace

AudioPreparationRunner::Segments AudioPreparationRunner::prepareRecordedAudio(
    AudioPreparationHost& host, const platform::foundation::UUID& sessionID,
    const platform::foundation::UUID& pipelineToken, const Segments& segments, const std::string& recordingDirectory,
    bool allowsPCMRecovery, const platform::async::CancellationToken& cancellation) const {
    const auto started = now();
    const bool reports = std::any_of(segments.begin(), segments.end(), preparationIsSystemManaged);
    Segments lastPersisted = segments;
    auto report = [&](AudioPreparationOutcome outcome, AudioPreparationStage stage, AudioPreparationFailureReason reason) {
        if (!reports) return;
        const double elapsed = std::chrono::duration<double>(now() - started).count();
        host.trackSessionAnalyticsEvent("recording_audio_preparation_result", sessionID,
                                        audioPreparationAnalyticsProperties(lastPersisted, outcome, stage, reason, elapsed));
    };
    auto reportFailure = [&](AudioPreparationStage stage, const std::exception_ptr& error) {
        const auto reason = audioPreparationFailureReason(error);
        report(reason == AudioPreparationFailureReason::cancelled ? AudioPreparationOutcome::cancelled
                                                                   : AudioPreparationOutcome::failed,
               stage, reason);
    };
    auto failCancelled = [&](AudioPreparationStage stage) {
        auto error = std::make_exception_ptr(platform::async::CancellationError());
        reportFailure(stage, error);
        std::rethrow_exception(error);
    };

    if (cancellation.isCancelled()) failCancelled(AudioPreparationStage::complete);
    if (!host.isCurrentTranscriptionPipelineToken(pipelineToken, sessionID)) failCancelled(AudioPreparationStage::complete);
    if (!RecordingRecoveryAEC::isRequired(segments) && !RecordingNativeAudioPreparation::isRequired(segments)) {
        report(AudioPreparationOutcome::reused, AudioPreparationStage::complete, AudioPreparationFailureReason::none);
        return segments;
    }
    std::optional<AudioPreparationBinding> binding;
    try {
        binding = host.bindRecords(sessionID, pipelineToken);
    } catch (...) {
        reportFailure(AudioPreparationStage::systemExport, std::current_exception());
        throw;
    }
    if (!binding) failCancelled(AudioPreparationStage::systemExport);
    host.cancelTranscription(sessionID);

    auto ensureCurrent = [&] { host.ensureCurrent(*binding); };
    auto persist = [&](const Segments& changed) {
        host.persistSegments(*binding, changed);
        lastPersisted = changed;
    };
    auto resetCheckpoint = [&] { host.resetTranscriptionCheckpoint(*binding, recordingDirectory); };

    Segments prepared;
    try {
        prepared = makeNativePreparation().prepare(segments, recordingDirectory, allowsPCMRecovery, ensureCurrent,
                                                   persist, cancellation);
    } catch (...) {
        reportFailure(AudioPreparationStage::systemExport, std::current_exception());
        throw;
    }
    Segments recovered;
    try {
        recovered = recoveryAEC.recoverPendingSegments(prepared, recordingDirectory, ensureCurrent, persist,
                                                       resetCheckpoint, cancellation);
    } catch (...) {
        reportFailure(AudioPreparationStage::echoCancellation, std::current_exception());
        throw;
    }
    report(AudioPreparationOutcome::prepared, AudioPreparationStage::complete, AudioPreparationFailureReason::none);
    return recovered;
}

bool isAudioPreparationUncontended(const std::vector<RecordingSegmentMetadata>& segments,
                                   const AudioPreparationContentionState& state) {
    const bool captureContends = state.stopTransitionOfThisSession ? state.driverIsRecording : true;
    auto first = std::find_if(segments.begin(), segments.end(), preparationIsSystemManaged);
    if (first == segments.end()) return false;
    if (!RecordingRecoveryAEC::isRequired(segments) && !RecordingNativeAudioPreparation::isRequired(segments)) return false;
    if (!state.isCurrentToken) return false;
    if (captureContends && state.hasActiveCaptureWork) return false;
    if (state.otherSessionSpeechRunRegistered || state.processingDictations || state.speechWorkerRelaunchRequired)
        return false;
    if (!state.hasHeadroom || !state.memoryPressureNormal) return false;
    return !state.diarizationWorkerActive;
}

}  // namespace velnor::capture
