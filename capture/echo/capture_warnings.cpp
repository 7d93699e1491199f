#include "capture/echo/capture_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velnor::capture {

namespace {

constexpr std::string_view kSentenceStart = "Audio was interrupted around ";
constexpr std::string_view kSentenceEnd = ". Some audio may be missing here.";
constexpr std::string_view kOlderGapPrefix = "[Velnor recording warning: Audio was interrupted at approximately ";

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a CRLF break is one newline
        out.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string transcriptSentence(const RecordingCaptureGap& gap) {
    double offset = gap.sessionOffsetSeconds;
    long long seconds = 0;
    if (std::isfinite(offset)) seconds = (long long)std::trunc(std::clamp(offset, 0.0, 2147483647.0));
    char time[32];
    std::snprintf(time, sizeof(time), "%lld:%02lld", seconds / 60, seconds % 60);
    return std::string(kSentenceStart) + time + std::string(kSentenceEnd);
}

std::string migratedRecordingWarningLine(std::string_view line) {
    if (!startsWith(line, kOlderGapPrefix)) return std::string(line);
    std::string_view rest = line.substr(kOlderGapPrefix.size());
    std::string_view first;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t dot = rest.find('.', start);
        std::string_view fragment = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!fragment.empty()) {
            first = fragment;
            break;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (first.empty() || first.find(':') == std::string_view::npos) return std::string(line);
    return std::string(kSentenceStart) + std::string(first) + std::string(kSentenceEnd);
}

std::optional<SessionCaptureWarning> captureWarning(const std::vector<RecordingSegmentMetadata>& segments,
                                                    const std::optional<std::string>& transcriptText) {
    std::optional<std::string> transcript;
    std::vector<std::string> transcriptLines;
    if (transcriptText) {
        transcriptLines = lines(*transcriptText);
        std::string joined;
        for (size_t i = 0; i < transcriptLines.size(); ++i) joined += (i ? "\n" : "") + transcriptLines[i];
        transcript = joined;
    }
    bool gap = false;
    for (const auto& s : segments)
        if (s.captureRecoveryGaps && !s.captureRecoveryGaps->empty()) gap = true;
    if (!gap && transcript)
        for (const auto& line : transcriptLines)
            if ((startsWith(line, kSentenceStart) && endsWith(line, kSentenceEnd)) || startsWith(line, kOlderGapPrefix))
                gap = true;
    bool storage = false;
    for (const auto& s : segments)
        if (s.stoppedForStorage == true || s.storageStop) storage = true;
    if (!storage && transcript && transcript->find(kStorageStopTranscriptLine) != std::string::npos) storage = true;

    if (gap) {
        const bool written = transcript && !transcript->empty();
        return SessionCaptureWarning{
            "Possible gap in the recording",
            written ? "Some audio may be missing around the interruption. Check the timestamp in the Transcript tab "
                      "before using the Note."
                    : "Some audio may be missing around the interruption. Velnor will add the time of the "
                      "interruption to the transcript."};
    }
    if (storage)
        return SessionCaptureWarning{"Recording ended early",
                                     "Recording ended because storage was low. This transcript contains only the "
                                     "audio saved before recording stopped."};
    return std::nullopt;
}

}  // namespace velnor::capture
