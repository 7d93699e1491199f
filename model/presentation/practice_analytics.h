#pragma once

// What the home dashboard and the practice analytics pane show for a
// period: the totals and their bar charts. The analytics area computes a
// summary; the empty one stands in until then.

#include <cstdint>
#include <optional>
#include <vector>

#include "model/documents/enum_coding.h"
#include "platform/foundation/date.h"

namespace velnor {

// Raw values are also the display labels.
enum class PracticeAnalyticsPeriod { week, month, year, allTime };
VELNOR_RAW_CASES(PracticeAnalyticsPeriod, {PracticeAnalyticsPeriod::week, "Week"},
                 {PracticeAnalyticsPeriod::month, "Month"}, {PracticeAnalyticsPeriod::year, "Year"},
                 {PracticeAnalyticsPeriod::allTime, "All Time"})

// One bar; identified by its date (the start of its day or month).
struct PracticeAnalyticsChartBucket {
    platform::foundation::Date date;
    int64_t value = 0;
    bool operator==(const PracticeAnalyticsChartBucket&) const = default;
};

struct PracticeAnalyticsSummary {
    PracticeAnalyticsPeriod period = PracticeAnalyticsPeriod::week;
    std::optional<int> calendarYear;  // a year summary's year
    std::optional<platform::foundation::Date> coverageStartedAt;
    std::optional<platform::foundation::Date> firstRecordedSessionAt;
    int64_t sessions = 0;
    int64_t uniqueClientCount = 0;
    int64_t sessionTimeMinutes = 0;
    double adminMinutesSaved = 0;
    int64_t therapistWordCount = 0;
    int64_t clientWordCount = 0;
    int64_t notesGenerated = 0;
    int64_t documentsGenerated = 0;
    int64_t formulationsGenerated = 0;
    std::vector<PracticeAnalyticsChartBucket> sessionBuckets;
    std::vector<PracticeAnalyticsChartBucket> sessionTimeBuckets;
    std::vector<PracticeAnalyticsChartBucket> adminTimeBuckets;
    std::vector<PracticeAnalyticsChartBucket> therapistWordBuckets;
    std::vector<PracticeAnalyticsChartBucket> clientWordBuckets;
    std::vector<PracticeAnalyticsChartBucket> notesGeneratedBuckets;
    std::vector<PracticeAnalyticsChartBucket> documentsGeneratedBuckets;
    std::vector<PracticeAnalyticsChartBucket> formulationsGeneratedBuckets;

    // The period with every total 0 and every chart empty.
    static PracticeAnalyticsSummary empty(PracticeAnalyticsPeriod period);
    bool operator==(const PracticeAnalyticsSummary&) const = default;
};

}  // namespace velnor
