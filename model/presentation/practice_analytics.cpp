#include "model/presentation/practice_analytics.h"

namespace velnor {

PracticeAnalyticsSummary PracticeAnalyticsSummary::empty(PracticeAnalyticsPeriod period) {
    PracticeAnalyticsSummary summary;
    summary.period = period;
    return summary;
}

}  // namespace velnor
