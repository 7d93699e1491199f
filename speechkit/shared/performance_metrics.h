#pragma once

// The timing record a transcription can carry.

#include <optional>
#include <string>
#include <tuple>

#include "platform/foundation/fields.h"

namespace sondrel {

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;  // seconds
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;  // audio seconds per wall-clock second
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;  // percent

    // Several lines, no final line feed.
    std::string summary() const;

    static constexpr auto fields() {
        using platform::foundation::field;
        using R = ASRPerformanceMetrics;
        return std::make_tuple(field("preprocessorTime", &R::preprocessorTime), field("encoderTime", &R::encoderTime),
                               field("decoderTime", &R::decoderTime),
                               field("totalProcessingTime", &R::totalProcessingTime), field("rtfx", &R::rtfx),
                               field("peakMemoryMB", &R::peakMemoryMB),
                               field("gpuUtilization", &R::gpuUtilization));
    }
};

}  // namespace sondrel
