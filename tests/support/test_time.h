#pragma once

// The one factor by which every real-time limit of the tests scales (a
// bounded wait, a socket timeout, a child's deadline in a test run). Tests
// run on shared, loaded machines: VELNOR_TEST_TIME_FACTOR (a positive
// number, default 1) lets a slower machine give them more time without any
// test depending on how fast the machine is. The base limits are chosen to
// hold at 1 on an eight-core machine running `stress-ng --cpu 8`.

#include <chrono>
#include <cstdlib>

namespace velnor::test {

inline double timeFactor() {
    static const double factor = [] {
        const char* text = std::getenv("VELNOR_TEST_TIME_FACTOR");
        if (!text) return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return end != text && *end == '\0' && value > 0 && value < 1000 ? value : 1.0;
    }();
    return factor;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> base) {
    return std::chrono::milliseconds(static_cast<long long>(
        std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(base).count() * timeFactor()));
}

inline double scaledSeconds(double base) { return base * timeFactor(); }

}  // namespace velnor::test
