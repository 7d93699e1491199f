#pragma once

// Dates and durations as the user sees them: fixed English patterns in the
// fixed locale of the chosen display style ("en_GB" or "en_US"), never the
// user's own locale. Formatting uses the given time zone, by default the
// system's current one.

#include <cstdint>
#include <optional>
#include <string>

#include "model/documents/enum_coding.h"
#include "platform/foundation/date.h"

namespace velnor {

enum class DateTimeDisplayFormat { uk, us };

VELNOR_RAW_CASES(DateTimeDisplayFormat, {DateTimeDisplayFormat::uk, "uk"}, {DateTimeDisplayFormat::us, "us"})

inline constexpr const char* kDateTimeDisplayFormatKey = "tarnwick.Velnor.dateTimeDisplayFormat";

// The style for the stored preference: us only for exactly "us".
DateTimeDisplayFormat dateTimeDisplayFormat(const std::optional<std::string>& storedPreference);

// "UK — 4 May 2026 at 16:52" / "US — May 4, 2026 at 4:52 PM".
std::string pickerLabel(DateTimeDisplayFormat format);

// A time zone by its IANA identifier; the default one follows the system.
class DisplayTimeZone {
public:
    static DisplayTimeZone current() { return DisplayTimeZone(); }
    static DisplayTimeZone named(std::string identifier) { return DisplayTimeZone(std::move(identifier)); }
    // Empty for the system's current zone.
    const std::string& identifier() const noexcept { return id_; }

private:
    DisplayTimeZone() = default;
    explicit DisplayTimeZone(std::string id) : id_(std::move(id)) {}
    std::string id_;
};

using platform::foundation::Date;

// "4th May 2026" (uk) or "May 4, 2026" (us).
std::string formatLongDate(Date date, DateTimeDisplayFormat format, const DisplayTimeZone& zone = DisplayTimeZone::current());
// "4th May 2026" whatever the style.
std::string formatOrdinalDayDate(Date date, const DisplayTimeZone& zone = DisplayTimeZone::current());
// "4 May 2026" / "May 4, 2026".
std::string formatMediumDate(Date date, DateTimeDisplayFormat format, const DisplayTimeZone& zone = DisplayTimeZone::current());
// "4 May 2026 at 16:52" / "May 4, 2026 at 4:52 PM".
std::string formatDateTime(Date date, DateTimeDisplayFormat format, const DisplayTimeZone& zone = DisplayTimeZone::current());
// "4th May 2026" / "May 4th, 2026".
std::string formatShortOrdinalDate(Date date, DateTimeDisplayFormat format,
                                   const DisplayTimeZone& zone = DisplayTimeZone::current());
// "4th May 2026 at 16:52" / "May 4th, 2026 at 4:52 PM".
std::string formatShortOrdinalDateTime(Date date, DateTimeDisplayFormat format,
                                       const DisplayTimeZone& zone = DisplayTimeZone::current());
// "2m 5s", "1h 0m 5s"; a missing or non-positive value counts as 0.
std::string formatDurationText(std::optional<int64_t> seconds);

// "st", "nd", "rd" or "th" for a day number.
std::string englishOrdinalSuffix(int day);

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::DateTimeDisplayFormat)
}
