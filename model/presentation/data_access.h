#pragma once

// A client's data access pack: what it may include, how far back it
// reaches, and the document the pack writer returns.

#include <optional>
#include <set>
#include <string>

#include "model/documents/enum_coding.h"
#include "model/presentation/date_format.h"

namespace velnor {

enum class DataAccessIncludedData {
    clientProfile,
    sessionMetadata,
    clientContext,
    transcripts,
    processNotes,
    clientDocuments,
    askVelnor,
};
VELNOR_RAW_CASES(DataAccessIncludedData, {DataAccessIncludedData::clientProfile, "clientProfile"},
                 {DataAccessIncludedData::sessionMetadata, "sessionMetadata"},
                 {DataAccessIncludedData::clientContext, "clientContext"},
                 {DataAccessIncludedData::transcripts, "transcripts"},
                 {DataAccessIncludedData::processNotes, "processNotes"},
                 {DataAccessIncludedData::clientDocuments, "clientDocuments"},
                 {DataAccessIncludedData::askVelnor, "askVelnor"})

// Shown by the settings pane and in the pack's export summary.
std::string displayLabel(DataAccessIncludedData kind);
// Every kind; the settings pane starts with it.
const std::set<DataAccessIncludedData>& defaultDataAccessSelection();

enum class DataAccessExportPeriod { oneMonth, threeMonths, sixMonths, oneYear, allTime };
VELNOR_RAW_CASES(DataAccessExportPeriod, {DataAccessExportPeriod::oneMonth, "oneMonth"},
                 {DataAccessExportPeriod::threeMonths, "threeMonths"},
                 {DataAccessExportPeriod::sixMonths, "sixMonths"}, {DataAccessExportPeriod::oneYear, "oneYear"},
                 {DataAccessExportPeriod::allTime, "allTime"})

std::string displayLabel(DataAccessExportPeriod period);
// The reference date moved back by the period in the Gregorian calendar of
// the zone, the day clamped to the shorter month; nothing for allTime (no
// lower bound) or a computation the calendar cannot do.
std::optional<Date> cutoffDate(DataAccessExportPeriod period, Date reference,
                               const DisplayTimeZone& zone = DisplayTimeZone::current());

struct ClientDataAccessPackDocument {
    std::string title;              // "Velnor Client Data Pack - " + the client's name
    std::string suggestedFilename;  // title + " - " + export day "yyyy-MM-dd", no extension
    std::string bodyText;           // Markdown, lines joined by line feeds

    // "Unknown Client" stands in for a client without a name.
    static ClientDataAccessPackDocument make(const std::optional<std::string>& clientName, Date exportedAt,
                                             std::string bodyText,
                                             const DisplayTimeZone& zone = DisplayTimeZone::current());
    bool operator==(const ClientDataAccessPackDocument&) const = default;
};

}  // namespace velnor
