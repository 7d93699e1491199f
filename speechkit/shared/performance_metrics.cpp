#include "speechkit/shared/performance_metrics.h"

#include <cstdio>

namespace sondrel {

namespace {
std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}
}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string s = "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime);
    s += "s\n- Encoder: " + format("%.3f", encoderTime);
    s += "s\n- Decoder: " + format("%.3f", decoderTime);
    s += "s\n- Total: " + format("%.3f", totalProcessingTime);
    s += "s\n- RTFx: " + format("%.1f", static_cast<double>(rtfx));
    s += "x real-time\n- Peak Memory: " + format("%.1f", static_cast<double>(peakMemoryMB));
    s += " MB\n- GPU Utilization: ";
    s += gpuUtilization ? format("%.1f%%", static_cast<double>(*gpuUtilization)) : std::string("N/A");
    return s;
}

}  // namespace sondrel
