#include "model/retention_period.h"

#include <utility>

namespace velnor {

namespace {

constexpr std::array<std::pair<SessionDataRetentionPeriod, std::string_view>, 5> kRetention{{
    {SessionDataRetentionPeriod::fourteenDays, "14-days"},
    {SessionDataRetentionPeriod::thirtyDays, "30-days"},
    {SessionDataRetentionPeriod::ninetyDays, "90-days"},
    {SessionDataRetentionPeriod::oneHundredEightyDays, "180-days"},
    {SessionDataRetentionPeriod::oneYear, "365-days"},
}};

// Written by earlier versions, which offered two years.
constexpr std::string_view kLegacyTwoYearRetention = "730-days";

}  // namespace

std::string_view rawValue(SessionDataRetentionPeriod period) noexcept {
    for (const auto& [value, text] : kRetention)
        if (value == period) return text;
    return {};
}

std::optional<SessionDataRetentionPeriod> sessionDataRetentionPeriod(std::string_view raw) noexcept {
    for (const auto& [value, text] : kRetention)
        if (text == raw) return value;
    return std::nullopt;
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

}  // namespace velnor
