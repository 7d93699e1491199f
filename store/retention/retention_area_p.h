#pragma once

// Private state of the retention area; included only by store/retention/
// (and by tests of the area).

#include <optional>

#include "store/store_task.h"

namespace velnor {

struct RetentionState {
    // The hourly task; a cancelled one keeps its handle until replaced.
    std::optional<StoreTask<>> dataRetentionCleanupTask;
};

}  // namespace velnor
