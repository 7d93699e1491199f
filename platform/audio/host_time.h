#pragma once

// The audio host clock: unsigned 64-bit ticks of the monotonic clock, one
// tick a nanosecond on Linux. Differences are taken unsigned.
//
// Components that read the host clock take a foundation::Clock so tests run
// on virtual time: its monotonic reading in nanoseconds is the host time
// (the system clock's monotonic reading is this same clock).

#include <time.h>

#include <cstdint>

namespace platform::foundation {
class Clock;
}

namespace platform::audio {

inline uint64_t currentHostTime() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}
// The host time on clock; the real host clock when clock is null.
uint64_t currentHostTime(const foundation::Clock* clock) noexcept;
inline uint64_t hostTimeToNanos(uint64_t ticks) noexcept { return ticks; }
inline uint64_t nanosToHostTime(uint64_t nanos) noexcept { return nanos; }
inline double hostTicksToSeconds(uint64_t ticks) noexcept { return double(hostTimeToNanos(ticks)) / 1e9; }

}  // namespace platform::audio
