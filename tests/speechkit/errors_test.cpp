#include <gtest/gtest.h>

#include "speechkit/diarizer/diarizer_error.h"
#include "speechkit/shared/download_error.h"

namespace sondrel {
namespace {

TEST(DownloadError, DescriptionsJoinThePayloadsExactly) {
    using platform::foundation::PlatformError;
    auto http = std::make_shared<const PlatformError>("HTTP", 503, "service unavailable");
    const std::pair<DownloadError, const char*> cases[] = {
        {DownloadError::rateLimited(429, "slow down"), "Hugging Face rate limit encountered: slow down"},
        {DownloadError::downloadFailed("a/b.bin", http), "Failed to download a/b.bin: service unavailable"},
        {DownloadError::modelNotFound("x.mlmodelc"), "Model file not found: x.mlmodelc"},
        {DownloadError::htmlErrorResponse("tree", "<html>"),
         "HuggingFace returned HTML instead of JSON for tree (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("v.json", "empty file"),
         "Downloaded artifact for v.json is invalid (empty file); refusing to cache it."},
        {DownloadError::networkDisabled("download(silero-vad/)"), "Sondrel offline mode: download(silero-vad/) blocked"},
        {DownloadError::modelMissing("parakeet-tdt-0.6b-v3", {"Decoder.mlmodelc", "Encoder.mlmodelc"}),
         "Sondrel offline mode: required models missing for parakeet-tdt-0.6b-v3: Decoder.mlmodelc, Encoder.mlmodelc"},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.message(), text);
        const Error& base = error;
        EXPECT_STREQ(base.what(), text);
    }
}

TEST(DiarizerError, DescriptionsOfEveryCase) {
    using K = DiarizerError::Kind;
    const std::pair<DiarizerError, const char*> cases[] = {
        {DiarizerError(K::processingFailed, "bad chunk"), "Processing failed: bad chunk"},
        {DiarizerError(K::notInitialized), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError(K::modelDownloadFailed), "Failed to download required models."},
        {DiarizerError(K::modelCompilationFailed), "Failed to compile CoreML models."},
        {DiarizerError(K::embeddingExtractionFailed), "Failed to extract speaker embedding from audio."},
        {DiarizerError(K::invalidAudioData), "Invalid audio data provided."},
        {DiarizerError(K::memoryAllocationFailed), "Failed to allocate ANE-aligned memory."},
        {DiarizerError(K::invalidArrayBounds), "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace sondrel
