#pragma once

// A session's generated documents (a JSON array in the session record's
// generatedDocuments), their kinds and the report set-up they carry.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/documents/enum_coding.h"
#include "model/documents/generated_notes_metadata.h"
#include "model/documents/note_templates.h"

namespace velnor {

enum class GeneratedDocumentKind {
    gpReferral,
    clientSessionSummary,
    clientHomework,
    workSchoolExcuse,
    providerProgressLetter,
    customClientDocument,
    formulation,
    gpLetter,
    referralLetter,
    startingLetter,
    endingLetter,
    processNote,
    icd10Coding,
};

enum class GeneratedDocumentGenerationStatus {
    pendingNoteGeneration,
    generating,
    generated,
    edited,
    insufficientContent,
    failed,
};

enum class ReportGenerationProfileID { standardReportV1, longitudinalAssessmentV1 };

VELNOR_RAW_CASES(GeneratedDocumentKind, {GeneratedDocumentKind::gpReferral, "GP Referral"},
                 {GeneratedDocumentKind::clientSessionSummary, "Client Session Summary"},
                 {GeneratedDocumentKind::clientHomework, "Client Homework"},
                 {GeneratedDocumentKind::workSchoolExcuse, "Work/School Excuse"},
                 {GeneratedDocumentKind::providerProgressLetter, "Provider Progress Letter"},
                 {GeneratedDocumentKind::customClientDocument, "Custom Client Document"},
                 {GeneratedDocumentKind::formulation, "Formulation"}, {GeneratedDocumentKind::gpLetter, "GP Letter"},
                 {GeneratedDocumentKind::referralLetter, "Referral letter"},
                 {GeneratedDocumentKind::startingLetter, "Starting letter"},
                 {GeneratedDocumentKind::endingLetter, "Ending letter"},
                 {GeneratedDocumentKind::processNote, "Process Note"},
                 {GeneratedDocumentKind::icd10Coding, "ICD-10 Coding"})
VELNOR_RAW_CASES(GeneratedDocumentGenerationStatus,
                 {GeneratedDocumentGenerationStatus::pendingNoteGeneration, "pending_note_generation"},
                 {GeneratedDocumentGenerationStatus::generating, "generating"},
                 {GeneratedDocumentGenerationStatus::generated, "generated"},
                 {GeneratedDocumentGenerationStatus::edited, "edited"},
                 {GeneratedDocumentGenerationStatus::insufficientContent, "insufficient_content"},
                 {GeneratedDocumentGenerationStatus::failed, "failed"})
VELNOR_RAW_CASES(ReportGenerationProfileID, {ReportGenerationProfileID::standardReportV1, "standard_report_v1"},
                 {ReportGenerationProfileID::longitudinalAssessmentV1, "longitudinal_assessment_v1"})

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::GeneratedDocumentKind)
VELNOR_CODED_ENUM(velnor::GeneratedDocumentGenerationStatus)
VELNOR_CODED_ENUM(velnor::ReportGenerationProfileID)
}  // namespace platform::foundation

namespace velnor {

// The title shown for a kind; differs from the raw value for two kinds.
std::string displayTitle(GeneratedDocumentKind kind);
std::optional<std::string> builtInTemplateID(GeneratedDocumentKind kind);

// The kinds the application offers, ordered by display title.
std::vector<GeneratedDocumentKind> offeredDocumentKinds();

// The offered kind whose built-in template id is exactly templateID.
std::optional<GeneratedDocumentKind> documentKindFromBuiltInTemplateID(std::string_view templateID);

struct ReportGenerationConfiguration {
    std::optional<std::string> recipientName;
    std::optional<std::string> recipientAddress;
    std::optional<std::string> clientDateOfBirth;
    std::optional<std::string> clientAddress;
    std::optional<std::string> assessmentDates;
    std::optional<std::string> clinicianRole;
    std::optional<std::string> clinicianRegistration;
    std::optional<std::string> diagnosticFramework;
    std::optional<std::string> clinicianConfirmedConclusion;
    std::optional<std::string> collateralInformation;
    std::optional<std::string> psychometricInformation;
    std::optional<std::string> additionalInstructions;
    bool includeCurrentTranscript = false;
    bool includeCurrentNote = false;
    bool includePriorNotes = false;
    bool includeClientHistory = false;
    bool includeAdditionalContext = false;
    bool operator==(const ReportGenerationConfiguration&) const = default;
    static constexpr auto fields() {
        using R = ReportGenerationConfiguration;
        using platform::foundation::field;
        return std::make_tuple(
            field("recipientName", &R::recipientName), field("recipientAddress", &R::recipientAddress),
            field("clientDateOfBirth", &R::clientDateOfBirth), field("clientAddress", &R::clientAddress),
            field("assessmentDates", &R::assessmentDates), field("clinicianRole", &R::clinicianRole),
            field("clinicianRegistration", &R::clinicianRegistration),
            field("diagnosticFramework", &R::diagnosticFramework),
            field("clinicianConfirmedConclusion", &R::clinicianConfirmedConclusion),
            field("collateralInformation", &R::collateralInformation),
            field("psychometricInformation", &R::psychometricInformation),
            field("additionalInstructions", &R::additionalInstructions),
            field("includeCurrentTranscript", &R::includeCurrentTranscript),
            field("includeCurrentNote", &R::includeCurrentNote), field("includePriorNotes", &R::includePriorNotes),
            field("includeClientHistory", &R::includeClientHistory),
            field("includeAdditionalContext", &R::includeAdditionalContext));
    }
};

struct GeneratedSessionDocument {
    UUID id;
    GeneratedDocumentKind kind = GeneratedDocumentKind::customClientDocument;
    std::optional<std::string> documentTemplateID;
    std::string title;
    std::string text;
    std::optional<Data> richTextData;
    std::optional<std::vector<std::string>> sourceLimitations;
    std::optional<std::vector<std::string>> warnings;
    std::optional<GeneratedDocumentGenerationStatus> generationStatus;
    std::optional<ReportGenerationConfiguration> reportConfiguration;
    std::optional<NoteGenerationContext> generationContext;
    std::optional<ProcessNoteGenerationAttempt> lastProcessNoteAttempt;
    std::optional<PendingProcessNoteMetadata> pendingProcessNoteMetadata;
    Date createdAt;
    Date updatedAt;

    // documentTemplateID, else the kind's built-in template id.
    std::optional<std::string> effectiveTemplateID() const;
    // For a process note: its template id without the "note-template:" prefix.
    std::optional<std::string> processNoteTemplateID() const;
    bool isReport() const;
    // The text after "report-template:" for a report.
    std::optional<std::string> reportTemplateID() const;
    bool isCompletedProcessNote() const;

    bool operator==(const GeneratedSessionDocument&) const = default;
    static constexpr auto fields() {
        using R = GeneratedSessionDocument;
        using platform::foundation::field;
        return std::make_tuple(
            field("id", &R::id), field("kind", &R::kind), field("documentTemplateID", &R::documentTemplateID),
            field("title", &R::title), field("text", &R::text), field("richTextData", &R::richTextData),
            field("sourceLimitations", &R::sourceLimitations), field("warnings", &R::warnings),
            field("generationStatus", &R::generationStatus), field("reportConfiguration", &R::reportConfiguration),
            field("generationContext", &R::generationContext),
            field("lastProcessNoteAttempt", &R::lastProcessNoteAttempt),
            field("pendingProcessNoteMetadata", &R::pendingProcessNoteMetadata), field("createdAt", &R::createdAt),
            field("updatedAt", &R::updatedAt));
    }
};

}  // namespace velnor
