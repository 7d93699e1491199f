#include "store/library/document_routines.h"

#include <charconv>

#include "model/documents/text.h"
#include "model/records.h"
#include "platform/coding/base64.h"
#include "store/library/library_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {
bool isBlankTitle(const std::string& title) { return text::trimmed(title).empty(); }

std::optional<std::string> secondsEntry(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return fingerprintSecondsText(date->timeIntervalSinceReferenceDate());
}
}  // namespace

GeneratedSessionDocument normalizeGeneratedDocument(GeneratedSessionDocument document,
                                                    const DocumentTemplateTitles& templates) {
    if (!document.documentTemplateID) document.documentTemplateID = builtInTemplateID(document.kind);
    const auto effectiveID = document.effectiveTemplateID();
    const auto clientTemplateTitle = [&]() -> std::optional<std::string> {
        return effectiveID ? templates.clientDocumentTemplateTitle(*effectiveID) : std::nullopt;
    };
    switch (document.kind) {
    case GeneratedDocumentKind::customClientDocument:
        if (isBlankTitle(document.title)) document.title = clientTemplateTitle().value_or(displayTitle(document.kind));
        break;
    case GeneratedDocumentKind::processNote:
        if (auto title = templates.noteTemplateTitle(document.processNoteTemplateID()))
            document.title = *title;
        else if (isBlankTitle(document.title))
            document.title = displayTitle(document.kind);
        break;
    case GeneratedDocumentKind::formulation:
        if (auto title = effectiveID ? templates.formulationTemplateTitle(*effectiveID) : std::nullopt)
            document.title = *title;
        else if (isBlankTitle(document.title))
            document.title = displayTitle(document.kind);
        break;
    default:
        // The stored title of these kinds is never kept.
        document.title = clientTemplateTitle().value_or(displayTitle(document.kind));
        break;
    }
    document.richTextData.reset();
    return document;
}

std::vector<GeneratedSessionDocument> normalizeGeneratedDocuments(std::vector<GeneratedSessionDocument> documents,
                                                                  const DocumentTemplateTitles& templates) {
    for (auto& document : documents) document = normalizeGeneratedDocument(std::move(document), templates);
    return documents;
}

bool isArtifactRunStale(const ArtifactGenerationKey& key, const ArtifactGenerationRun& run,
                        const SessionRecord& record, const std::vector<GeneratedSessionDocument>& documents) {
    if (record.id != key.sessionID) return false;
    for (const auto& document : documents)
        if (document.id == key.documentID) return !(document == run.target);
    return true;
}

std::string appendingDistinctParagraph(const std::string& addition, const std::string& base) {
    const std::string trimmedBase(text::trimmed(base));
    const std::string trimmedAddition(text::trimmed(addition));
    if (trimmedAddition.empty()) return trimmedBase;
    if (trimmedBase.find(trimmedAddition) != std::string::npos) return trimmedBase;
    if (trimmedBase.empty()) return trimmedAddition;
    return trimmedBase + "\n\n" + trimmedAddition;
}

void stampAwaitingRoleConfirmation(SessionAttributionRecord& record) {
    record.workflowStateRaw = "awaitingRoleConfirmation";
    record.classifierModel = "gpt-5.6-luna";
    record.classifierPromptVersion = "velnor_speaker_role_pipeline_v7_luna_role_only_2to8";
}

std::string fingerprintSecondsText(double seconds) {
    // Plain decimals between 1e-4 and 2^53, as the platform's text of a
    // double; an exponent outside that range.
    char buffer[400];
    const double magnitude = seconds < 0 ? -seconds : seconds;
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
    const auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
    return text;
}

std::vector<std::optional<std::string>> LibraryArea::sessionSourceFingerprintFields(const SessionRecord& record,
                                                                                    bool includeProcessNote,
                                                                                    bool ignoreGeneratedSubtitle) {
    const auto metadata = store_.decodeGeneratedNotesMetadata(record);
    const std::optional<std::string> generatedSubtitle = metadata ? metadata->generatedSessionSubtitle : std::nullopt;
    std::optional<std::string> subtitle = record.subtitle;
    if (ignoreGeneratedSubtitle && record.subtitle == generatedSubtitle) subtitle.reset();

    std::vector<std::optional<std::string>> fields{
        record.id.uuidString(),
        record.clientID ? std::optional(record.clientID->uuidString()) : std::nullopt,
        fingerprintSecondsText(record.createdAt.timeIntervalSinceReferenceDate()),
        secondsEntry(record.startedAt),
        secondsEntry(record.endedAt),
        secondsEntry(record.archivedAt),
        record.title,
        subtitle,
    };
    if (includeProcessNote) {
        fields.push_back(record.processNoteText);
        fields.push_back(record.processNoteTemplateID);
        auto bytes = store_.dependencies().areas.notes->notesMetadataFingerprintBytes(record, ignoreGeneratedSubtitle);
        fields.push_back(bytes ? std::optional(platform::coding::base64Encode(*bytes)) : std::nullopt);
    }
    return fields;
}

}  // namespace velnor
