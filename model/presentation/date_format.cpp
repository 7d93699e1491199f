#include "model/presentation/date_format.h"

#include <memory>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace velnor {

namespace {

std::unique_ptr<icu::TimeZone> makeZone(const DisplayTimeZone& zone) {
    if (zone.identifier().empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.identifier())));
}

UDate toUDate(Date date) { return date.timeIntervalSince1970() * 1000.0; }

const char* localeID(DateTimeDisplayFormat format) { return format == DateTimeDisplayFormat::us ? "en_US" : "en_GB"; }

std::string format(Date date, const char* locale, const char* pattern, const DisplayTimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8(pattern), icu::Locale(locale), status);
    if (U_FAILURE(status)) return {};
    formatter.adoptTimeZone(makeZone(zone).release());
    icu::UnicodeString out;
    formatter.format(toUDate(date), out);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

int dayOfMonth(Date date, const DisplayTimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(makeZone(zone).release(), icu::Locale("en_GB"), status);
    calendar.setTime(toUDate(date), status);
    const int day = calendar.get(UCAL_DATE, status);
    return U_SUCCESS(status) ? day : 0;
}

std::string ordinalDay(Date date, const DisplayTimeZone& zone) {
    const int day = dayOfMonth(date, zone);
    return std::to_string(day) + englishOrdinalSuffix(day);
}

}  // namespace

DateTimeDisplayFormat dateTimeDisplayFormat(const std::optional<std::string>& storedPreference) {
    return storedPreference && *storedPreference == "us" ? DateTimeDisplayFormat::us : DateTimeDisplayFormat::uk;
}

std::string pickerLabel(DateTimeDisplayFormat format) {
    return format == DateTimeDisplayFormat::us ? "US \u2014 May 4, 2026 at 4:52 PM" : "UK \u2014 4 May 2026 at 16:52";
}

std::string englishOrdinalSuffix(int day) {
    if ((day / 10) % 10 == 1) return "th";
    switch (day % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

std::string formatLongDate(Date date, DateTimeDisplayFormat style, const DisplayTimeZone& zone) {
    if (style == DateTimeDisplayFormat::us) return format(date, "en_US", "MMMM d, yyyy", zone);
    return formatOrdinalDayDate(date, zone);
}

std::string formatOrdinalDayDate(Date date, const DisplayTimeZone& zone) {
    return ordinalDay(date, zone) + " " + format(date, "en_GB", "MMMM yyyy", zone);
}

std::string formatMediumDate(Date date, DateTimeDisplayFormat style, const DisplayTimeZone& zone) {
    return style == DateTimeDisplayFormat::us ? format(date, "en_US", "MMM d, yyyy", zone)
                                              : format(date, "en_GB", "d MMM yyyy", zone);
}

std::string formatDateTime(Date date, DateTimeDisplayFormat style, const DisplayTimeZone& zone) {
    return style == DateTimeDisplayFormat::us ? format(date, "en_US", "MMM d, yyyy 'at' h:mm a", zone)
                                              : format(date, "en_GB", "d MMM yyyy 'at' HH:mm", zone);
}

std::string formatShortOrdinalDate(Date date, DateTimeDisplayFormat style, const DisplayTimeZone& zone) {
    const std::string day = ordinalDay(date, zone);
    if (style == DateTimeDisplayFormat::us)
        return format(date, "en_US", "MMM", zone) + " " + day + ", " + format(date, "en_US", "yyyy", zone);
    return day + " " + format(date, "en_GB", "MMM yyyy", zone);
}

std::string formatShortOrdinalDateTime(Date date, DateTimeDisplayFormat style, const DisplayTimeZone& zone) {
    const char* pattern = style == DateTimeDisplayFormat::us ? "h:mm a" : "HH:mm";
    return formatShortOrdinalDate(date, style, zone) + " at " + format(date, localeID(style), pattern, zone);
}

std::string formatDurationText(std::optional<int64_t> seconds) {
    const int64_t total = seconds && *seconds >= 1 ? *seconds : 0;
    const int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
    if (total < 3600) return std::to_string(m) + "m " + std::to_string(s) + "s";
    return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
}

}  // namespace velnor
