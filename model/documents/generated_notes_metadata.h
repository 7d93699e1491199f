#pragma once

// The generated-notes metadata kept on a session (JSON in the session
// record's generatedNotesMetadata), its embedded records, and the rules that
// read it against the session's current state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/documents/enum_coding.h"
#include "model/documents/note_templates.h"
#include "model/documents/prior_process_note_context.h"

namespace velnor {

using Data = std::vector<uint8_t>;

enum class GeneratedNoteType { clinical, process };
enum class GeneratedNoteGenerationStatus { generated, edited, failed };
enum class ProcessNoteSourceOutcome { insufficientSource, workflowMismatch };

VELNOR_RAW_CASES(GeneratedNoteType, {GeneratedNoteType::clinical, "clinical"}, {GeneratedNoteType::process, "process"})
VELNOR_RAW_CASES(GeneratedNoteGenerationStatus, {GeneratedNoteGenerationStatus::generated, "generated"},
                 {GeneratedNoteGenerationStatus::edited, "edited"}, {GeneratedNoteGenerationStatus::failed, "failed"})
VELNOR_RAW_CASES(ProcessNoteSourceOutcome, {ProcessNoteSourceOutcome::insufficientSource, "insufficient_source"},
                 {ProcessNoteSourceOutcome::workflowMismatch, "workflow_mismatch"})

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::GeneratedNoteType)
VELNOR_CODED_ENUM(velnor::GeneratedNoteGenerationStatus)
VELNOR_CODED_ENUM(velnor::ProcessNoteSourceOutcome)
}  // namespace platform::foundation

namespace velnor {

// The last process-note attempt that ended without a note.
struct ProcessNoteGenerationAttempt {
    ProcessNoteSourceOutcome outcome = ProcessNoteSourceOutcome::insufficientSource;
    std::string transcriptVersionID;
    std::string templateID;
    std::string promptVersion;
    bool operator==(const ProcessNoteGenerationAttempt&) const = default;
    static constexpr auto fields() {
        using R = ProcessNoteGenerationAttempt;
        using platform::foundation::field;
        return std::make_tuple(field("outcome", &R::outcome), field("transcriptVersionID", &R::transcriptVersionID),
                               field("templateID", &R::templateID), field("promptVersion", &R::promptVersion));
    }
};

struct GeneratedNoteRecordMetadata {
    UUID id;
    UUID sessionID;
    GeneratedNoteType type = GeneratedNoteType::process;
    std::string templateID;
    std::string title;
    std::string contentText;
    std::optional<Data> contentJSON;
    std::string sourceTranscriptVersionID;
    std::optional<std::string> sourceContextVersionID;
    std::string model;
    std::string promptVersion;
    Date generatedAt;
    Date updatedAt;
    std::optional<Date> userEditedAt;
    GeneratedNoteGenerationStatus generationStatus = GeneratedNoteGenerationStatus::generated;
    bool operator==(const GeneratedNoteRecordMetadata&) const = default;
    static constexpr auto fields() {
        using R = GeneratedNoteRecordMetadata;
        using platform::foundation::field;
        return std::make_tuple(
            field("id", &R::id), field("sessionID", &R::sessionID), field("type", &R::type),
            field("templateID", &R::templateID), field("title", &R::title), field("contentText", &R::contentText),
            field("contentJSON", &R::contentJSON), field("sourceTranscriptVersionID", &R::sourceTranscriptVersionID),
            field("sourceContextVersionID", &R::sourceContextVersionID), field("model", &R::model),
            field("promptVersion", &R::promptVersion), field("generatedAt", &R::generatedAt),
            field("updatedAt", &R::updatedAt), field("userEditedAt", &R::userEditedAt),
            field("generationStatus", &R::generationStatus));
    }
};

// Receipt of a process-note job still running on the generation service.
struct PendingProcessNoteMetadata {
    UUID sessionID;
    std::string requestID;
    std::string jobID;
    Data accountHash;   // SHA-256 of the account identifier's UTF-8 bytes
    Data endpointHash;  // SHA-256 of the service address's absolute URL text
    bool includeICD10Coding = false;
    Date createdAt;

    // Whether the receipt may be resumed under this account and address; a
    // malformed receipt never matches.
    bool matches(std::string_view accountID, std::string_view serviceURL) const;

