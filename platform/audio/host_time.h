#pragma once

// The audio host clock: unsigned 64-bit ticks of the monotonic clock, one
// tick a nanosecond on Linux. Differences are taken unsigned.

#include <time.h>

#include <cstdint>

namespace platform::audio {

inline uint64_t currentHostTime() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}
inline uint64_t hostTimeToNanos(uint64_t ticks) noexcept { return ticks; }
inline uint64_t nanosToHostTime(uint64_t nanos) noexcept { return nanos; }
inline double hostTicksToSeconds(uint64_t ticks) noexcept { return double(hostTimeToNanos(ticks)) / 1e9; }

}  // namespace platform::audio
