#include "app/shell/preference_enums.h"

#include <utility>

#include "platform/defaults/standard_user_defaults.h"

namespace velnor {

namespace {

template <class E, size_t N>
std::optional<E> lookup(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw) {
    for (const auto& [value, text] : table) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

template <class E, size_t N>
std::string_view rawOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, text] : table) {
        if (v == value) return text;
    }
    return {};
}

constexpr std::array<std::pair<SessionDataRetentionPeriod, std::string_view>, 5> kRetention{{
    {SessionDataRetentionPeriod::fourteenDays, "14-days"},
    {SessionDataRetentionPeriod::thirtyDays, "30-days"},
    {SessionDataRetentionPeriod::ninetyDays, "90-days"},
    {SessionDataRetentionPeriod::oneHundredEightyDays, "180-days"},
    {SessionDataRetentionPeriod::oneYear, "365-days"},
}};

constexpr std::array<std::pair<ProcessNoteDetailLevel, std::string_view>, 3> kDetailLevels{{
    {ProcessNoteDetailLevel::concise, "concise"},
    {ProcessNoteDetailLevel::standard, "standard"},
    {ProcessNoteDetailLevel::detailed, "detailed"},
}};

// Written by earlier versions, which offered two years.
constexpr std::string_view kLegacyTwoYearRetention = "730-days";

}  // namespace

std::string_view rawValue(SessionDataRetentionPeriod period) noexcept { return rawOf(kRetention, period); }
std::string_view rawValue(ProcessNoteDetailLevel level) noexcept { return rawOf(kDetailLevels, level); }

std::optional<SessionDataRetentionPeriod> sessionDataRetentionPeriod(std::string_view raw) noexcept {
    return lookup(kRetention, raw);
}
std::optional<ProcessNoteDetailLevel> processNoteDetailLevel(std::string_view raw) noexcept {
    return lookup(kDetailLevels, raw);
}

int days(SessionDataRetentionPeriod period) noexcept {
    switch (period) {
        case SessionDataRetentionPeriod::fourteenDays: return 14;
        case SessionDataRetentionPeriod::thirtyDays: return 30;
        case SessionDataRetentionPeriod::ninetyDays: return 90;
        case SessionDataRetentionPeriod::oneHundredEightyDays: return 180;
        case SessionDataRetentionPeriod::oneYear: return 365;
    }
    return 180;
}

SessionDataRetentionPeriod storedSessionDataRetentionPeriod(const std::optional<std::string>& raw) noexcept {
    if (!raw) return SessionDataRetentionPeriod::oneHundredEightyDays;
    if (*raw == kLegacyTwoYearRetention) return SessionDataRetentionPeriod::oneYear;
    return sessionDataRetentionPeriod(*raw).value_or(SessionDataRetentionPeriod::oneHundredEightyDays);
}

ProcessNoteDetailLevel storedProcessNoteDetailLevel(const std::optional<std::string>& raw) noexcept {
    if (!raw) return ProcessNoteDetailLevel::standard;
    return processNoteDetailLevel(*raw).value_or(ProcessNoteDetailLevel::standard);
}

DateTimeDisplayFormat currentDateTimeDisplayFormat(const platform::defaults::UserDefaults& defaults) {
    return dateTimeDisplayFormat(defaults.string(kDateTimeDisplayFormatKey));
}

DateTimeDisplayFormat currentDateTimeDisplayFormat() {
    return currentDateTimeDisplayFormat(platform::defaults::StandardUserDefaults::shared());
}

std::unordered_set<platform::foundation::UUID> identifiersDueForRetention(
    const std::unordered_map<platform::foundation::UUID, platform::foundation::Date>& dates,
    const std::unordered_set<platform::foundation::UUID>& exempt, platform::foundation::Date cutoff) {
    std::unordered_set<platform::foundation::UUID> due;
    for (const auto& [id, date] : dates) {
        if (exempt.contains(id)) continue;
        if (date <= cutoff) due.insert(id);
    }
    return due;
}

}  // namespace velnor
