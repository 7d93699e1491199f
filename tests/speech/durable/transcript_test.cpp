#include <gtest/gtest.h>

#include <limits>

#include "platform/crypto/sha256.h"
#include "speech/durable/silence_compaction.h"
#include "speech/durable/transcript.h"

namespace velnor {
namespace {

TranscriptToken tok(std::string text, double start, double end, double confidence = 1.0,
                    std::optional<TranscriptTokenOrigin> origin = std::nullopt) {
    return {1, std::move(text), start, end - start, end, confidence, std::move(origin)};
}

std::vector<std::string> texts(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

TEST(TranscriptWordBuilder, BuildsWordsAtMarkers) {
    EXPECT_TRUE(TranscriptWordBuilder::words({}).empty());
    EXPECT_TRUE(TranscriptWordBuilder::words({tok("<blank>", 0, 1), tok("<pad>", 1, 2), tok("", 2, 3)}).empty());

    const auto words =
        TranscriptWordBuilder::words({tok("\u2581hel", 1.0, 1.2), tok("lo", 1.2, 1.5), tok("\u2581world", 1.6, 1.9)});
    ASSERT_EQ(texts(words), (std::vector<std::string>{"hello", "world"}));
    EXPECT_DOUBLE_EQ(words[0].startTimeSeconds, 1.0);
    EXPECT_DOUBLE_EQ(words[0].endTimeSeconds, 1.5);

    // A lone space ends a word and adds nothing; the next token starts anew.
    EXPECT_EQ(texts(TranscriptWordBuilder::words({tok("good", 0, 0.2), tok(" ", 0.2, 0.3), tok("bye", 0.3, 0.5)})),
              (std::vector<std::string>{"good", "bye"}));
    // Tokens given out of order are put in time order first.
    EXPECT_EQ(texts(TranscriptWordBuilder::words({tok("\u2581b", 2, 3), tok("\u2581a", 0, 1)})),
              (std::vector<std::string>{"a", "b"}));
}

TEST(TranscriptWordBuilder, TimesConfidencesAndOrigins) {
    // A negative start is raised to 0; the end never falls below the raw start.
    auto w = TranscriptWordBuilder::words({tok("\u2581x", -0.5, -0.7)});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].startTimeSeconds, 0);
    EXPECT_EQ(w[0].endTimeSeconds, 0);  // max(latest end 0, start -0.5)
    w = TranscriptWordBuilder::words({tok("\u2581x", 2.0, 1.0)});
    EXPECT_EQ(w[0].endTimeSeconds, 2.0);

    // Duration weights with a floor of 0.001 s.
    w = TranscriptWordBuilder::words({tok("\u2581ab", 0, 0.2, 1.0), tok("c", 0.2, 0.2, 0.0)});
    EXPECT_DOUBLE_EQ(w[0].confidence, 0.2 / 0.201);

