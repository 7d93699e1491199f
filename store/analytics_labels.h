#pragma once

// Reason codes and buckets that analytics events carry instead of messages
// and measurements. Pure functions; message matching ignores letter case.

#include <cstdint>
#include <optional>
#include <string>

namespace velnor {

// "lt_1m", "1_5m", "5_15m", "15_30m", "30_60m", "60_90m", "90m_plus".
std::string analyticsDurationBucket(int64_t seconds);
// The error category of a failure message: "input_too_large",
// "insufficient_context", "fair_use", "network", "audio_unavailable" or "other".
std::string classifyGenerationFailureReason(const std::string& message);
// The audio failure reason of a recording failure message ("no_usable_speech",
// "missing_file", "zero_frames", "invalid_samples",
// "system_audio_stream_failure", "write_failure", "device_interruption");
// none when nothing matches.
std::optional<std::string> classifyRecordingFailureReason(const std::string& message);

}  // namespace velnor
