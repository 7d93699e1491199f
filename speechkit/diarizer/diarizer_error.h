#pragma once

#include <string>

#include "speechkit/error.h"

namespace sondrel {

// The diarization core's error; also thrown by the aligned-buffer helpers.
class DiarizerError : public Error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    explicit DiarizerError(Kind kind, std::string detail = {});

    Kind kind() const noexcept { return kind_; }
    // The message of processingFailed.
    const std::string& detail() const noexcept { return detail_; }

    static std::string describe(Kind kind, const std::string& detail);

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace sondrel
