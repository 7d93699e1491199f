#pragma once

// The application's transcription service over the transcription worker
// client: every model operation waits for local speech admission, the
// capture start-up priority gate and the one inference permit; inference
// calls hold the client's exclusive operation; silence is compacted before
// a transcription and the worker's result becomes transcript segments and
// tokens on the source time line.

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "model/error.h"
#include "platform/async/cancellation.h"
#include "speech/transcription_client/transcript_assembly.h"
#include "speech/transcription_service/transcription_service.h"

namespace velnor {

class LocalSpeechInferenceArbiter;
class SessionResourceTelemetry;
class LocalSpeechResourceAdmission;
class ParakeetWorkerClient;
namespace capture {
class CaptureStartupPriorityGate;
}

// A capture start-up that goes before background speech work. The base
// never waits (test doubles); the services' default is the adapter below.
class CaptureStartupPriorityWaiting {
public:
    virtual ~CaptureStartupPriorityWaiting() = default;
    // Never fails; a cancelled token ends the wait early.
    virtual QCoro::Task<void> waitForCaptureStartupPriority(platform::async::CancellationToken token);
};

// The wait over the process's capture start-up priority gate (or a given
// one, which must outlive the adapter).
class CaptureStartupPriorityGateAdapter final : public CaptureStartupPriorityWaiting {
public:
    CaptureStartupPriorityGateAdapter();
    explicit CaptureStartupPriorityGateAdapter(capture::CaptureStartupPriorityGate& gate);
    QCoro::Task<void> waitForCaptureStartupPriority(platform::async::CancellationToken token) override;

private:
    capture::CaptureStartupPriorityGate& gate_;
};

// A whole file longer than one request may carry.
class ParakeetWholeFileInputError : public Error {
public:
    enum class Kind { durationExceedsMaximum };
    explicit ParakeetWholeFileInputError(int maximumDurationSeconds);
    Kind kind() const noexcept { return Kind::durationExceedsMaximum; }
    int maximumDurationSeconds() const noexcept { return maximum_; }

private:
    int maximum_;
};

class VocabularyCorrectionPressureSkip : public Error {
public:
    VocabularyCorrectionPressureSkip();
};

struct XPCTranscriptionResult {
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptToken> tokens;
};

class XPCParakeetTranscriptionService final : public TranscriptionWarmLeaseService {
public:
    // Model-load and prediction deadlines, seconds.
    static constexpr double kModelLoadDeadline = 180;
    static constexpr double kPrewarmPredictionDeadline = 180;

    struct Dependencies {
        std::shared_ptr<ParakeetWorkerClient> client;
        LocalSpeechInferenceArbiter* inferenceArbiter = nullptr;  // none: no permit is taken
        LocalSpeechResourceAdmission* resourceAdmission = nullptr;
        // null: the process's capture start-up priority gate
        std::shared_ptr<CaptureStartupPriorityWaiting> captureStartupPriorityGate;
        // null: the measurement of the input's own audio
        std::shared_ptr<MicrophoneEnergySource> energy;
        SessionResourceTelemetry* telemetry = nullptr;  // null: no waiting operations are reported
    };

    static constexpr int kMaximumWholeFileSeconds = 600;

    explicit XPCParakeetTranscriptionService(Dependencies dependencies);
    ~XPCParakeetTranscriptionService() override;

    QCoro::Task<void> prewarm(bool background, platform::async::CancellationToken token = {}) override;

    // In-memory input only; an empty request after compaction never reaches the worker.
    QCoro::Task<XPCTranscriptionResult> transcribe(TranscriptionAudioSamples input, TranscriptSpeaker speaker,
                                                   AudioTrackKind sourceTrack, bool includeTokens,
                                                   TranscriptionRangeMicEnergyPolicy micEnergyPolicy,
                                                   ParakeetTranscriptionExecutionIdentity identity,
                                                   platform::async::CancellationToken token = {});
    // Whole-file input: the file's canonical samples, at most ten minutes.
    QCoro::Task<XPCTranscriptionResult> transcribeFile(std::string path, TranscriptSpeaker speaker, AudioTrackKind sourceTrack,
                                                       bool includeTokens, TranscriptionRangeMicEnergyPolicy micEnergyPolicy,
                                                       ParakeetTranscriptionExecutionIdentity identity,
                                                       platform::async::CancellationToken token = {});
    // Reads a whole file as the file input does (runs off the calling thread's loop in the caller's hands).
    static TranscriptionAudioSamples readWholeFile(const std::string& path);

    QCoro::Task<std::vector<VocabularyCorrectionProposal>> correctVocabulary(
        TranscriptionAudioSamples audio, std::vector<VocabularySourceWord> words,
        ParakeetTranscriptionExecutionIdentity identity, platform::async::CancellationToken token = {});

    QCoro::Task<void> acquireWarmLease() override;
    QCoro::Task<void> releaseWarmLease() override;
    QCoro::Task<void> setVocabularyResourcesWanted(bool wanted) override;
    std::optional<bool> confirmedColdState() const override;

    // Prediction deadline of a transcription of that many raw samples.
    static double predictionDeadline(int64_t rawSampleCount, double sampleRate);

private:
    Dependencies deps_;
};

}  // namespace velnor
