#include "model/presentation/data_access.h"

#include <memory>

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace velnor {

namespace {

std::unique_ptr<icu::TimeZone> dataAccessZone(const DisplayTimeZone& zone) {
    if (zone.identifier().empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.identifier())));
}

UDate toUDate(Date date) { return date.timeIntervalSince1970() * 1000.0; }

}  // namespace

std::string displayLabel(DataAccessIncludedData kind) {
    switch (kind) {
    case DataAccessIncludedData::clientProfile: return "Client profile";
    case DataAccessIncludedData::sessionMetadata: return "Session metadata";
    case DataAccessIncludedData::clientContext: return "Client History";
    case DataAccessIncludedData::transcripts: return "Transcripts";
    case DataAccessIncludedData::processNotes: return "Notes";
    case DataAccessIncludedData::clientDocuments: return "Client documents, formulations and reports";
    case DataAccessIncludedData::askVelnor: return "Ask Velnor conversations";
    }
    return {};
}

const std::set<DataAccessIncludedData>& defaultDataAccessSelection() {
    static const std::set<DataAccessIncludedData> all = [] {
        std::set<DataAccessIncludedData> kinds;
        for (auto kind : allCases<DataAccessIncludedData>()) kinds.insert(kind);
        return kinds;
    }();
    return all;
}

std::string displayLabel(DataAccessExportPeriod period) {
    switch (period) {
    case DataAccessExportPeriod::oneMonth: return "One month";
    case DataAccessExportPeriod::threeMonths: return "Three months";
    case DataAccessExportPeriod::sixMonths: return "Six months";
    case DataAccessExportPeriod::oneYear: return "One year";
    case DataAccessExportPeriod::allTime: return "All time";
    }
    return {};
}

std::optional<Date> cutoffDate(DataAccessExportPeriod period, Date reference, const DisplayTimeZone& zone) {
    int32_t months = 0;
    switch (period) {
    case DataAccessExportPeriod::oneMonth: months = 1; break;
    case DataAccessExportPeriod::threeMonths: months = 3; break;
    case DataAccessExportPeriod::sixMonths: months = 6; break;
    case DataAccessExportPeriod::oneYear: months = 12; break;
    case DataAccessExportPeriod::allTime: return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(dataAccessZone(zone).release(), status);
    if (U_FAILURE(status)) return std::nullopt;
    calendar.setTime(toUDate(reference), status);
    // Adding months (not rolling) clamps the day: 31 March less a month is
    // the last day of February.
    calendar.add(UCAL_MONTH, -months, status);
    const UDate moved = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date::fromUnixSeconds(moved / 1000.0);
}

ClientDataAccessPackDocument ClientDataAccessPackDocument::make(const std::optional<std::string>& clientName,
                                                                Date exportedAt, std::string bodyText,
                                                                const DisplayTimeZone& zone) {
    ClientDataAccessPackDocument document;
    document.title = "Velnor Client Data Pack - " + clientName.value_or("Unknown Client");
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString("yyyy-MM-dd"), icu::Locale("en_GB"), status);
    formatter.adoptTimeZone(dataAccessZone(zone).release());
    icu::UnicodeString day;
    formatter.format(toUDate(exportedAt), day);
    std::string dayText;
    day.toUTF8String(dayText);
    document.suggestedFilename = document.title + " - " + dayText;
    document.bodyText = std::move(bodyText);
    return document;
}

}  // namespace velnor
