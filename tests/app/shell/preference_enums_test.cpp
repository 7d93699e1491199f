#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/shell/preference_enums.h"
#include "platform/coding/json.h"
#include "platform/defaults/dictionary_user_defaults.h"

namespace velnor::test {
namespace {

using platform::foundation::Date;
using platform::foundation::UUID;
using R = SessionDataRetentionPeriod;
using D = ProcessNoteDetailLevel;

TEST(PreferenceEnumsTest, RawValuesRoundTripInDeclaredOrder) {
    const std::pair<R, const char*> retention[] = {
        {R::fourteenDays, "14-days"},          {R::thirtyDays, "30-days"}, {R::ninetyDays, "90-days"},
        {R::oneHundredEightyDays, "180-days"}, {R::oneYear, "365-days"},
    };
    const int expectedDays[] = {14, 30, 90, 180, 365};
    for (size_t i = 0; i < std::size(retention); ++i) {
        EXPECT_EQ(kAllSessionDataRetentionPeriods[i], retention[i].first);
        EXPECT_EQ(rawValue(retention[i].first), retention[i].second);
        EXPECT_EQ(sessionDataRetentionPeriod(retention[i].second), retention[i].first);
        EXPECT_EQ(days(retention[i].first), expectedDays[i]);
    }

    const std::pair<DateTimeDisplayFormat, const char*> formats[] = {{DateTimeDisplayFormat::uk, "uk"},
                                                                     {DateTimeDisplayFormat::us, "us"}};
    for (size_t i = 0; i < std::size(formats); ++i) {
        EXPECT_EQ(kAllDateTimeDisplayFormats[i], formats[i].first);
        EXPECT_EQ(rawValue(formats[i].first), formats[i].second);
        EXPECT_EQ(fromRawValue<DateTimeDisplayFormat>(formats[i].second), formats[i].first);
    }

    const std::pair<D, const char*> levels[] = {{D::concise, "concise"}, {D::standard, "standard"}, {D::detailed, "detailed"}};
    for (size_t i = 0; i < std::size(levels); ++i) {
        EXPECT_EQ(kAllProcessNoteDetailLevels[i], levels[i].first);
        EXPECT_EQ(rawValue(levels[i].first), levels[i].second);
        EXPECT_EQ(processNoteDetailLevel(levels[i].second), levels[i].first);
    }
    // The request field carries the raw value.
    EXPECT_EQ(platform::coding::json::encode(D::detailed), "\"detailed\"");
}

TEST(PreferenceEnumsTest, ParsingIsExactAndCaseSensitive) {
    for (const char* raw : {"365 days", "365-Days", " 365-days", "365-days ", "730-days", "", "180"})
        EXPECT_FALSE(sessionDataRetentionPeriod(raw).has_value()) << raw;
    for (const char* raw : {"US", "Us", "uk ", "gb"}) EXPECT_FALSE(fromRawValue<DateTimeDisplayFormat>(raw).has_value()) << raw;
    for (const char* raw : {"Standard", "verbose", ""}) EXPECT_FALSE(processNoteDetailLevel(raw).has_value()) << raw;
}

TEST(PreferenceEnumsTest, StoredValuesFallBackAsEveryReaderExpects) {
    const std::pair<std::optional<std::string>, R> retention[] = {
        {std::nullopt, R::oneHundredEightyDays}, {"730-days", R::oneYear},  {"365-days", R::oneYear},
        {"14-days", R::fourteenDays},            {"forever", R::oneHundredEightyDays},
        {"730-Days", R::oneHundredEightyDays},
    };
    for (const auto& [raw, expected] : retention)
        EXPECT_EQ(storedSessionDataRetentionPeriod(raw), expected) << raw.value_or("<none>");

    const std::pair<std::optional<std::string>, D> levels[] = {
        {std::nullopt, D::standard}, {"concise", D::concise}, {"Concise", D::standard}, {"", D::standard}};
    for (const auto& [raw, expected] : levels)
        EXPECT_EQ(storedProcessNoteDetailLevel(raw), expected) << raw.value_or("<none>");
}

TEST(PreferenceEnumsTest, CurrentDateFormatIsUSOnlyForExactlyUS) {
    platform::defaults::InMemoryUserDefaults defaults;
    EXPECT_EQ(currentDateTimeDisplayFormat(defaults), DateTimeDisplayFormat::uk);
    const std::pair<platform::defaults::Value, DateTimeDisplayFormat> cases[] = {
        {platform::defaults::Value("us"), DateTimeDisplayFormat::us},
        {platform::defaults::Value("US"), DateTimeDisplayFormat::uk},
        {platform::defaults::Value("uk"), DateTimeDisplayFormat::uk},
        {platform::defaults::Value(int64_t{1}), DateTimeDisplayFormat::uk},
    };
    for (const auto& [stored, expected] : cases) {
        defaults.set(stored, kDateTimeDisplayFormatKey);
        EXPECT_EQ(currentDateTimeDisplayFormat(defaults), expected);
    }
}

TEST(PreferenceEnumsTest, RetentionSelectsDatesAtOrBeforeTheCutoffAndNeverExemptOnes) {
    const Date cutoff(1000.0);
    const UUID atCutoff = UUID::random(), secondLater = UUID::random(), older = UUID::random(),
               exemptOld = UUID::random();
    const std::unordered_map<UUID, Date> dates{
        {atCutoff, cutoff}, {secondLater, Date(1001.0)}, {older, Date(10.0)}, {exemptOld, Date(0.0)}};

    EXPECT_EQ(identifiersDueForRetention(dates, {exemptOld}, cutoff), (std::unordered_set<UUID>{atCutoff, older}));
    EXPECT_EQ(identifiersDueForRetention(dates, {}, cutoff), (std::unordered_set<UUID>{atCutoff, older, exemptOld}));
    EXPECT_TRUE(identifiersDueForRetention(dates, {}, Date(-1.0)).empty());
    EXPECT_TRUE(identifiersDueForRetention({}, {}, cutoff).empty());
}

}  // namespace
}  // namespace velnor::test
