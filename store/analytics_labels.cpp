#include "store/analytics_labels.h"

#include <cctype>
#include <initializer_list>

namespace velnor {

namespace {

std::string lowercased(const std::string& text) {
    std::string lower = text;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> phrases) {
    for (const char* phrase : phrases)
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string analyticsDurationBucket(int64_t seconds) {
    if (seconds < 60) return "lt_1m";
    if (seconds < 300) return "1_5m";
    if (seconds < 900) return "5_15m";
    if (seconds < 1800) return "15_30m";
    if (seconds < 3600) return "30_60m";
    if (seconds < 5400) return "60_90m";
    return "90m_plus";
}

std::string classifyGenerationFailureReason(const std::string& message) {
    const std::string m = lowercased(message);
    if (containsAny(m, {"unusually large", "too large"})) return "input_too_large";
    if (containsAny(m, {"not enough context", "transcript context"})) return "insufficient_context";
    if (containsAny(m, {"fair use"})) return "fair_use";
    if (containsAny(m, {"network", "internet", "offline"})) return "network";
    if (containsAny(m, {"audio"})) return "audio_unavailable";
    return "other";
}

std::optional<std::string> classifyRecordingFailureReason(const std::string& message) {
    const std::string m = lowercased(message);
    if (containsAny(m, {"could not detect usable speech"})) return "no_usable_speech";
    if (containsAny(m, {"could not be found", "audio file is missing", "audio was not readable"})) return "missing_file";
    if (containsAny(m, {"did not contain any recorded frames", "zero frames", "no samples were decoded"}))
        return "zero_frames";
    if (containsAny(m, {"not fully committed", "audio is invalid", "invalid audio", "audio format could not be created",
                        "audio converter is unavailable", "audio canonicalization failed"}))
        return "invalid_samples";
    if (containsAny(m, {"system audio error", "system audio stream"})) return "system_audio_stream_failure";
    if (containsAny(m, {"failed to write", "write failure", "dropped audio buffer", "writer backlog"}))
        return "write_failure";
    if (containsAny(m, {"audio device disconnect", "recording is interrupted", "capture interruption"}))
        return "device_interruption";
    return std::nullopt;
}

}  // namespace velnor
