#include "speechkit/asr/asr_result.h"

#include "speechkit/shared/asr_constants.h"

namespace sondrel {

namespace token_timing_end_source {

std::string rawValue(TokenTimingEndSource source) {
    switch (source) {
        case TokenTimingEndSource::predictedDuration: return "predictedDuration";
        case TokenTimingEndSource::nextTokenStart: return "nextTokenStart";
        case TokenTimingEndSource::singleFrame: return "singleFrame";
    }
    return {};
}

std::optional<TokenTimingEndSource> fromRawValue(const std::string& raw) {
    if (raw == "predictedDuration") return TokenTimingEndSource::predictedDuration;
    if (raw == "nextTokenStart") return TokenTimingEndSource::nextTokenStart;
    if (raw == "singleFrame") return TokenTimingEndSource::singleFrame;
    return std::nullopt;
}

}  // namespace token_timing_end_source

float ASRResult::rtfx() const noexcept {
    return static_cast<float>(duration) / static_cast<float>(processingTime);
}

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

namespace {

constexpr std::string_view kBoundary = ASRConstants::sentencePieceWordBoundary;

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Spaces and tabs only: a line break inside a word is kept.
std::string trimBlanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0;
    double end = 0;
    auto flush = [&] {
        if (current.empty()) return;
        std::string trimmed = trimBlanks(current);
        if (!trimmed.empty()) words.push_back(WordTiming{std::move(trimmed), start, end});
    };
    for (const TokenTiming& t : tokens) {
        const std::string& text = t.token;
        if (text.empty() || text == "<blank>" || text == "<pad>") continue;
        const bool marked = startsWith(text, kBoundary);
        const bool spaced = startsWith(text, " ");
        if (!marked && !spaced && !current.empty()) {
            current += text;
            end = t.endTime;
            continue;
        }
        flush();
        current = marked ? text.substr(kBoundary.size()) : spaced ? text.substr(1) : text;
        start = t.startTime;
        end = t.endTime;
    }
    flush();
    return words;
}

ASRError ASRError::processingFailed(std::string message) {
    std::string description = "ASR processing failed: " + message;
    return ASRError(Kind::processingFailed, std::move(message), description);
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    std::string description = message;
    return ASRError(Kind::unsupportedPlatform, std::move(message), description);
}

ASRError ASRError::streamingConversionFailed(std::string underlyingDescription) {
    std::string description = "Streaming audio conversion failed: " + underlyingDescription;
    return ASRError(Kind::streamingConversionFailed, std::move(underlyingDescription), description);
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, std::string underlyingDescription) {
    std::string description = "Failed to access audio file at " + file.string() + ": " + underlyingDescription;
    return ASRError(Kind::fileAccessFailed, file.string(), description);
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    std::string description = "Encoder ANE program failed to instantiate: " + message;
    return ASRError(Kind::encoderInstantiationFailed, std::move(message), description);
}

ASRError ASRError::notInitialized() {
    return ASRError(Kind::notInitialized, {}, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData, {}, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Kind::modelLoadFailed, {}, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, {}, "CoreML model compilation failed after recovery attempts.");
}

}  // namespace sondrel
