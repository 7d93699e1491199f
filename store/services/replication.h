#pragma once

// What the store uses of replication: the save integration that captures
// every commit into the replication journal, and the settings coordinator.

#include <functional>

#include <QCoroTask>

#include "model/error.h"
#include "model/replica_milestone_error.h"
#include "platform/foundation/uuid.h"

namespace platform::persistence {
class ModelContext;
}

namespace velnor {

class ReplicaSaveIntegration {
public:
    virtual ~ReplicaSaveIntegration() = default;
    // Records the context's pending inserts, changes and deletions into the
    // journal kept in the same context, so they commit together. A throw
    // fails the commit.
    virtual void capturePendingSave(platform::persistence::ModelContext& context) = 0;
    // Empties the staged deletions and clears the aggregate-repair flag.
    virtual void clearStagedChanges() = 0;
    // Called after every successful commit, once the staged changes are cleared.
    virtual void didCommit() = 0;
    // Stages a session deletion: automatic ones as such; a manual one also
    // prepares the aggregate repair, and a conservative rebuild when the
    // analytics retraction is not exact.
    virtual void stageSessionDeletion(const platform::foundation::UUID& sessionID, bool automatic,
                                      bool exactRetraction) = 0;
    // Stages a manual client deletion (aggregate repair and conservative rebuild).
    virtual void stageClientDeletion(const platform::foundation::UUID& clientID) = 0;
    // Settles interrupted replica saves recorded as boot-recovery intents and
    // commits; throws while the context holds unsaved changes.
    virtual void recoverBootRecoveryIntents() = 0;
    // Deletes the saved replication requests and their blobs (the journal's).
    virtual QCoro::Task<void> clearSavedRequests() = 0;
};

class ReplicaAppSettingsCoordinator {
public:
    virtual ~ReplicaAppSettingsCoordinator() = default;
    // Whether it changed anything.
    virtual bool reconcilePracticeAnalyticsSettings() = 0;
};

}  // namespace velnor
