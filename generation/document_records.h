#pragma once

// Document, formulation and report bodies and results, the prior-note
// payloads they carry, and the report source pack with its limits.

#include <optional>
#include <string>
#include <vector>

#include "generation/errors.h"
#include "generation/wire.h"
#include "model/documents/generated_session_document.h"
#include "model/documents/prior_process_note_context.h"

namespace velnor {

// --- prior process notes ---------------------------------------------------

struct PriorProcessNotePayload {
    struct Section {
        std::string heading;
        std::string content;
        static constexpr auto fields() {
            using R = Section;
            using platform::foundation::field;
            return std::make_tuple(field("heading", &R::heading), field("content", &R::content));
        }
    };
    std::string sessionID;
    std::string sessionDate;
    std::string sessionTitle;
    std::optional<std::string> sessionSubtitle;
    std::optional<std::string> processNoteTemplateName;
    std::string processNoteVersion;
    std::vector<Section> sections;
    static constexpr auto fields() {
        using R = PriorProcessNotePayload;
        using platform::foundation::field;
        return std::make_tuple(field("session_id", &R::sessionID), field("session_date", &R::sessionDate),
                               field("session_title", &R::sessionTitle),
                               field("session_subtitle", &R::sessionSubtitle),
                               field("process_note_template_name", &R::processNoteTemplateName),
                               field("process_note_version", &R::processNoteVersion),
                               field("sections", &R::sections));
    }
};

// One payload per item, in order; nothing trimmed or dropped.
std::vector<PriorProcessNotePayload> makePriorProcessNotePayloads(const std::vector<PriorProcessNoteContextItem>& items);

// User-perceived characters (extended grapheme clusters) of UTF-8 text.
int64_t userPerceivedCharacterCount(std::string_view text);
// UTF-16 code units of UTF-8 text.
int64_t utf16Length(std::string_view text);

// The material of a document or formulation request, normalised: present
// texts are not blank; every prior note has some section content.
struct DocumentGenerationSourceMaterial {
    std::optional<std::string> transcript;
    std::optional<std::string> processNote;
    std::vector<PriorProcessNoteContextItem> processNotes;

    static DocumentGenerationSourceMaterial make(const std::optional<std::string>& transcript,
                                                 const std::optional<std::string>& processNote,
                                                 const std::vector<PriorProcessNoteContextItem>& processNotes);
    // Characters of transcript, note and every prior note's texts (not ids or dates).
    int64_t characterCount() const;
};

// --- request bodies --------------------------------------------------------

// The session metadata of the three bodies; only the keys of the template
// id and type differ.
struct DocumentSessionMetadata {
    std::string sessionId;
    std::string sessionTitle;
    std::optional<std::string> clientName;
    std::optional<std::string> therapistName;
    std::string sessionDate;
    std::optional<std::string> startedAt;
    std::optional<std::string> endedAt;
    std::string templateId;
    std::string type;
    std::optional<std::string> processTemplateId;
};

struct ProxyDocumentRequestBody {
    struct SessionMetadata : DocumentSessionMetadata {
        static json::Value encodeJSON(const SessionMetadata& m);
        static SessionMetadata decodeJSON(const json::Value&);
    };
    std::string requestID;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion = "velnor_documents_v9";
    std::optional<std::map<std::string, std::string>> promptHashes;
    std::optional<std::string> masterPrompt;
    std::string documentTemplatePrompt;
    std::optional<JSONValue> responseFormat;
    std::string transcriptSource;
    std::string participantScope;
    std::optional<std::string> transcript;
    std::optional<std::string> processNote;
    std::optional<std::vector<PriorProcessNotePayload>> processNotes;
    std::optional<std::string> contextText;
    std::optional<std::string> additionalContextText;
    SessionMetadata sessionMetadata;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxyDocumentRequestBody;
        using platform::foundation::field;
        return std::make_tuple(
            field("requestID", &R::requestID), field("generationContractVersion", &R::generationContractVersion),
            field("promptVersion", &R::promptVersion), field("promptHashes", &R::promptHashes),
            field("masterPrompt", &R::masterPrompt), field("documentTemplatePrompt", &R::documentTemplatePrompt),
            field("responseFormat", &R::responseFormat), field("transcriptSource", &R::transcriptSource),
            field("participantScope", &R::participantScope), field("transcript", &R::transcript),
            field("processNote", &R::processNote), field("processNotes", &R::processNotes),
            field("contextText", &R::contextText), field("additionalContextText", &R::additionalContextText),
            field("sessionMetadata", &R::sessionMetadata), field("legalAcceptance", &R::legalAcceptance));
    }
};

