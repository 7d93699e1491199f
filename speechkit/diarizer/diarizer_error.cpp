#include "speechkit/diarizer/diarizer_error.h"

namespace sondrel {

DiarizerError::DiarizerError(Kind kind, std::string detail)
    : Error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string DiarizerError::describe(Kind kind, const std::string& detail) {
    switch (kind) {
        case Kind::processingFailed: return "Processing failed: " + detail;
        case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
        case Kind::modelDownloadFailed: return "Failed to download required models.";
        case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
        case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
        case Kind::invalidAudioData: return "Invalid audio data provided.";
        case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    return "Processing failed: " + detail;
}

}  // namespace sondrel
