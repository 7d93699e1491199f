// Fixed-locale dates and durations in both display styles.

#include <cstdlib>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "model/presentation/date_format.h"

using namespace velnor;

namespace {
const auto kLondon = DisplayTimeZone::named("Europe/London");
const auto kNewYork = DisplayTimeZone::named("America/New_York");
constexpr auto UK = DateTimeDisplayFormat::uk;
constexpr auto US = DateTimeDisplayFormat::us;
const Date kMay4At1552UTC(799602720);  // 16:52 in London (summer time)
}  // namespace

TEST(DateFormat, DisplayStyleFromPreference) {
    struct Case { std::optional<std::string> stored; DateTimeDisplayFormat style; };
    const Case cases[] = {{std::nullopt, UK}, {"uk", UK}, {"us", US}, {"US", UK}, {"us ", UK}, {"american", UK}};
    for (const auto& c : cases) EXPECT_EQ(dateTimeDisplayFormat(c.stored), c.style) << c.stored.value_or("<none>");
    EXPECT_EQ(pickerLabel(UK), "UK \u2014 4 May 2026 at 16:52");
    EXPECT_EQ(pickerLabel(US), "US \u2014 May 4, 2026 at 4:52 PM");
    EXPECT_EQ(rawValue(US), "us");
}

TEST(DateFormat, EveryFormatterInBothStyles) {
    struct Case { const char* name; std::string uk, us; std::string (*fn)(Date, DateTimeDisplayFormat, const DisplayTimeZone&); };
    const Case cases[] = {
        {"long date", "4th May 2026", "May 4, 2026", formatLongDate},
        {"medium date", "4 May 2026", "May 4, 2026", formatMediumDate},
        {"date and time", "4 May 2026 at 16:52", "May 4, 2026 at 4:52 PM", formatDateTime},
        {"short ordinal", "4th May 2026", "May 4th, 2026", formatShortOrdinalDate},
        {"short ordinal and time", "4th May 2026 at 16:52", "May 4th, 2026 at 4:52 PM", formatShortOrdinalDateTime},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(kMay4At1552UTC, UK, kLondon), c.uk) << c.name;
        EXPECT_EQ(c.fn(kMay4At1552UTC, US, kLondon), c.us) << c.name;
    }
    EXPECT_EQ(formatOrdinalDayDate(Date(803725500), kLondon), "21st June 2026");
}

TEST(DateFormat, OrdinalSuffixes) {
    const std::pair<int, const char*> cases[] = {{1, "st"},  {2, "nd"},  {3, "rd"},  {4, "th"},  {10, "th"},
                                                 {11, "th"}, {12, "th"}, {13, "th"}, {19, "th"}, {20, "th"},
                                                 {21, "st"}, {22, "nd"}, {23, "rd"}, {24, "th"}, {30, "th"},
                                                 {31, "st"}, {111, "th"}, {101, "st"}};
    for (const auto& [day, suffix] : cases) EXPECT_EQ(englishOrdinalSuffix(day), suffix) << day;
    EXPECT_EQ(formatShortOrdinalDate(Date(789912000), UK, kLondon), "12th Jan 2026");
    EXPECT_EQ(formatShortOrdinalDate(Date(790862400), US, kLondon), "Jan 23rd, 2026");
}

// The day, the hour and the summer-time offset all follow the given zone.
TEST(DateFormat, TimeZoneDecidesDayAndHour) {
    const Date beforeSpringForward(796437000);  // 2026-03-29 00:30 UTC
    const Date afterSpringForward(796440600);   // 2026-03-29 01:30 UTC
    EXPECT_EQ(formatDateTime(beforeSpringForward, UK, kLondon), "29 Mar 2026 at 00:30");
    EXPECT_EQ(formatDateTime(afterSpringForward, UK, kLondon), "29 Mar 2026 at 02:30");
    EXPECT_EQ(formatDateTime(afterSpringForward, US, kNewYork), "Mar 28, 2026 at 9:30 PM");

    const Date lateMay31UTC(801963000);  // 2026-05-31 23:30 UTC
    EXPECT_EQ(formatLongDate(lateMay31UTC, UK, kLondon), "1st June 2026");
    EXPECT_EQ(formatShortOrdinalDateTime(lateMay31UTC, US, kNewYork), "May 31st, 2026 at 7:30 PM");
    EXPECT_EQ(formatShortOrdinalDateTime(lateMay31UTC, UK, DisplayTimeZone::named("UTC")), "31st May 2026 at 23:30");
}

TEST(DateFormat, IgnoresTheProcessLocale) {
    const icu::Locale saved = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    const std::string uk = formatDateTime(kMay4At1552UTC, UK, kLondon);
    const std::string us = formatLongDate(kMay4At1552UTC, US, kLondon);
    icu::Locale::setDefault(saved, status);
    EXPECT_EQ(uk, "4 May 2026 at 16:52");
    EXPECT_EQ(us, "May 4, 2026");
}

TEST(DateFormat, DurationText) {
    const std::pair<std::optional<int64_t>, const char*> cases[] = {
        {59, "0m 59s"},   {60, "1m 0s"},       {125, "2m 5s"},          {3599, "59m 59s"},
        {3600, "1h 0m 0s"}, {3605, "1h 0m 5s"}, {90061, "25h 1m 1s"},    {0, "0m 0s"},
        {-5, "0m 0s"},    {std::nullopt, "0m 0s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatDurationText(seconds), text) << text;
}