    bool operator==(const PendingProcessNoteMetadata&) const = default;
    static constexpr auto fields() {
        using R = PendingProcessNoteMetadata;
        using platform::foundation::field;
        return std::make_tuple(field("sessionID", &R::sessionID), field("requestID", &R::requestID),
                               field("jobID", &R::jobID), field("accountHash", &R::accountHash),
                               field("endpointHash", &R::endpointHash),
                               field("includeICD10Coding", &R::includeICD10Coding), field("createdAt", &R::createdAt));
    }
};

struct ICD10CodingGenerationMetadata {
    bool icd10CMCodingEnabled = false;
    std::optional<std::string> codeSetVersion;
    std::optional<std::string> primaryCode;
    std::optional<std::string> secondaryCode;
    bool clinicianReviewRequired = false;
    std::optional<std::string> confidence;
    std::optional<std::string> codingBasis;
    std::optional<std::string> noSuggestionRationale;
    std::optional<std::vector<std::string>> primarySourceEvidence;
    std::optional<std::vector<std::string>> secondarySourceEvidence;
    bool operator==(const ICD10CodingGenerationMetadata&) const = default;
    static constexpr auto fields() {
        using R = ICD10CodingGenerationMetadata;
        using platform::foundation::field;
        return std::make_tuple(
            field("icd10CMCodingEnabled", &R::icd10CMCodingEnabled), field("codeSetVersion", &R::codeSetVersion),
            field("primaryCode", &R::primaryCode), field("secondaryCode", &R::secondaryCode),
            field("clinicianReviewRequired", &R::clinicianReviewRequired), field("confidence", &R::confidence),
            field("codingBasis", &R::codingBasis), field("noSuggestionRationale", &R::noSuggestionRationale),
            field("primarySourceEvidence", &R::primarySourceEvidence),
            field("secondarySourceEvidence", &R::secondarySourceEvidence));
    }
};

struct GeneratedNotesMetadata {
    std::optional<bool> usesAutomaticDraftTemplate;
    std::optional<GeneratedNoteRecordMetadata> clinical;
    std::optional<GeneratedNoteRecordMetadata> process;
    std::optional<PriorProcessNoteContextGenerationMetadata> priorProcessNoteContext;
    std::optional<std::string> noteGenerationTranscriptText;
    std::optional<ProcessNoteGenerationAttempt> lastProcessNoteAttempt;
    std::optional<std::string> generatedSessionSubtitle;
    std::optional<PendingProcessNoteMetadata> pendingProcessNoteMetadata;
    std::optional<bool> pendingSubtitleUserEdited;
    std::optional<ICD10CodingGenerationMetadata> icd10Coding;
    std::optional<std::string> riskSafeguardingStatus;
    std::vector<std::string> sourceLimitations;
    std::vector<std::string> warnings;

    // A new session's metadata: only usesAutomaticDraftTemplate, set.
    static GeneratedNotesMetadata newSession();
    bool isNewSessionValue() const { return *this == newSession(); }

    bool operator==(const GeneratedNotesMetadata&) const = default;
    static constexpr auto fields() {
        using R = GeneratedNotesMetadata;
        using platform::foundation::field;
        return std::make_tuple(
            field("usesAutomaticDraftTemplate", &R::usesAutomaticDraftTemplate), field("clinical", &R::clinical),
            field("process", &R::process), field("priorProcessNoteContext", &R::priorProcessNoteContext),
            field("noteGenerationTranscriptText", &R::noteGenerationTranscriptText),
            field("lastProcessNoteAttempt", &R::lastProcessNoteAttempt),
            field("generatedSessionSubtitle", &R::generatedSessionSubtitle),
            field("pendingProcessNoteMetadata", &R::pendingProcessNoteMetadata),
            field("pendingSubtitleUserEdited", &R::pendingSubtitleUserEdited), field("icd10Coding", &R::icd10Coding),
            field("riskSafeguardingStatus", &R::riskSafeguardingStatus),
            field("sourceLimitations", &R::sourceLimitations), field("warnings", &R::warnings));
    }
};

// The note text without its ICD-10 coding paragraphs and lines.
std::string removingICD10CodingParagraphs(std::string_view text);

// The recorded attempt's outcome while it still applies to the session.
std::optional<ProcessNoteSourceOutcome> applicableProcessNoteAttemptOutcome(
    const std::optional<GeneratedNotesMetadata>& metadata, const std::optional<std::string>& transcriptVersionID,
    const std::string& effectiveTemplateID, const NoteTemplateLookup& templates);

bool processNoteOutdatedByTranscript(const std::optional<GeneratedNotesMetadata>& metadata,
                                     const std::optional<std::string>& transcriptVersionID,
                                     const std::optional<std::string>& processNoteText);

bool processNoteOutdatedByContext(const std::optional<GeneratedNotesMetadata>& metadata,
                                  const std::optional<std::string>& contextVersionID,
                                  const std::optional<std::string>& processNoteText,
                                  const std::optional<std::string>& processNoteTemplateID,
                                  const std::string& effectiveTemplateID, const NoteTemplateLookup& templates);

struct SubtitleAdoption {
    bool replaceAllowed = false;
    std::optional<std::string> subtitle;  // normalised; absent when not allowed
    bool operator==(const SubtitleAdoption&) const = default;
};

// The first seven words of a generated subtitle, joined by single spaces;
// absent when nothing remains.
std::optional<std::string> normalizedGeneratedSubtitle(const std::optional<std::string>& subtitle);

SubtitleAdoption generatedSubtitleAdoption(const std::optional<std::string>& currentSubtitle,
                                           const std::optional<std::string>& previousGeneratedSubtitle,
                                           const std::optional<std::string>& newGeneratedSubtitle);

}  // namespace velnor
