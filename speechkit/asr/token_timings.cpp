#include "speechkit/asr/token_timings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "speechkit/asr/token_alignment.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/asr_constants.h"

namespace sondrel {

namespace {

constexpr std::string_view kBoundary = ASRConstants::sentencePieceWordBoundary;

std::string replaceBoundaries(std::string_view text, std::string_view with) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos; (pos = text.find(kBoundary)) != std::string_view::npos;) {
        out.append(text.substr(0, pos));
        out.append(with);
        text.remove_prefix(pos + kBoundary.size());
    }
    out.append(text);
    return out;
}

// Unicode white space without line breaks: tab and the space separators.
bool isHorizontalWhitespace(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence at `at` and its length; an invalid
// byte reads as itself (never white space) with length 1.
char32_t codePointAt(std::string_view s, size_t at, size_t& length) {
    const auto lead = static_cast<unsigned char>(s[at]);
    const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    length = 1;
    if (n <= 1 || at + n > s.size()) return lead;
    char32_t c = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[at + k]);
        if ((b & 0xC0) != 0x80) return lead;
        c = (c << 6) | (b & 0x3F);
    }
    length = n;
    return c;
}

std::string trimHorizontalWhitespace(std::string_view s) {
    size_t begin = 0;
    for (size_t length = 0; begin < s.size() && isHorizontalWhitespace(codePointAt(s, begin, length));)
        begin += length;
    size_t end = begin;
    for (size_t i = begin, length = 0; i < s.size(); i += length)
        if (!isHorizontalWhitespace(codePointAt(s, i, length))) end = i + length;
    return std::string(s.substr(begin, end - begin));
}

int emissionDelayFrames() {
    const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!raw) return 1;
    std::string_view text(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return 1;
    return value;
}

}  // namespace

std::vector<TokenTiming> makeTokenTimings(const Vocabulary& vocabulary, const std::vector<int>& tokenIds,
                                          const std::vector<int>& timestamps, const std::vector<float>& confidences,
                                          const std::vector<int>& durations) {
    std::vector<TokenTiming> timings;
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size())
        return timings;
    const bool haveDurations = !durations.empty();
    struct Entry {
        int id;
        int frame;
        float confidence;
        int duration;
    };
    const size_t n = haveDurations ? std::min(tokenIds.size(), durations.size()) : tokenIds.size();
    std::vector<Entry> entries;
    entries.reserve(n);
    for (size_t i = 0; i < n; ++i)
        entries.push_back(Entry{tokenIds[i], timestamps[i], confidences[i], haveDurations ? durations[i] : 0});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

    const int delay = emissionDelayFrames();
    constexpr double frame = ASRConstants::secondsPerEncoderFrame;
    auto frameStart = [&](int f) { return std::max(static_cast<double>(f) - delay, 0.0) * frame; };

    timings.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const double start = frameStart(e.frame);
        double end;
        TokenTimingEndSource source;
        if (haveDurations && e.duration > 0) {
            end = start + std::max(e.duration * frame, frame);
            source = TokenTimingEndSource::predictedDuration;
        } else if (i + 1 < entries.size()) {
            end = std::max(frameStart(entries[i + 1].frame), start + frame);
            source = TokenTimingEndSource::nextTokenStart;
        } else {
            end = start + frame;
            source = TokenTimingEndSource::singleFrame;
        }
        end = std::max(end, start + 0.001);

        const auto piece = vocabulary.find(e.id);
        std::string text = piece != vocabulary.end() ? replaceBoundaries(piece->second, " ")
                                                     : "token_" + std::to_string(e.id);
        TokenTiming timing(std::move(text), e.id, start, end, e.confidence);
        if (haveDurations) timing.rawDurationFrames = e.duration;
        timing.endTimeSource = source;
        timings.push_back(std::move(timing));
    }
    return timings;
}

float calculateConfidence(const AppLogger& logger, size_t tokenCount, bool textIsEmpty,
                          const std::vector<float>& tokenConfidences) {
    if (textIsEmpty) return 0.1f;
    if (tokenConfidences.empty() || tokenConfidences.size() != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

std::pair<std::vector<int>, int> removeBoundaryDuplicates(const AppLogger& logger, const ASRConfig& config,
                                                          const std::vector<int>& previous,
                                                          const std::vector<int>& current, int maxOverlap) {
    std::vector<int> remaining = current;
    int punctuationRemoved = 0;
    if (!previous.empty() && !remaining.empty() && previous.back() == remaining.front() &&
        ASRConstants::isPunctuationToken(remaining.front())) {
        remaining.erase(remaining.begin());
        punctuationRemoved = 1;
    }
    const std::vector<int64_t> left(previous.begin(), previous.end());
    const std::vector<int64_t> right(remaining.begin(), remaining.end());

    if (const auto overlap = findSuffixPrefixOverlap(left, right, maxOverlap)) {
        const auto length = static_cast<int>(overlap->length);
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(length));
        return {std::vector<int>(remaining.begin() + length, remaining.end()), length + punctuationRemoved};
    }

    const int boundarySearch = config.tdtConfig.boundarySearchFrames;
    const int64_t maxLength = std::min<int64_t>(static_cast<int64_t>(previous.size()), 15);
    if (const auto run = findBoundedDuplicateSequence(left, right, maxLength, boundarySearch)) {
        const auto length = static_cast<int>(run->length);
        const auto start = static_cast<int>(run->rightStart);
        logger.debug("Found duplicate sequence length=" + std::to_string(length) +
                     " at currStart=" + std::to_string(start) + " (boundarySearch=" +
                     std::to_string(boundarySearch) + ")");
        return {std::vector<int>(remaining.begin() + start + length, remaining.end()),
                start + length + punctuationRemoved};
    }
    return {std::move(remaining), punctuationRemoved};
}

std::string convertTokensToText(const Vocabulary& vocabulary, const std::vector<int>& tokenIds) {
    if (tokenIds.empty()) return {};
    std::string joined;
    for (int id : tokenIds) {
        const auto it = vocabulary.find(id);
        if (it == vocabulary.end() || it->second.empty()) continue;
        joined += it->second;
    }
    // White space of any script, but not line breaks.
    return trimHorizontalWhitespace(replaceBoundaries(joined, " "));
}

}  // namespace sondrel
