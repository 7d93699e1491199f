#pragma once

// Whether a resource report of a model-worker child is plausible enough for
// the session resource telemetry to keep.

#include "speech/records/model_worker.h"

namespace velnor {

// now: the current reading of the raw monotonic clock, in seconds.
bool isPlausibleResourceReport(const VelnorModelWorkerResourceReport& report, double now) noexcept;

}  // namespace velnor
