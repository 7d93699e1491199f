#include "speech/transcription_client/token_timings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>

#include "speech/transcription_client/utf8_trim.h"

namespace velnor {

namespace {

using CompactionError = SilenceCompactionError;
using CompactionKind = SilenceCompactionError::Kind;
using Span = SilenceCompactionMap::Span;
using Token = ParakeetWorkerTokenTiming;

constexpr double kFramesPerSecond = 16000;
constexpr double kOverrunEndSeconds = 0.08;
constexpr double kSpanTolerance = 1e-7;
constexpr std::string_view kWordMarker = "\u2581";

bool isFiller(const std::string& text) { return text.empty() || text == "<blank>" || text == "<pad>"; }

std::optional<UChar32> firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return c < 0 ? std::nullopt : std::optional<UChar32>(c);
}

bool isAlphanumeric(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK))) return true;
    }
    return false;
}

// Opens a word in the remapping: the marker or any white space, line breaks included.
bool opensWordInRemapping(const std::string& text) {
    if (text.starts_with(kWordMarker)) return true;
    const auto c = firstScalar(text);
    return c && u_isUWhiteSpace(*c);
}

bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string trimSpacesAndTabs(const std::string& text) { return trimScalars(text, isSpaceOrTab); }

// The geometry of one map, in compacted frames.
class CompactionGeometry {
public:
    explicit CompactionGeometry(const std::vector<Span>& spans) : spans_(spans) {
        length_ = static_cast<double>(compactEnd(spans_.size() - 1));
    }

    uint64_t compactEnd(size_t span) const {
        return spans_[span].end - spans_[span].start + spans_[span].compactStart;
    }
    double frame(double seconds) const { return std::clamp(seconds * kFramesPerSecond, 0.0, length_); }
    size_t startSpan(double seconds) const {
        const double f = frame(seconds);
        for (size_t i = 0; i < spans_.size(); ++i)
            if (static_cast<double>(compactEnd(i)) > f) return i;
        return spans_.size() - 1;
    }
    size_t endSpan(double seconds) const {
        const double f = frame(seconds);
        for (size_t i = 0; i < spans_.size(); ++i)
            if (static_cast<double>(compactEnd(i)) >= f) return i;
        return spans_.size() - 1;
    }
    double source(double seconds, size_t span) const {
        return (frame(seconds) + static_cast<double>(spans_[span].start) - static_cast<double>(spans_[span].compactStart)) /
               kFramesPerSecond;
    }
    // The start span, with the end span when the token has a duration.
    std::set<size_t> spanSet(const Token& token) const {
        if (!std::isfinite(token.startTimeSeconds)) throw CompactionError(CompactionKind::invalidMap);
        std::set<size_t> set{startSpan(token.startTimeSeconds)};
        if (token.startTimeSeconds < token.endTimeSeconds) {
            if (!std::isfinite(token.endTimeSeconds)) throw CompactionError(CompactionKind::invalidMap);
            set.insert(endSpan(token.endTimeSeconds));
        }
        return set;
    }
    const Span& span(size_t index) const { return spans_[index]; }

private:
    const std::vector<Span>& spans_;
    double length_ = 0;
};