struct ProxyFormulationRequestBody {
    struct SessionMetadata : DocumentSessionMetadata {
        static json::Value encodeJSON(const SessionMetadata& m);
        static SessionMetadata decodeJSON(const json::Value&);
    };
    std::string requestID;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion = "velnor_formulations_v10";
    std::optional<std::map<std::string, std::string>> promptHashes;
    std::optional<std::string> masterPrompt;
    std::string formulationTemplatePrompt;
    std::optional<JSONValue> responseFormat;
    std::string participantScope;
    std::optional<std::string> contextText;
    std::optional<std::string> additionalContextText;
    std::optional<std::string> clinicianHistoryText;
    std::vector<PriorProcessNotePayload> processNotes;
    SessionMetadata sessionMetadata;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxyFormulationRequestBody;
        using platform::foundation::field;
        return std::make_tuple(
            field("requestID", &R::requestID), field("generationContractVersion", &R::generationContractVersion),
            field("promptVersion", &R::promptVersion), field("promptHashes", &R::promptHashes),
            field("masterPrompt", &R::masterPrompt), field("formulationTemplatePrompt", &R::formulationTemplatePrompt),
            field("responseFormat", &R::responseFormat), field("participantScope", &R::participantScope),
            field("contextText", &R::contextText), field("additionalContextText", &R::additionalContextText),
            field("clinicianHistoryText", &R::clinicianHistoryText), field("processNotes", &R::processNotes),
            field("sessionMetadata", &R::sessionMetadata), field("legalAcceptance", &R::legalAcceptance));
    }
};

struct ReportGenerationSourceItem {
    enum class SourceType {
        currentSessionTranscript,
        currentSessionNote,
        priorSessionNote,
        clientHistory,
        additionalContext,
        collateralInformation,
        psychometricInformation,
    };
    std::string sourceID;
    SourceType sourceType = SourceType::currentSessionTranscript;
    std::string title;
    std::optional<std::string> date;
    std::optional<std::string> informant;
    std::string content;
    bool isTruncated = false;
    bool operator==(const ReportGenerationSourceItem&) const = default;
    static constexpr auto fields() {
        using R = ReportGenerationSourceItem;
        using platform::foundation::field;
        return std::make_tuple(field("source_id", &R::sourceID), field("source_type", &R::sourceType),
                               field("title", &R::title), field("date", &R::date), field("informant", &R::informant),
                               field("content", &R::content), field("is_truncated", &R::isTruncated));
    }
};
VELNOR_RAW_CASES(ReportGenerationSourceItem::SourceType,
                 {ReportGenerationSourceItem::SourceType::currentSessionTranscript, "current_session_transcript"},
                 {ReportGenerationSourceItem::SourceType::currentSessionNote, "current_session_note"},
                 {ReportGenerationSourceItem::SourceType::priorSessionNote, "prior_session_note"},
                 {ReportGenerationSourceItem::SourceType::clientHistory, "client_history"},
                 {ReportGenerationSourceItem::SourceType::additionalContext, "additional_context"},
                 {ReportGenerationSourceItem::SourceType::collateralInformation, "collateral_information"},
                 {ReportGenerationSourceItem::SourceType::psychometricInformation, "psychometric_information"})

