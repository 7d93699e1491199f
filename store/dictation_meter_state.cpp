#include "store/dictation_meter_state.h"

#include <cmath>

namespace velnor {

namespace {
// Smaller moves are not visible on the meter; publishing them would only redraw.
constexpr double kMeterPublishStep = 0.005;
}  // namespace

void DictationMeterState::update(double level) {
    if (std::isnan(level)) return;
    const double clamped = level <= 0 ? 0 : level > 1 ? 1 : level;
    if (std::abs(clamped - level_) >= kMeterPublishStep) setLevel(clamped);
}

}  // namespace velnor
