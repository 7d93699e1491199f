#include "model/documents/generated_session_document.h"

#include <algorithm>
#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "model/documents/text.h"

namespace velnor {

namespace {
constexpr std::string_view kNoteTemplatePrefix = "note-template:";
constexpr std::string_view kReportTemplatePrefix = "report-template:";

constexpr GeneratedDocumentKind kOfferedInTableOrder[] = {
    GeneratedDocumentKind::gpReferral, GeneratedDocumentKind::clientSessionSummary,
    GeneratedDocumentKind::clientHomework, GeneratedDocumentKind::workSchoolExcuse,
    GeneratedDocumentKind::providerProgressLetter};

// Compares titles the way a reader orders them: case- and accent-aware,
// digits by numeric value, independent of the user's locale.
bool titleOrderedBefore(const icu::Collator& collator, const std::string& a, const std::string& b) {
    UErrorCode status = U_ZERO_ERROR;
    const auto r = collator.compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) ? r == UCOL_LESS : a < b;
}
}  // namespace

std::string displayTitle(GeneratedDocumentKind kind) {
    switch (kind) {
        case GeneratedDocumentKind::clientHomework: return "Client Home Practice";
        case GeneratedDocumentKind::workSchoolExcuse: return "Work/School Absence";
        default: return rawValue(kind);
    }
}

std::optional<std::string> builtInTemplateID(GeneratedDocumentKind kind) {
    switch (kind) {
        case GeneratedDocumentKind::gpReferral: return "gp-referral";
        case GeneratedDocumentKind::clientSessionSummary: return "client-session-summary";
        case GeneratedDocumentKind::clientHomework: return "client-homework";
        case GeneratedDocumentKind::workSchoolExcuse: return "work-school-excuse";
        case GeneratedDocumentKind::providerProgressLetter: return "provider-progress-letter";
        default: return std::nullopt;
    }
}

std::vector<GeneratedDocumentKind> offeredDocumentKinds() {
    std::vector<GeneratedDocumentKind> kinds(std::begin(kOfferedInTableOrder), std::end(kOfferedInTableOrder));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !collator) return kinds;
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::stable_sort(kinds.begin(), kinds.end(), [&](GeneratedDocumentKind a, GeneratedDocumentKind b) {
        return titleOrderedBefore(*collator, displayTitle(a), displayTitle(b));
    });
    return kinds;
}

std::optional<GeneratedDocumentKind> documentKindFromBuiltInTemplateID(std::string_view templateID) {
    for (auto kind : offeredDocumentKinds())
        if (const auto id = builtInTemplateID(kind); id && *id == templateID) return kind;
    return std::nullopt;
}

std::optional<std::string> GeneratedSessionDocument::effectiveTemplateID() const {
    if (documentTemplateID) return documentTemplateID;
    return builtInTemplateID(kind);
}

std::optional<std::string> GeneratedSessionDocument::processNoteTemplateID() const {
    if (kind != GeneratedDocumentKind::processNote || !documentTemplateID) return std::nullopt;
    if (text::startsWith(*documentTemplateID, kNoteTemplatePrefix))
        return documentTemplateID->substr(kNoteTemplatePrefix.size());
    return documentTemplateID;
}

bool GeneratedSessionDocument::isReport() const {
    return documentTemplateID && text::startsWith(*documentTemplateID, kReportTemplatePrefix);
}

std::optional<std::string> GeneratedSessionDocument::reportTemplateID() const {
    if (!isReport()) return std::nullopt;
    return documentTemplateID->substr(kReportTemplatePrefix.size());
}

bool GeneratedSessionDocument::isCompletedProcessNote() const {
    if (kind != GeneratedDocumentKind::processNote || !documentTemplateID) return false;
    std::string_view id = *documentTemplateID;
    if (text::startsWith(id, kNoteTemplatePrefix)) id.remove_prefix(kNoteTemplatePrefix.size());
    if (text::trimmed(id).empty()) return false;
    if (text::trimmed(text).empty()) return false;
    return !generationStatus || *generationStatus == GeneratedDocumentGenerationStatus::generated ||
           *generationStatus == GeneratedDocumentGenerationStatus::edited;
}

}  // namespace velnor
