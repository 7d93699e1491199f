#pragma once

// What the store holds of search and practice analytics, and of crash
// recovery at launch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "model/presentation/practice_analytics.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

// Computed by the practice analytics area.
struct PracticeAnalyticsSummary;

struct PracticeAnalyticsSummaryCacheEntry {
    int64_t revision = 0;
    std::string dayKey;
    std::shared_ptr<const PracticeAnalyticsSummary> summary;
};

struct PracticeAnalyticsDayIdentity {
    std::string dayKey;
    platform::foundation::Date dayStartAt;
    int year = 0;
    bool operator==(const PracticeAnalyticsDayIdentity&) const = default;
};

struct PracticeAnalyticsSessionContributionSnapshot {
    platform::foundation::UUID sessionID;
    std::string dayKey;
    platform::foundation::Date dayStartAt;
    int year = 0;
    std::optional<std::string> clientHash;
    int64_t sessionsCompleted = 0;
    int64_t sessionDurationSeconds = 0;
    int64_t therapistWordCount = 0;
    int64_t clientWordCount = 0;
    int64_t unattributedWordCount = 0;
    bool operator==(const PracticeAnalyticsSessionContributionSnapshot&) const = default;
};

// Recovers interrupted sessions at launch; created on first use.
class CrashRecoveryService {
public:
    virtual ~CrashRecoveryService() = default;
    // True when at least one interrupted session was recovered and saved.
    virtual QCoro::Task<bool> recoverInterruptedSessions() = 0;
};

}  // namespace velnor