struct ProxyReportRequestBody {
    struct SessionMetadata : DocumentSessionMetadata {
        static json::Value encodeJSON(const SessionMetadata& m);
        static SessionMetadata decodeJSON(const json::Value&);
    };
    std::string requestID;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion = "velnor_reports_v2";
    std::optional<std::map<std::string, std::string>> promptHashes;
    std::optional<std::string> masterPrompt;
    std::string reportTemplatePrompt;
    std::optional<JSONValue> responseFormat;
    std::string participantScope = "single_client";
    std::string generationProfileID;
    std::vector<ReportGenerationSourceItem> sources;
    ReportGenerationConfiguration reportConfiguration;
    SessionMetadata sessionMetadata;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxyReportRequestBody;
        using platform::foundation::field;
        return std::make_tuple(
            field("requestID", &R::requestID), field("generationContractVersion", &R::generationContractVersion),
            field("promptVersion", &R::promptVersion), field("promptHashes", &R::promptHashes),
            field("masterPrompt", &R::masterPrompt), field("reportTemplatePrompt", &R::reportTemplatePrompt),
            field("responseFormat", &R::responseFormat), field("participantScope", &R::participantScope),
            field("generationProfileID", &R::generationProfileID), field("sources", &R::sources),
            field("reportConfiguration", &R::reportConfiguration), field("sessionMetadata", &R::sessionMetadata),
            field("legalAcceptance", &R::legalAcceptance));
    }
};

inline constexpr size_t kReportBodyByteLimit = 4000000;

// --- results ---------------------------------------------------------------

struct GeneratedSection {
    std::string heading;
    std::string content;
    bool operator==(const GeneratedSection&) const = default;
    static constexpr auto fields() {
        using R = GeneratedSection;
        using platform::foundation::field;
        return std::make_tuple(field("heading", &R::heading), field("content", &R::content));
    }
};

struct DocumentGenerationResult {
    struct Document {
        std::string title;
        std::string documentType;
        std::string content;
        bool operator==(const Document&) const = default;
        static constexpr auto fields() {
            using R = Document;
            using platform::foundation::field;
            return std::make_tuple(field("title", &R::title), field("document_type", &R::documentType),
                                   field("content", &R::content));
        }
    };
    Document document;
    std::vector<std::string> warnings;
    std::vector<std::string> sourceLimitations;
    bool operator==(const DocumentGenerationResult&) const = default;
    static constexpr auto fields() {
        using R = DocumentGenerationResult;
        using platform::foundation::field;
        return std::make_tuple(field("document", &R::document), field("warnings", &R::warnings),
                               field("source_limitations", &R::sourceLimitations));
    }
};

struct FormulationGenerationResult {
    struct Formulation {
        using Section = GeneratedSection;
        std::string title;
        std::string templateName;
        std::vector<Section> sections;
        bool operator==(const Formulation&) const = default;
        static constexpr auto fields() {
            using R = Formulation;
            using platform::foundation::field;
            return std::make_tuple(field("title", &R::title), field("template_name", &R::templateName),
                                   field("sections", &R::sections));
        }
    };
    Formulation formulation;
    std::vector<std::string> usefulNotes;
    bool operator==(const FormulationGenerationResult&) const = default;
    static constexpr auto fields() {
        using R = FormulationGenerationResult;
        using platform::foundation::field;
        return std::make_tuple(field("formulation", &R::formulation), field("useful_notes", &R::usefulNotes));
    }
};

struct ReportGenerationResult {
    struct Report {
        using Section = GeneratedSection;
        std::string title;
        std::string reportType;
        std::vector<Section> sections;
        bool operator==(const Report&) const = default;
        static constexpr auto fields() {
            using R = Report;
            using platform::foundation::field;
            return std::make_tuple(field("title", &R::title), field("report_type", &R::reportType),
                                   field("sections", &R::sections));
        }
    };
    Report report;
    std::vector<std::string> warnings;
    std::vector<std::string> sourceLimitations;
    bool operator==(const ReportGenerationResult&) const = default;
    static constexpr auto fields() {
        using R = ReportGenerationResult;
        using platform::foundation::field;
        return std::make_tuple(field("report", &R::report), field("warnings", &R::warnings),
                               field("source_limitations", &R::sourceLimitations));
    }
};

