#pragma once

// Private state of the library area; included only by store/library/ (and
// by tests of the area).

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/presentation/session_list.h"
#include "platform/async/shared_task.h"
#include "platform/foundation/uuid.h"
#include "store/services/analytics.h"
#include "store/store_task.h"
#include "store/store_types.h"

namespace velnor {

struct LibraryState {
    // The id of the newest reload in flight.
    std::optional<UUID> replicaReloadAttemptID;
    // Called after each resumption of a reload (a finished await), with the
    // count so far; tests cancel a reload there.
    std::function<void(int resumption)> reloadResumedForTesting;
    int reloadResumptions = 0;
    std::vector<VelnorNotificationChip> pendingNotificationChips;
    std::optional<StoreTask<>> notificationChipDismissalTask;
    std::optional<StoreTask<>> runningFormulationNoticeDismissalTask;
    std::optional<StoreTask<>> dataRetentionCleanupTask;
    std::set<UUID> autoDeleteCandidateDraftSessionIDs;
    std::shared_ptr<CrashRecoveryService> crashRecoveryService;  // lazy
    // The sidebar's search index; dropped by every commit and reload.
    std::optional<std::vector<SessionListItem>> searchIndex;
    // The boot recovery pass in flight; a second call joins it.
    std::optional<platform::async::SharedTask<void>> bootRecoveryPass;
};

}  // namespace velnor