    // Starts 1e-7 s apart order by their ends; equal ends keep the given order.
    EXPECT_EQ(texts(TranscriptWordBuilder::words({tok("\u2581late", 1.0000001, 2.0), tok("\u2581early", 1.0, 1.5)})),
              (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(texts(TranscriptWordBuilder::words({tok("\u2581first", 1.0000001, 2.0), tok("\u2581second", 1.0, 2.0)})),
              (std::vector<std::string>{"first", "second"}));

    // Only tokens that add text add their origin.
    const auto located = TranscriptWordBuilder::locatedWords(
        {tok("\u2581", 0, 0.1, 1, TranscriptTokenOrigin{"j", 0}), tok("hi", 0.1, 0.2, 1, TranscriptTokenOrigin{"j", 1}),
         tok("<blank>", 0.2, 0.3, 1, TranscriptTokenOrigin{"j", 2}), tok("!", 0.3, 0.4, 1, TranscriptTokenOrigin{"j", 3})});
    ASSERT_EQ(located.size(), 1u);
    EXPECT_EQ(located[0].word.text, "hi!");
    EXPECT_EQ(located[0].origins, (std::vector<TranscriptTokenOrigin>{{"j", 1}, {"j", 3}}));
}

TEST(TranscriptWordReplacement, SourceTextDigestBytes) {
    auto word = [](std::string t) { return TranscriptWord{std::move(t), 0, 0, 1, std::nullopt}; };
    EXPECT_EQ(transcriptSourceTextDigest({}), platform::crypto::sha256Hex(std::string_view("[]")));
    EXPECT_EQ(transcriptSourceTextDigest({word("hello"), word("world")}),
              platform::crypto::sha256Hex(std::string_view("[\"hello\",\"world\"]")));
    EXPECT_EQ(transcriptSourceTextDigest({word("a/b")}), platform::crypto::sha256Hex(std::string_view("[\"a\\/b\"]")));
    EXPECT_EQ(transcriptSourceTextDigest({word("\"caf\u00e9\"\n\x01")}),
              platform::crypto::sha256Hex(std::string_view("[\"\\\"caf\u00e9\\\"\\n\\u0001\"]")));
}

TEST(TranscriptWordReplacement, CollapsesOnlyMatchingRuns) {
    const std::vector<TranscriptWord> run = {{"new", 1.0, 1.3, 0.9, std::nullopt}, {"york", 1.4, 1.8, 0.6, std::nullopt}};
    TranscriptWordReplacement r{2, transcriptSourceTextDigest(run), "New York"};
    const auto collapsed = collapsedWord(r, run);
    ASSERT_TRUE(collapsed);
    EXPECT_EQ(*collapsed, (TranscriptWord{"New York", 1.0, 1.8, 0.6, std::nullopt}));
    auto edited = run;
    edited[1].text = "yolk";
    EXPECT_FALSE(collapsedWord(r, edited));
    auto apart = run;
    apart[1].startTimeSeconds = 1.3 + 0.86;
    r.sourceTextDigest = transcriptSourceTextDigest(apart);
    EXPECT_FALSE(collapsedWord(r, apart));
    r.sourceTextDigest = transcriptSourceTextDigest(run);
    r.replacement = std::string(513, 'x');
    EXPECT_FALSE(collapsedWord(r, run));
}

// Silence compaction

std::vector<float> speech(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = (i % 2 ? 0.2f : -0.2f);
    return s;
}
std::vector<float> quiet(size_t n) { return std::vector<float>(n, 0.0005f); }
std::vector<float> cat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
using Span = SilenceCompactionMap::Span;

TEST(SilenceCompaction, KeepsShortQuietAndPadsLongQuiet) {
    const auto all = speech(50000);
    auto map = SilenceCompactor::compact(all, false);
    EXPECT_EQ(map, (SilenceCompactionMap{50000, {{0, 50000, 0}}}));
    EXPECT_EQ(map.apply(all), all);

    // Quiet shorter than 96,000 frames between speech is kept whole; longer
    // quiet keeps 24,000 frames at each side.
    const int64_t a = 12288 * 4;  // speech ends on a block boundary
    EXPECT_EQ(SilenceCompactor::compact(cat({speech(a), quiet(95680), speech(20000)}), false).spans,
              (std::vector<Span>{{0, a + 95680 + 20000, 0}}));
    const int64_t q = 12288 * 16;  // quiet ends on a block boundary too
    const auto padded = SilenceCompactor::compact(cat({speech(a), quiet(q), speech(20000)}), false);
    EXPECT_EQ(padded.spans, (std::vector<Span>{{0, a + 24000, 0}, {a + q - 24000, a + q + 20000, a + 24000}}));

    // Twelve seconds of quiet first: only its last 1.5 s are kept.
    EXPECT_EQ(SilenceCompactor::compact(cat({quiet(192000), speech(16000)}), false).spans,
              (std::vector<Span>{{168000, 208000, 0}}));

    // Quiet at the end: leading padding, and the trailing one only on request.
    const auto tail = cat({speech(a), quiet(q)});
    EXPECT_EQ(SilenceCompactor::compact(tail, false).spans, (std::vector<Span>{{0, a + 24000, 0}}));
    EXPECT_EQ(SilenceCompactor::compact(tail, true).spans,
              (std::vector<Span>{{0, a + 24000, 0}, {a + q - 24000, a + q, a + 24000}}));

    // The six seconds are counted exactly: 95,999 quiet frames are kept,
    // 96,000 are compacted away (no padding before the first frame).
    EXPECT_EQ(SilenceCompactor::compact(quiet(95999), false).spans, (std::vector<Span>{{0, 95999, 0}}));
    EXPECT_TRUE(SilenceCompactor::compact(quiet(96000), false).spans.empty());

    // All quiet.
    const auto silent = quiet(120000);
    const auto none = SilenceCompactor::compact(silent, false);
    EXPECT_TRUE(none.spans.empty());
    EXPECT_TRUE(none.apply(silent).empty());
    EXPECT_EQ(SilenceCompactor::compact(silent, true).spans, (std::vector<Span>{{96000, 120000, 0}}));
    EXPECT_EQ(SilenceCompactor::compact({}, false), (SilenceCompactionMap{0, {}}));
}

TEST(SilenceCompaction, QuietNeedsBothPeakAndRMS) {
    auto loud = quiet(200000);
    for (size_t i = 0; i < loud.size(); i += 160) loud[i] = 0.004f;  // one peak in every block
    EXPECT_EQ(SilenceCompactor::compact(loud, false).spans, (std::vector<Span>{{0, 200000, 0}}));
}

TEST(SilenceCompaction, StreamingMatchesWholeAndHoldsLittle) {
    const auto audio = cat({speech(30001), quiet(500000), speech(7777), quiet(100000), speech(333)});
    const auto whole = SilenceCompactor::compact(audio, true);
    SilenceCompactor streaming(true);
    std::vector<float> kept;
    size_t held = 0;
    for (size_t i = 0; i < audio.size();) {
        const size_t n = std::min<size_t>(1 + (i * 7919) % 5000, audio.size() - i);
        const auto out = streaming.append(std::span<const float>(audio).subspan(i, n));
        kept.insert(kept.end(), out.begin(), out.end());
        held = std::max(held, streaming.heldQuietSamples());
        i += n;
    }
    const auto out = streaming.finish(true);
    kept.insert(kept.end(), out.begin(), out.end());
    EXPECT_EQ(streaming.spans(), whole.spans);
    EXPECT_EQ(kept, whole.apply(audio));
    EXPECT_LE(held, size_t(24000 + 95999 + 320));
}

TEST(SilenceCompaction, RefusesInvalidAudioAndUseAfterFinish) {
    SilenceCompactor c(true);
    EXPECT_TRUE(c.append({}).empty());
    auto bad = speech(1000);
    bad[500] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(c.append(bad), SilenceCompactionError);
    EXPECT_EQ(c.sourceFrameCount(), 0);
    bad[500] = std::numeric_limits<float>::infinity();
    try {
        c.append(bad);
        ADD_FAILURE();
    } catch (const SilenceCompactionError& e) {
        EXPECT_EQ(e.message(), "The recorded audio contains invalid samples.");
    }
    c.append(speech(10));
    c.finish(false);
    EXPECT_THROW(c.append(speech(1)), SilenceCompactionError);
    EXPECT_THROW(c.finish(false), SilenceCompactionError);
}

TEST(SilenceCompactionMap, ValidateApplySlice) {
    const std::vector<std::pair<SilenceCompactionMap, bool>> cases = {
        {{10, {{0, 3, 0}, {3, 5, 3}}}, true},   // adjacent
        {{10, {{0, 3, 0}, {2, 5, 3}}}, false},  // overlapping
        {{10, {{4, 4, 0}}}, false},             // empty
        {{10, {{4, 11, 0}}}, false},            // past the end
        {{10, {{0, 3, 0}, {5, 6, 2}}}, false},  // wrong compact start
        {{-1, {}}, false},
    };
    for (const auto& [map, valid] : cases) {
        if (valid) EXPECT_NO_THROW(map.validate(map.sourceFrameCount));
        else EXPECT_THROW(map.validate(map.sourceFrameCount), SilenceCompactionError);
    }
    const SilenceCompactionMap map{10, {{1, 3, 0}, {6, 9, 2}}};
    const std::vector<float> samples = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(map.apply(samples), (std::vector<float>{1, 2, 6, 7, 8}));
    EXPECT_THROW(map.apply(std::vector<float>(9)), SilenceCompactionError);
    EXPECT_EQ(map.slice(2, 8), (SilenceCompactionMap{6, {{0, 1, 0}, {4, 6, 1}}}));
    EXPECT_EQ(map.slice(3, 6), (SilenceCompactionMap{3, {}}));
    EXPECT_THROW(map.slice(0, 11), SilenceCompactionError);
    EXPECT_EQ((SilenceCompactionMap{3, {}}).apply(std::vector<float>(3, 1.f)), std::vector<float>{});
}

}  // namespace
}  // namespace velnor
