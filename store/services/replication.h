#pragma once

// What the store uses of replication: the save integration that captures
// every commit into the replication journal, and the settings coordinator.

#include <functional>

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
};

class ReplicaAppSettingsCoordinator {
public:
    virtual ~ReplicaAppSettingsCoordinator() = default;
};

}  // namespace velnor
