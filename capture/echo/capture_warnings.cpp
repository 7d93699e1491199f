#include "capture/echo/capture_warnings.h"

#include <algorithm>
#include <set>

#include "capture/echo/recovery_aec.h"
#include "capture/recording/recording_segments.h"
#include "model/records.h"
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

std::string formatWarningOffset(double seconds) {
    long long whole = 0;
    // Beyond a day of seconds the figure is noise; clamping keeps the
    // conversion defined for values a signed 64-bit integer cannot hold.
    if (std::isfinite(seconds) && seconds > 0) whole = (long long)std::round(std::min(seconds, 1.0e15));
    char text[48];
    if (whole < 3600)
        std::snprintf(text, sizeof(text), "%lld:%02lld", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

std::string microphoneRouteWarningLine(const RecordingMicrophoneRouteWarning& warning) {
    using Kind = RecordingMicrophoneRouteWarning::Kind;
    const std::string from = warning.fromMicrophoneName ? " from " + *warning.fromMicrophoneName : std::string();
    const std::string to = warning.toMicrophoneName ? " to " + *warning.toMicrophoneName : " to another microphone";
    const std::string time =
        warning.sessionOffsetSeconds ? " at approximately " + formatWarningOffset(*warning.sessionOffsetSeconds) : "";
    const std::string gap = "There may be a brief therapist-side and system-audio gap around this point.]";
    switch (warning.kind) {
        case Kind::automaticPromotion:
            return "[Velnor recording warning: Microphone input automatically switched" + from + to + time +
                   " after a Bluetooth microphone became available. " + gap;
        case Kind::fallback:
            return "[Velnor recording warning: Microphone input automatically switched" + from + to + time +
                   " because the active microphone route became unavailable or unstable. " + gap;
        case Kind::recovery:
            return "[Velnor recording warning: Microphone input automatically recovered" + to + time + ". " + gap;
        case Kind::userSelected:
            return "[Velnor recording warning: Microphone input was changed by the user" + from + to + time + ". " + gap;
        case Kind::failedSwitchRollback:
            return "[Velnor recording warning: A microphone change" + from + to + time +
                   " did not complete, and Velnor restored the previous microphone. " + gap;
    }
    return {};
}

std::vector<std::string> recordingWarningLines(const std::vector<RecordingSegmentMetadata>& segments) {
    struct Entry {
        std::optional<double> offset;
        std::string text;
    };
    std::set<std::string> taken;
    std::vector<Entry> entries;
    auto add = [&](std::optional<double> offset, std::string text) {
        if (!taken.insert(text).second) return;
        entries.push_back({offset, std::move(text)});
    };
    for (const auto& s : segments)
        if (s.captureRecoveryGaps)
            for (const auto& gap : *s.captureRecoveryGaps) add(gap.sessionOffsetSeconds, transcriptSentence(gap));
    for (const auto& s : segments)
        if (s.microphoneInterruptionWarnings)
            for (const auto& w : *s.microphoneInterruptionWarnings) {
                if (!w.lastAudioOffsetSeconds)
                    add(std::nullopt,
                        "[Velnor recording warning: Microphone audio stopped during the session. Therapist-side audio "
                        "after that point may be missing. Velnor transcribed the available retained microphone audio "
                        "and any captured system audio.]");
                else
                    add(w.lastAudioOffsetSeconds,
                        "[Velnor recording warning: Microphone audio stopped at approximately " +
                            formatWarningOffset(*w.lastAudioOffsetSeconds) +
                            ". Therapist-side audio after this point may be missing. Velnor transcribed the available "
                            "retained microphone audio and any captured system audio.]");
            }
    for (const auto& s : segments)
        if (s.microphoneRouteWarnings)
            for (const auto& w : *s.microphoneRouteWarnings) add(w.sessionOffsetSeconds, microphoneRouteWarningLine(w));
    if (auto echo = RecordingRecoveryAEC::echoReductionWarningLine(segments)) entries.push_back({std::nullopt, *echo});
    const bool storage = std::any_of(segments.begin(), segments.end(),
                                     [](const auto& s) { return s.stoppedForStorage == true || s.storageStop; });
    if (storage) entries.push_back({std::nullopt, std::string(kStorageStopTranscriptLine)});

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.offset && b.offset) return *a.offset < *b.offset;
        return a.offset.has_value() && !b.offset.has_value();
    });
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(std::move(e.text));
    return out;
}

bool updateCaptureGap(const UUID& gapID, SessionAudioAssetRecord& asset,
                      const std::function<void(RecordingCaptureGap&)>& mutation) {
    auto segments = audio_asset::decodedRecordingSegments(asset, std::nullopt);
    for (auto& s : segments) {
        if (!s.captureRecoveryGaps) continue;
        for (auto& gap : *s.captureRecoveryGaps)
            if (gap.id == gapID) {
                mutation(gap);
                audio_asset::storeRecordingSegments(segments, asset);
                return true;
            }
    }
    return false;
}

bool setCaptureGapOutcome(const UUID& gapID, SessionAudioAssetRecord& asset, RecordingCaptureGap::Outcome outcome) {
    return updateCaptureGap(gapID, asset, [&](RecordingCaptureGap& gap) { gap.outcome = outcome; });
}

bool closeCaptureGap(const UUID& gapID, SessionAudioAssetRecord& asset, bool cancelled, bool reconnect) {
    using O = RecordingCaptureGap::Outcome;
    return setCaptureGapOutcome(gapID, asset, cancelled ? O::cancelled : reconnect ? O::reconnecting : O::failed);
}

bool failCaptureGap(const UUID& gapID, SessionAudioAssetRecord& asset, bool cancelled) {
    using O = RecordingCaptureGap::Outcome;
    return setCaptureGapOutcome(gapID, asset, cancelled ? O::cancelled : O::failed);
}

}  // namespace velnor::capture
