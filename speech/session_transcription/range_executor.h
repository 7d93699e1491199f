#pragma once

// One range job's step between the durable checkpoint and the transcription
// service: the checks that the request is still the one the checkpoint
// describes, the recognition of its canonical samples under an execution
// identity that fences the reply to this attempt, and the vocabulary
// correction of a recognised range. Stateless: a retry is a new call.

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "model/error.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"
#include "speech/durable/audio_canonicalizer.h"
#include "speech/durable/durable_records.h"

namespace platform::foundation {
class Clock;
}

namespace velnor {

class XPCParakeetTranscriptionService;
struct ParakeetTranscriptionExecutionIdentity;

struct TranscriptionRangeExecutionRequest {
    std::optional<UUID> sessionID;
    TranscriptionRangeJob job;
    TranscriptionPipelineProfile profile;
    TranscriptionAudioSamples audioSamples;
    UUID controllerGenerationID;
};

class TranscriptionRangeExecutionError : public Error {
public:
    enum class Kind { jobIsNotRunning, profileMismatch, invalidCanonicalAudio };
    explicit TranscriptionRangeExecutionError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Correction cannot be offered for this range, or gave unusable proposals.
class VocabularyCorrectionUnavailable : public Error {
public:
    VocabularyCorrectionUnavailable();
};

class TranscriptionRangeExecutor {
public:
    virtual ~TranscriptionRangeExecutor() = default;
    // The ASR result of the request's range, times relative to the range
    // start, vocabulary fields absent.
    virtual QCoro::Task<TranscriptionRangeResult> execute(TranscriptionRangeExecutionRequest request,
                                                          platform::async::CancellationToken token) = 0;
    // Proposals against the words of the result's tokens.
    virtual QCoro::Task<std::vector<VocabularyCorrectionProposal>> correctVocabulary(
        TranscriptionRangeExecutionRequest request, TranscriptionRangeResult result,
        platform::async::CancellationToken token) = 0;
};

class TranscriptionServiceRangeExecutor final : public TranscriptionRangeExecutor {
public:
    // clock: monotonic time of the execution seconds (null: the system clock).
    explicit TranscriptionServiceRangeExecutor(std::shared_ptr<XPCParakeetTranscriptionService> transcriptionService,
                                               std::shared_ptr<platform::foundation::Clock> clock = nullptr);

    QCoro::Task<TranscriptionRangeResult> execute(TranscriptionRangeExecutionRequest request,
                                                  platform::async::CancellationToken token) override;
    QCoro::Task<std::vector<VocabularyCorrectionProposal>> correctVocabulary(
        TranscriptionRangeExecutionRequest request, TranscriptionRangeResult result,
        platform::async::CancellationToken token) override;

    // The checks of execute, in order; throws the first failure.
    static void checkExecutable(const TranscriptionRangeExecutionRequest& request);
    static ParakeetTranscriptionExecutionIdentity identity(const TranscriptionRangeExecutionRequest& request);

private:
    std::shared_ptr<XPCParakeetTranscriptionService> service_;
    std::shared_ptr<platform::foundation::Clock> clock_;
};

}  // namespace velnor