struct ProxyDocumentResponseBody {
    std::optional<std::string> requestID;
    std::optional<DocumentGenerationResult::Document> document;
    std::optional<std::vector<std::string>> sourceLimitations;
    std::optional<std::vector<std::string>> warnings;
    static constexpr auto fields() {
        using R = ProxyDocumentResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("document", &R::document),
                               field("source_limitations", &R::sourceLimitations), field("warnings", &R::warnings));
    }
};

struct ProxyFormulationResponseBody {
    std::optional<std::string> requestID;
    std::optional<FormulationGenerationResult::Formulation> formulation;
    std::optional<std::vector<std::string>> usefulNotes;
    static constexpr auto fields() {
        using R = ProxyFormulationResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("formulation", &R::formulation),
                               field("useful_notes", &R::usefulNotes));
    }
};

struct ProxyReportResponseBody {
    std::optional<std::string> requestID;
    std::optional<ReportGenerationResult::Report> report;
    std::optional<std::vector<std::string>> sourceLimitations;
    std::optional<std::vector<std::string>> warnings;
    static constexpr auto fields() {
        using R = ProxyReportResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("report", &R::report),
                               field("source_limitations", &R::sourceLimitations), field("warnings", &R::warnings));
    }
};

// Missing output: emptyOutput; no usable content: the kind's insufficient case.
DocumentGenerationResult makeDocumentGenerationResult(const ProxyDocumentResponseBody& body);
FormulationGenerationResult makeFormulationGenerationResult(const ProxyFormulationResponseBody& body);
ReportGenerationResult makeReportGenerationResult(const std::optional<ReportGenerationResult::Report>& report,
                                                  const std::optional<std::vector<std::string>>& sourceLimitations,
                                                  const std::optional<std::vector<std::string>>& warnings);

// --- report source pack ----------------------------------------------------

// A client's attached context (clinician text or an uploaded document's text).
struct AdditionalContextSource {
    enum class Kind { clinicianEnteredText, uploadedDocument };
    std::string sourceID;
    Kind kind = Kind::clinicianEnteredText;
    std::string title;
    std::string content;
    bool operator==(const AdditionalContextSource&) const = default;
    static constexpr auto fields() {
        using R = AdditionalContextSource;
        using platform::foundation::field;
        return std::make_tuple(field("source_id", &R::sourceID), field("kind", &R::kind), field("title", &R::title),
                               field("content", &R::content));
    }
    // Identifier, title and text trimmed; a source with any of them empty dropped; order kept.
    static std::vector<AdditionalContextSource> normalized(const std::vector<AdditionalContextSource>& sources);
};
VELNOR_RAW_CASES(AdditionalContextSource::Kind,
                 {AdditionalContextSource::Kind::clinicianEnteredText, "clinician_entered_text"},
                 {AdditionalContextSource::Kind::uploadedDocument, "uploaded_document"})

struct ReportGenerationSourceMaterial {
    UUID currentSessionID;
    Date currentSessionDate;
    std::optional<std::string> currentTranscript;
    std::optional<std::string> currentNote;
    std::vector<PriorProcessNoteContextItem> priorNotes;
    std::optional<std::string> clientHistory;
    std::vector<AdditionalContextSource> additionalContextSources;
};

inline constexpr int64_t kReportSourceBudget = 650000;
inline constexpr int64_t kReportMaximumPriorNotes = 19;

// The ordered, checked source pack of a report; templateStructure is the
// report template's structure text. Throws ReportGenerationSourcePackError.
std::vector<ReportGenerationSourceItem> makeReportGenerationSources(const ReportGenerationSourceMaterial& material,
                                                                    const ReportGenerationConfiguration& configuration,
                                                                    std::string_view templateStructure);

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::ReportGenerationSourceItem::SourceType)
VELNOR_CODED_ENUM(velnor::AdditionalContextSource::Kind)
}
