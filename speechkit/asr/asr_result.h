#pragma once

// The outcome of one transcription: text, confidence, timing and per-token
// timings, the word-timing merge rule, and the transcription error.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/fields.h"
#include "speechkit/error.h"
#include "speechkit/shared/performance_metrics.h"

namespace sondrel {

enum class TokenTimingEndSource { predictedDuration, nextTokenStart, singleFrame };

namespace token_timing_end_source {
std::string rawValue(TokenTimingEndSource source);
std::optional<TokenTimingEndSource> fromRawValue(const std::string& raw);
}  // namespace token_timing_end_source

struct TokenTiming {
    std::string token;  // the piece with every "▁" replaced by a space (a word-initial piece keeps a leading space)
    int64_t tokenId = 0;
    double startTime = 0;  // seconds from the start of the audio
    double endTime = 0;
    float confidence = 0;
    std::optional<int64_t> rawDurationFrames;
    std::optional<TokenTimingEndSource> endTimeSource;

    TokenTiming() = default;
    TokenTiming(std::string token, int64_t tokenId, double startTime, double endTime, float confidence)
        : token(std::move(token)), tokenId(tokenId), startTime(startTime), endTime(endTime), confidence(confidence) {}

    bool operator==(const TokenTiming&) const = default;

    static constexpr auto fields() {
        using platform::foundation::field;
        using R = TokenTiming;
        return std::make_tuple(field("token", &R::token), field("tokenId", &R::tokenId),
                               field("startTime", &R::startTime), field("endTime", &R::endTime),
                               field("confidence", &R::confidence), field("rawDurationFrames", &R::rawDurationFrames),
                               field("endTimeSource", &R::endTimeSource));
    }
};

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;

    static constexpr auto fields() {
        using platform::foundation::field;
        using R = WordTiming;
        return std::make_tuple(field("word", &R::word), field("startTime", &R::startTime),
                               field("endTime", &R::endTime));
    }
};

struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio
    double processingTime = 0;  // seconds spent
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // duration / processingTime in single precision; inf or NaN for a zero time.
    float rtfx() const noexcept;

    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    static constexpr auto fields() {
        using platform::foundation::field;
        using R = ASRResult;
        return std::make_tuple(field("text", &R::text), field("confidence", &R::confidence),
                               field("duration", &R::duration), field("processingTime", &R::processingTime),
                               field("tokenTimings", &R::tokenTimings),
                               field("performanceMetrics", &R::performanceMetrics),
                               field("ctcDetectedTerms", &R::ctcDetectedTerms),
                               field("ctcAppliedTerms", &R::ctcAppliedTerms));
    }
};

// Merges subword timings into words: a token starting with "▁" or a space
// begins a new word; "<blank>", "<pad>" and empty tokens are ignored.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

class ASRError : public Error {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    // The underlying error travels as its description.
    static ASRError streamingConversionFailed(std::string underlyingDescription);
    static ASRError fileAccessFailed(const std::filesystem::path& file, std::string underlyingDescription);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const noexcept { return kind_; }
    // The case's message, underlying description or path; empty for the others.
    const std::string& detail() const noexcept { return detail_; }

private:
    ASRError(Kind kind, std::string detail, const std::string& description)
        : Error(description), kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace sondrel

template <>
struct platform::foundation::RawEnum<sondrel::TokenTimingEndSource> {
    using Raw = std::string;
    static Raw toRaw(sondrel::TokenTimingEndSource s) { return sondrel::token_timing_end_source::rawValue(s); }
    static std::optional<sondrel::TokenTimingEndSource> fromRaw(const Raw& raw) {
        return sondrel::token_timing_end_source::fromRawValue(raw);
    }
};
