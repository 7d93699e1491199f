// The practice analytics summary values and the client data access pack's
// selections, cut-off dates and document.

#include <gtest/gtest.h>

#include "model/presentation/data_access.h"
#include "model/presentation/practice_analytics.h"

namespace velnor {
namespace {

TEST(PracticeAnalyticsPeriodTest, RawValuesAreTheLabelsAndOnlyExactTextConstructs) {
    struct Case {
        const char* raw;
        std::optional<PracticeAnalyticsPeriod> period;
    } cases[] = {
        {"Week", PracticeAnalyticsPeriod::week},   {"Month", PracticeAnalyticsPeriod::month},
        {"Year", PracticeAnalyticsPeriod::year},   {"All Time", PracticeAnalyticsPeriod::allTime},
        {"all time", std::nullopt},                {"AllTime", std::nullopt},
        {"week", std::nullopt},                    {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fromRawValue<PracticeAnalyticsPeriod>(c.raw), c.period) << c.raw;
    const auto all = allCases<PracticeAnalyticsPeriod>();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], PracticeAnalyticsPeriod::week);
    EXPECT_EQ(all[3], PracticeAnalyticsPeriod::allTime);
}

TEST(PracticeAnalyticsSummaryTest, EmptySummariesAreEqualOnlyForOnePeriod) {
    const auto week = PracticeAnalyticsSummary::empty(PracticeAnalyticsPeriod::week);
    EXPECT_EQ(week, PracticeAnalyticsSummary::empty(PracticeAnalyticsPeriod::week));
    EXPECT_NE(week, PracticeAnalyticsSummary::empty(PracticeAnalyticsPeriod::year));
    EXPECT_FALSE(week.calendarYear || week.coverageStartedAt || week.firstRecordedSessionAt);
    EXPECT_EQ(week.sessions + week.uniqueClientCount + week.sessionTimeMinutes + week.therapistWordCount +
                  week.clientWordCount + week.notesGenerated + week.documentsGenerated + week.formulationsGenerated,
              0);
    EXPECT_EQ(week.adminMinutesSaved, 0.0);
    EXPECT_TRUE(week.sessionBuckets.empty() && week.formulationsGeneratedBuckets.empty());
}

TEST(PracticeAnalyticsSummaryTest, BucketsOfOneDateWithDifferentValuesDiffer) {
    const Date day(800'000'000);
    EXPECT_NE((PracticeAnalyticsChartBucket{day, 1}), (PracticeAnalyticsChartBucket{day, 2}));
    EXPECT_EQ((PracticeAnalyticsChartBucket{day, 2}), (PracticeAnalyticsChartBucket{day, 2}));
}

TEST(DataAccessPackTest, KindsHaveTheirRawValuesAndLabels) {
    struct Case {
        DataAccessIncludedData kind;
        const char* raw;
        const char* label;
    } cases[] = {
        {DataAccessIncludedData::clientProfile, "clientProfile", "Client profile"},
        {DataAccessIncludedData::sessionMetadata, "sessionMetadata", "Session metadata"},
        {DataAccessIncludedData::clientContext, "clientContext", "Client History"},
        {DataAccessIncludedData::transcripts, "transcripts", "Transcripts"},
        {DataAccessIncludedData::processNotes, "processNotes", "Notes"},
        {DataAccessIncludedData::clientDocuments, "clientDocuments", "Client documents, formulations and reports"},
        {DataAccessIncludedData::askVelnor, "askVelnor", "Ask Velnor conversations"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.kind), c.raw);
        EXPECT_EQ(displayLabel(c.kind), c.label);
        EXPECT_EQ(fromRawValue<DataAccessIncludedData>(c.raw), c.kind);
    }
    EXPECT_FALSE(fromRawValue<DataAccessIncludedData>("AskVelnor"));
    EXPECT_EQ(defaultDataAccessSelection().size(), 7u);
    EXPECT_FALSE(fromRawValue<DataAccessExportPeriod>("one month"));
    EXPECT_EQ(displayLabel(DataAccessExportPeriod::allTime), "All time");
}

Date utc(const char* iso) { return *Date::fromISO8601(iso); }

TEST(DataAccessPackTest, CutOffDatesMoveBackWithoutWrapping) {
    const auto zone = DisplayTimeZone::named("UTC");
    struct Case {
        DataAccessExportPeriod period;
        const char* reference;
        std::optional<const char*> cutoff;
    } cases[] = {
        {DataAccessExportPeriod::oneMonth, "2026-03-31T10:00:00Z", "2026-02-28T10:00:00Z"},
        {DataAccessExportPeriod::oneMonth, "2024-03-31T10:00:00Z", "2024-02-29T10:00:00Z"},
        {DataAccessExportPeriod::threeMonths, "2026-05-31T00:00:00Z", "2026-02-28T00:00:00Z"},
        {DataAccessExportPeriod::sixMonths, "2026-08-15T12:30:00Z", "2026-02-15T12:30:00Z"},
        {DataAccessExportPeriod::oneYear, "2024-02-29T08:00:00Z", "2023-02-28T08:00:00Z"},
        {DataAccessExportPeriod::allTime, "2026-03-31T10:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto cutoff = cutoffDate(c.period, utc(c.reference), zone);
        if (!c.cutoff) {
            EXPECT_FALSE(cutoff) << c.reference;
            continue;
        }
        ASSERT_TRUE(cutoff) << c.reference;
        EXPECT_EQ(cutoff->timeIntervalSinceReferenceDate(), utc(*c.cutoff).timeIntervalSinceReferenceDate())
            << rawValue(c.period) << " from " << c.reference;
    }
}

TEST(DataAccessPackTest, DocumentTitleAndFileNameNameTheClientOrUnknownClient) {
    const auto zone = DisplayTimeZone::named("UTC");
    const auto named = ClientDataAccessPackDocument::make(std::string("Ada Lovelace"), utc("2026-12-17T23:30:00Z"),
                                                          "# Pack", zone);
    EXPECT_EQ(named.title, "Velnor Client Data Pack - Ada Lovelace");
    EXPECT_EQ(named.suggestedFilename, "Velnor Client Data Pack - Ada Lovelace - 2026-12-17");
    EXPECT_EQ(named.bodyText, "# Pack");
    const auto unnamed = ClientDataAccessPackDocument::make(std::nullopt, utc("2026-01-02T00:00:00Z"), "", zone);
    EXPECT_EQ(unnamed.title, "Velnor Client Data Pack - Unknown Client");
    EXPECT_EQ(unnamed.suggestedFilename, "Velnor Client Data Pack - Unknown Client - 2026-01-02");
}

}  // namespace
}  // namespace velnor
