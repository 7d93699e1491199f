#pragma once

// The one factor by which every real-time limit of the tests scales (a
// bounded wait, a socket timeout, the worker services' request timeouts in a
// test run). Tests run on shared, loaded machines: VELNOR_TEST_TIME_FACTOR
// (a number from 1 to 100) sets it; the default, 4, holds the whole suite
// under `ctest -j16` on an eight-core machine running `stress-ng --cpu 8`
// (where a worker child that loads libtorch needs more than the services'
// 10 s to answer its first call). The test main exports the factor in use,
// so the services and children the tests start read the same one.

#include <chrono>
#include <cstdlib>

namespace velnor::test {

inline double timeFactor() {
    static const double factor = [] {
        const char* text = std::getenv("VELNOR_TEST_TIME_FACTOR");
        constexpr double kDefault = 4;
        if (!text) return kDefault;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return end != text && *end == '\0' && value >= 1 && value <= 100 ? value : kDefault;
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
