#pragma once

// The data retention area of the session store: the hourly cleanup task and
// the three sweeps the library reload runs in its maintenance (sessions
// older than the chosen period, retained audio of stuck or failed
// processing after seven days, clients no session refers to). Sweeps delete
// in the store's context and leave the commit to the reload. Reached as
// `store.retention()`; its private state lives in retention_area_p.h.

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>

#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"
#include "store/store_types.h"

namespace velnor {

class SessionStore;
struct RetentionState;
struct SessionRecord;
struct ClientRecord;

class RetentionArea {
public:
    explicit RetentionArea(SessionStore& store);
    ~RetentionArea();
    RetentionArea(const RetentionArea&) = delete;
    RetentionArea& operator=(const RetentionArea&) = delete;

    // ------------------------------------------------------------ hourly task
    // Replaces the hourly task: a library reload one hour after this call and every hour after.
    void scheduleDataRetentionCleanup();
    // Cancels the hourly task; its handle stays.
    void cancelDataRetentionCleanup();
    bool isDataRetentionCleanupScheduled() const;

    // ------------------------------------------------------------ sweeps
    // The stored period in days, read afresh.
    int retentionPeriodDays() const;
    // Now minus the period: calendar days in a local library, 86,400-second days in a replica one.
    std::optional<Date> retentionCutoff(Date now) const;
    // Ids of the sessions deleted; no commit; throws the first error.
    std::set<UUID> applySessionRetention(const std::vector<std::shared_ptr<SessionRecord>>& candidates, Date now);
    // Ids of the sessions whose retained audio was retired (each retirement commits).
    QCoro::Task<std::set<UUID>> expireRetainedAudio(std::vector<std::shared_ptr<SessionRecord>> records, Date now);
    // The clients deleted, in the given order; no commit; throws the first error.
    std::vector<UUID> applyClientRetention(const std::vector<std::shared_ptr<ClientRecord>>& clients, Date now,
                                           const std::set<UUID>& referencedClientIDs);

    // The area's private state (retention_area_p.h): this folder and tests only.
    RetentionState& state() noexcept;

private:
    SessionStore& store_;
    std::unique_ptr<RetentionState> d_;
};

}  // namespace velnor
