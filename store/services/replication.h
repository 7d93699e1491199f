#pragma once

// What the store uses of replication: the save integration that captures
// every commit into the replication journal, and the settings coordinator.

#include <functional>
#include <optional>
#include <set>

#include <QCoroTask>

#include "model/error.h"
#include "model/replica_milestone_error.h"
#include "platform/foundation/date.h"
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

// What data retention asks of replication in a replicated library: the
// fixed clinical retention of replicated client content, the clients it
// still protects, the journal's analytics retention version with the
// analytics rebuild, and the automatic client deletions. Wired by the
// runtime with replication; without it a replicated library's sweeps defer.
class ReplicaRetentionRules {
public:
    virtual ~ReplicaRetentionRules() = default;
    // Whether anything changed; no commit.
    virtual bool applyFixedClinicalRetention(platform::persistence::ModelContext& context, int periodDays,
                                             platform::foundation::Date now) = 0;
    virtual std::set<platform::foundation::UUID> fixedClinicalRetentionProtectedClientIDs(
        platform::persistence::ModelContext& context, platform::foundation::Date now) = 0;
    virtual std::optional<int> fixedAnalyticsRetentionVersion() = 0;
    virtual void saveFixedAnalyticsRetentionVersion(int version) = 0;
    // Rebuilds the practice analytics from the remaining sessions.
    virtual void rebuildPracticeAnalytics() = 0;
    virtual void stageAutomaticClientDeletion(const platform::foundation::UUID& clientID) = 0;
};

class ReplicaAppSettingsCoordinator {
public:
    virtual ~ReplicaAppSettingsCoordinator() = default;
    // Whether it changed anything.
    virtual bool reconcilePracticeAnalyticsSettings() = 0;
};

}  // namespace velnor
