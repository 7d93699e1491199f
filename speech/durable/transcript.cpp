#include "speech/durable/transcript.h"

#include <algorithm>
#include <cmath>

#include "model/documents/text.h"
#include "platform/coding/json_writer.h"
#include "platform/crypto/sha256.h"

namespace velnor {

namespace {

constexpr char32_t kWordStartMark = 0x2581;  // LOWER ONE EIGHTH BLOCK
constexpr double kTimeOrderTolerance = 1e-6;
constexpr size_t kMaximumReplacementBytes = 512;
constexpr int64_t kMaximumReplacedWords = 4;
constexpr double kMaximumWordGapSeconds = 0.85;

// The code point starting at s[i] and its byte length; an invalid byte reads
// as itself (one byte), never as a marker or white space.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
    if (n == 1) return {b, 1};
    char32_t c = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, n};
}

// The start of the code point that ends at s[end - 1].
size_t lastCodePointStart(std::string_view s, size_t end) {
    size_t i = end - 1;
    size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    const auto [c, n] = decodeAt(s, i);
    return i + n == end ? i : end - 1;
}

bool isFragmentPadding(char32_t c) { return c == kWordStartMark || text::isWhitespace(c); }

std::string_view trimmedFragment(std::string_view s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end) {
        const auto [c, n] = decodeAt(s, begin);
        if (!isFragmentPadding(c)) break;
        begin += n;
    }
    while (end > begin) {
        const size_t start = lastCodePointStart(s, end);
        if (!isFragmentPadding(decodeAt(s, start).first)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool startsNewWord(std::string_view s) {
    if (s.empty()) return false;
    const char32_t c = decodeAt(s, 0).first;
    return c == kWordStartMark || text::isWhitespaceOrNewline(c);
}

}  // namespace

std::string rawValue(VocabularyRangeOutcome outcome) {
    switch (outcome) {
        case VocabularyRangeOutcome::corrected: return "corrected";
        case VocabularyRangeOutcome::noChange: return "noChange";
        case VocabularyRangeOutcome::disabled: return "disabled";
        case VocabularyRangeOutcome::skippedForHeadroom: return "skippedForHeadroom";
        case VocabularyRangeOutcome::failed: return "failed";
        case VocabularyRangeOutcome::recoveredOriginal: return "recoveredOriginal";
    }
    return {};
}

std::optional<VocabularyRangeOutcome> vocabularyRangeOutcome(const std::string& raw) {
    for (auto o : {VocabularyRangeOutcome::corrected, VocabularyRangeOutcome::noChange, VocabularyRangeOutcome::disabled,
                   VocabularyRangeOutcome::skippedForHeadroom, VocabularyRangeOutcome::failed,
                   VocabularyRangeOutcome::recoveredOriginal})
        if (rawValue(o) == raw) return o;
    return std::nullopt;
}

bool transcriptTokenPrecedes(const TranscriptToken& a, const TranscriptToken& b) {
    if (std::fabs(a.startTimeSeconds - b.startTimeSeconds) >= kTimeOrderTolerance)
        return a.startTimeSeconds < b.startTimeSeconds;
    return a.endTimeSeconds < b.endTimeSeconds;
}

void sortInTranscriptTimeOrder(std::vector<TranscriptToken>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(), transcriptTokenPrecedes);
}

std::vector<TranscriptWordBuilder::LocatedWord> TranscriptWordBuilder::locatedWords(
    const std::vector<TranscriptToken>& input) {
    std::vector<TranscriptToken> tokens = input;
    sortInTranscriptTimeOrder(tokens);

    struct Current {
        std::string text;
        std::optional<double> start;
        std::vector<TranscriptTokenOrigin> origins;
        double weightSum = 0;
        double weightedConfidence = 0;
        double latestEnd = 0;
    } current;
    std::vector<LocatedWord> out;

    const auto close = [&] {
        const std::string_view trimmedText = text::trimmed(current.text);
        if (!trimmedText.empty() && current.start) {
            const double start = *current.start;
            LocatedWord located;
            located.word.text = std::string(trimmedText);
            located.word.startTimeSeconds = std::max(start, 0.0);
            located.word.endTimeSeconds = std::max(current.latestEnd, start);
            located.word.confidence =
                current.weightSum == 0 ? 0 : current.weightedConfidence / current.weightSum;
            located.origins = std::move(current.origins);
            out.push_back(std::move(located));
        }
        current = Current{};
    };

    for (const auto& token : tokens) {
        if (token.text.empty() || token.text == "<blank>" || token.text == "<pad>") continue;
        if (startsNewWord(token.text) && !current.text.empty()) close();
        const std::string_view fragment = trimmedFragment(token.text);
        if (fragment.empty()) continue;
        if (!current.start) current.start = token.startTimeSeconds;
        if (token.sourceOrigin) current.origins.push_back(*token.sourceOrigin);
        current.text += fragment;
        const double weight = std::max(token.durationSeconds, 0.001);
        current.weightSum += weight;
        current.weightedConfidence += token.confidence * weight;
        current.latestEnd = std::max(current.latestEnd, token.endTimeSeconds);
    }
    close();
    return out;
}

std::vector<TranscriptWord> TranscriptWordBuilder::words(const std::vector<TranscriptToken>& tokens) {
    auto located = locatedWords(tokens);
    std::vector<TranscriptWord> out;
    out.reserve(located.size());
    for (auto& w : located) out.push_back(std::move(w.word));
    return out;
}

std::string transcriptSourceTextDigest(const std::vector<TranscriptWord>& words) {
    std::string bytes = "[";
    try {
        for (size_t i = 0; i < words.size(); ++i) {
            if (i > 0) bytes += ',';
            // The writer's string form: '/' escaped, control characters as
            // short escapes or \u00xx in lower case, other text raw.
            bytes += platform::coding::json::write(platform::coding::json::Value(words[i].text));
        }
    } catch (const std::exception&) {
        return platform::crypto::sha256Hex(std::string_view());
    }
    bytes += ']';
    return platform::crypto::sha256Hex(std::string_view(bytes));
}

std::optional<TranscriptWord> collapsedWord(const TranscriptWordReplacement& replacement,
                                            const std::vector<TranscriptWord>& run) {
    const auto count = static_cast<int64_t>(run.size());
    if (count < 1 || count > kMaximumReplacedWords || replacement.sourceWordCount != count) return std::nullopt;
    if (replacement.replacement.empty() || replacement.replacement.size() > kMaximumReplacementBytes)
        return std::nullopt;
    for (size_t i = 1; i < run.size(); ++i) {
        const auto& previous = run[i - 1];
        const auto& word = run[i];
        if (word.startTimeSeconds < previous.startTimeSeconds ||
            word.startTimeSeconds > previous.endTimeSeconds + kMaximumWordGapSeconds)
            return std::nullopt;
    }
    if (transcriptSourceTextDigest(run) != replacement.sourceTextDigest) return std::nullopt;
    TranscriptWord word;
    word.text = replacement.replacement;
    word.startTimeSeconds = run.front().startTimeSeconds;
    word.endTimeSeconds = run.back().endTimeSeconds;
    word.confidence = run.front().confidence;
    for (const auto& w : run) word.confidence = std::min(word.confidence, w.confidence);
    return word;
}

}  // namespace velnor
