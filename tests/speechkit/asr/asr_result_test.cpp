#include <gtest/gtest.h>

#include <cmath>

#include "platform/coding/errors.h"
#include "platform/coding/json.h"
#include "speechkit/asr/asr_result.h"

namespace sondrel {
namespace {

namespace json = platform::coding::json;

TokenTiming tok(std::string text, double start, double end) { return TokenTiming(std::move(text), 1, start, end, 0.9f); }

TEST(BuildWordTimings, MergesSubwordsIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"only ignorable tokens", {tok("<blank>", 0, 1), tok("<pad>", 1, 2), tok("", 2, 3)}, {}},
        {"hello world",
         {tok("\u2581he", 0.0, 0.2), tok("llo", 0.2, 0.4), tok("\u2581world", 0.5, 0.9)},
         {{"hello", 0.0, 0.4}, {"world", 0.5, 0.9}}},
        {"first token without marker starts a word", {tok("ab", 0.1, 0.2), tok("c", 0.2, 0.3)}, {{"abc", 0.1, 0.3}}},
        {"lone marker closes the word and contributes nothing",
         {tok("\u2581a", 0.0, 0.1), tok("\u2581", 0.1, 0.2), tok("b", 0.2, 0.3)},
         {{"a", 0.0, 0.1}, {"b", 0.2, 0.3}}},
        {"blank inside a word keeps word and end",
         {tok("\u2581ab", 0.0, 0.1), tok("<blank>", 0.1, 0.5), tok("cd", 0.5, 0.6)},
         {{"abcd", 0.0, 0.6}}},
        {"space-led token starts a word; whitespace-only word dropped; inner spaces stay",
         {tok(" x", 0.0, 0.1), tok("\u2581 \t", 0.1, 0.2), tok(" y", 0.3, 0.4), tok(" z", 0.4, 0.5),
          tok("\u2581\u2581", 0.5, 0.6)},
         {{"x", 0.0, 0.1}, {"y", 0.3, 0.4}, {"z", 0.4, 0.5}, {"\u2581", 0.5, 0.6}}},
    };
    for (const auto& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
}

TEST(ASRResultTest, RescoringReplacesTextAndTermListsOnly) {
    ASRResult r;
    r.text = "old";
    r.confidence = 0.7f;
    r.duration = 3;
    r.processingTime = 1.5;
    r.tokenTimings = std::vector<TokenTiming>{tok("\u2581a", 0, 1)};
    r.ctcDetectedTerms = std::vector<std::string>{"x"};
    r.ctcAppliedTerms = std::vector<std::string>{"y"};
    const ASRResult c = r.withRescoring("new", std::nullopt, std::nullopt);
    EXPECT_EQ(c.text, "new");
    EXPECT_FALSE(c.ctcDetectedTerms);
    EXPECT_FALSE(c.ctcAppliedTerms);
    EXPECT_EQ(c.tokenTimings, r.tokenTimings);
    EXPECT_EQ(c.confidence, 0.7f);
    EXPECT_FLOAT_EQ(c.rtfx(), 2.0f);

    ASRResult zero;
    zero.duration = 1;
    EXPECT_TRUE(std::isinf(zero.rtfx()));
    zero.duration = 0;
    EXPECT_TRUE(std::isnan(zero.rtfx()));
}

TEST(ASRResultTest, JsonFormUsesFieldNamesAndRawEndSources) {
    ASRResult r;
    r.text = "hi";
    r.confidence = 0.5f;
    r.duration = 1.25;
    r.processingTime = 0.5;
    TokenTiming t = tok("\u2581hi", 0.0, 0.08);
    t.rawDurationFrames = 1;
    t.endTimeSource = TokenTimingEndSource::predictedDuration;
    r.tokenTimings = std::vector<TokenTiming>{t, tok("x", 0.1, 0.2)};

    const auto value = json::toJSON(r);
    EXPECT_EQ(value["text"], "hi");
    EXPECT_FALSE(value.contains("performanceMetrics"));
    EXPECT_FALSE(value.contains("ctcDetectedTerms"));
    EXPECT_EQ(value["tokenTimings"][0]["endTimeSource"], "predictedDuration");
    EXPECT_FALSE(value["tokenTimings"][1].contains("rawDurationFrames"));

    const auto back = json::fromJSON<ASRResult>(value);
    EXPECT_EQ(back.tokenTimings, r.tokenTimings);

    auto bad = value;
    bad["tokenTimings"][0]["endTimeSource"] = "guessed";
    EXPECT_THROW(json::fromJSON<ASRResult>(bad), platform::coding::DecodingError);
    auto missing = value;
    missing.erase("duration");
    EXPECT_THROW(json::fromJSON<ASRResult>(missing), platform::coding::DecodingError);
    EXPECT_FALSE(token_timing_end_source::fromRawValue("other"));
}

TEST(ASRErrorTest, DescriptionsAreExact) {
    const std::vector<std::pair<ASRError, std::string>> cases = {
        {ASRError::processingFailed("boom"), "ASR processing failed: boom"},
        {ASRError::unsupportedPlatform("nope"), "nope"},
        {ASRError::streamingConversionFailed("bad format"), "Streaming audio conversion failed: bad format"},
        {ASRError::fileAccessFailed("/tmp/a.wav", "denied"), "Failed to access audio file at /tmp/a.wav: denied"},
        {ASRError::encoderInstantiationFailed("x"), "Encoder ANE program failed to instantiate: x"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace sondrel
