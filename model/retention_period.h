#pragma once

// How long session data is kept: the stored vocabulary of the setting and
// how every reader takes a stored value. Raw strings are shared with earlier
// versions and replicated settings, so they never change.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/fields.h"

namespace velnor {

enum class SessionDataRetentionPeriod { fourteenDays, thirtyDays, ninetyDays, oneHundredEightyDays, oneYear };

inline constexpr const char* kDataRetentionPeriodKey = "tarnwick.Velnor.dataRetentionPeriod";

inline constexpr std::array kAllSessionDataRetentionPeriods = {
    SessionDataRetentionPeriod::fourteenDays, SessionDataRetentionPeriod::thirtyDays,
    SessionDataRetentionPeriod::ninetyDays, SessionDataRetentionPeriod::oneHundredEightyDays,
    SessionDataRetentionPeriod::oneYear};

std::string_view rawValue(SessionDataRetentionPeriod period) noexcept;
// Exact, case-sensitive matches of the raw values; anything else is none.
std::optional<SessionDataRetentionPeriod> sessionDataRetentionPeriod(std::string_view raw) noexcept;
int days(SessionDataRetentionPeriod period) noexcept;
// How every reader takes a stored value: "730-days" of earlier versions is
// one year; missing or unrecognised text is 180 days.
SessionDataRetentionPeriod storedSessionDataRetentionPeriod(const std::optional<std::string>& raw) noexcept;

}  // namespace velnor

template <>
struct platform::foundation::RawEnum<velnor::SessionDataRetentionPeriod> {
    using Raw = std::string;
    static Raw toRaw(velnor::SessionDataRetentionPeriod v) { return std::string(velnor::rawValue(v)); }
    static std::optional<velnor::SessionDataRetentionPeriod> fromRaw(const Raw& raw) {
        return velnor::sessionDataRetentionPeriod(raw);
    }
};