void checkAndCorrectWord(const std::vector<size_t>& word, const std::vector<Token>& input,
                         std::vector<Token>& working, std::vector<Token>& mapped, const CompactionGeometry& geometry) {
    std::vector<size_t> alphanumeric;
    for (size_t index : word)
        if (isAlphanumeric(input[index].text)) alphanumeric.push_back(index);

    if (alphanumeric.empty()) {
        std::set<size_t> touched;
        for (size_t index : word) touched.merge(geometry.spanSet(input[index]));
        if (touched.size() >= 2) throw CompactionError(CompactionKind::unresolvedTokenTiming);
        return;
    }

    std::set<size_t> startSpans;
    std::vector<size_t> overruns;
    for (size_t index : alphanumeric) {
        startSpans.insert(geometry.startSpan(input[index].startTimeSeconds));
        if (geometry.spanSet(input[index]).size() > 1) overruns.push_back(index);
    }
    if (!overruns.empty()) {
        if (startSpans.size() != 1) throw CompactionError(CompactionKind::unresolvedTokenTiming);
        const size_t k = *startSpans.begin();
        for (size_t index : overruns) {
            const Token& token = input[index];
            const bool nextTokenEnd = token.endTimeSource == ParakeetWorkerTokenEndSource::nextTokenStart;
            const bool noRawDuration = !token.rawDurationFrames || *token.rawDurationFrames == 0;
            if (!nextTokenEnd || !noRawDuration) throw CompactionError(CompactionKind::unresolvedTokenTiming);
        }
        for (size_t index : overruns) {
            const double corrected = std::min(static_cast<double>(geometry.compactEnd(k)) / kFramesPerSecond,
                                              input[index].startTimeSeconds + kOverrunEndSeconds);
            if (!std::isfinite(corrected)) throw CompactionError(CompactionKind::invalidMap);
            working[index].endTimeSeconds = corrected;
            working[index].rawDurationFrames.reset();
            working[index].endTimeSource.reset();
            mapped[index].endTimeSeconds = geometry.source(corrected, geometry.endSpan(corrected));
        }
    }

    std::set<size_t> alphanumericSpans;
    for (size_t index : alphanumeric) alphanumericSpans.merge(geometry.spanSet(working[index]));
    if (alphanumericSpans.size() != 1) throw CompactionError(CompactionKind::unresolvedTokenTiming);
    const size_t k2 = *alphanumericSpans.begin();

    // Punctuation outside the letters' stretch sits on the neighbouring letters.
    for (size_t position = 0; position < word.size(); ++position) {
        const size_t index = word[position];
        if (isAlphanumeric(input[index].text)) continue;
        if (geometry.spanSet(input[index]) == std::set<size_t>{k2}) continue;
        std::optional<double> anchor;
        for (size_t before = 0; before < position; ++before)
            if (isAlphanumeric(input[word[before]].text)) anchor = mapped[word[before]].endTimeSeconds;
        if (!anchor) anchor = mapped[alphanumeric.front()].startTimeSeconds;
        mapped[index] = input[index];
        mapped[index].startTimeSeconds = *anchor;
        mapped[index].endTimeSeconds = *anchor;
    }

    double wordStart = mapped[word.front()].startTimeSeconds;
    double wordEnd = mapped[word.front()].endTimeSeconds;
    for (size_t index : word) {
        wordStart = std::min(wordStart, mapped[index].startTimeSeconds);
        wordEnd = std::max(wordEnd, mapped[index].endTimeSeconds);
    }
    const Span& kept = geometry.span(k2);
    if (wordStart < static_cast<double>(kept.start) / kFramesPerSecond - kSpanTolerance ||
        wordEnd > static_cast<double>(kept.end) / kFramesPerSecond + kSpanTolerance)
        throw CompactionError(CompactionKind::unresolvedTokenTiming);
}

}  // namespace

std::vector<Token> remapTokenTimingsToSource(const std::vector<Token>& tokens, int64_t sourceFrameCount,
                                             const std::vector<Span>& spans) {
    SilenceCompactionMap{sourceFrameCount, spans}.validate(sourceFrameCount);
    if (sourceFrameCount != 0 && spans.empty()) {
        if (tokens.empty()) return {};
        throw CompactionError(CompactionKind::unresolvedTokenTiming);
    }
    if (sourceFrameCount != 0 && spans.size() == 1 && spans[0].start == 0 && spans[0].end == sourceFrameCount)
        return tokens;
    if (sourceFrameCount == 0 && spans.empty()) return tokens;
    if (tokens.empty()) return {};

    const CompactionGeometry geometry(spans);
    std::vector<Token> mapped = tokens;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (!std::isfinite(token.startTimeSeconds)) throw CompactionError(CompactionKind::invalidMap);
        const double e = token.endTimeSeconds >= token.startTimeSeconds ? token.endTimeSeconds : token.startTimeSeconds;
        if (!std::isfinite(e)) throw CompactionError(CompactionKind::invalidMap);
        const double start = geometry.source(token.startTimeSeconds, geometry.startSpan(token.startTimeSeconds));
        mapped[i].startTimeSeconds = start;
        mapped[i].endTimeSeconds = std::max(geometry.source(e, geometry.endSpan(e)), start);
    }

    std::vector<std::vector<size_t>> words;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (isFiller(tokens[i].text)) continue;
        if (words.empty() || opensWordInRemapping(tokens[i].text)) words.emplace_back();
        words.back().push_back(i);
    }
    if (words.empty()) return mapped;

    std::vector<Token> working = tokens;
    for (const auto& word : words) checkAndCorrectWord(word, tokens, working, mapped, geometry);
    return mapped;
}

std::vector<ParakeetWordTiming> wordTimingsFromTokenTimings(const std::vector<Token>& tokens) {
    std::vector<ParakeetWordTiming> words;
    std::string text;
    double start = 0;
    double end = 0;
    const auto close = [&] {
        std::string trimmed = trimSpacesAndTabs(text);
        if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
    };
    for (const Token& token : tokens) {
        if (isFiller(token.text)) continue;
        const bool marked = token.text.starts_with(kWordMarker) || token.text.starts_with(' ');
        if (!marked && !text.empty()) {
            text += token.text;
            end = token.endTimeSeconds;
            continue;
        }
        close();
        if (token.text.starts_with(kWordMarker)) text = token.text.substr(kWordMarker.size());
        else if (token.text.starts_with(' ')) text = token.text.substr(1);
        else text = token.text;
        start = token.startTimeSeconds;
        end = token.endTimeSeconds;
    }
    close();
    return words;
}

}  // namespace velnor
