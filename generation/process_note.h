#pragma once

// The process-note request body, the answer of the synchronous route, and
// the result the rest of the application reads.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "generation/errors.h"
#include "generation/icd10.h"
#include "generation/wire.h"
#include "model/documents/generated_notes_metadata.h"
#include "model/documents/note_templates.h"

namespace velnor {

enum class NoteSpeakerAttribution { labelled, unavailable, genericSpeakers };
VELNOR_RAW_CASES(NoteSpeakerAttribution, {NoteSpeakerAttribution::labelled, "labelled"},
                 {NoteSpeakerAttribution::unavailable, "unavailable"},
                 {NoteSpeakerAttribution::genericSpeakers, "generic_speakers"})

enum class NoteParticipantScope { singleClient, couple, notApplicable };
VELNOR_RAW_CASES(NoteParticipantScope, {NoteParticipantScope::singleClient, "single_client"},
                 {NoteParticipantScope::couple, "couple"}, {NoteParticipantScope::notApplicable, "not_applicable"})

inline constexpr size_t kProcessNoteBodyByteLimit = 2000000;

struct ProxyProcessNoteRequestBody {
    struct SessionMetadata {
        std::string sessionId;
        std::string sessionTitle;
        std::optional<std::string> clientName;
        std::optional<std::string> clientReference;
        std::string sessionDate;
        std::optional<std::string> startedAt;
        std::optional<std::string> endedAt;
        std::string processTemplateId;
        std::string transcriptVersionId;
        static constexpr auto fields() {
            using R = SessionMetadata;
            using platform::foundation::field;
            return std::make_tuple(field("sessionId", &R::sessionId), field("sessionTitle", &R::sessionTitle),
                                   field("clientName", &R::clientName), field("clientReference", &R::clientReference),
                                   field("sessionDate", &R::sessionDate), field("startedAt", &R::startedAt),
                                   field("endedAt", &R::endedAt), field("processTemplateId", &R::processTemplateId),
                                   field("transcriptVersionId", &R::transcriptVersionId));
        }
    };

    std::string requestID;
    bool includePartialResult = true;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion;
    std::optional<std::map<std::string, std::string>> promptHashes;
    std::optional<std::string> masterPrompt;
    std::optional<std::string> interactionKind;
    std::optional<std::string> processNoteTemplateName;
    std::string processNoteTemplatePrompt;
    std::optional<JSONValue> responseFormat;
    std::string transcriptSource;
    std::string speakerAttribution;
    std::string participantScope;
    bool anonymizeClientInNotes = false;
    bool referToTherapistInFirstPerson = false;
    bool includeProcessNoteQuotes = false;
    std::string processNoteDetailLevel;
    std::string transcript;
    std::optional<std::string> contextText;
    std::optional<std::string> additionalContextText;
    std::optional<ICD10TherapyCodeSetPayload> icd10CMCodeSet;
    SessionMetadata sessionMetadata;
    ProxyLegalAcceptance legalAcceptance;

    static constexpr auto fields() {
        using R = ProxyProcessNoteRequestBody;
        using platform::foundation::field;
        return std::make_tuple(
            field("requestID", &R::requestID), field("includePartialResult", &R::includePartialResult),
            field("generationContractVersion", &R::generationContractVersion),
            field("promptVersion", &R::promptVersion), field("promptHashes", &R::promptHashes),
            field("masterPrompt", &R::masterPrompt), field("interactionKind", &R::interactionKind),
            field("processNoteTemplateName", &R::processNoteTemplateName),
            field("processNoteTemplatePrompt", &R::processNoteTemplatePrompt),
            field("responseFormat", &R::responseFormat), field("transcriptSource", &R::transcriptSource),
            field("speakerAttribution", &R::speakerAttribution), field("participantScope", &R::participantScope),
            field("anonymizeClientInNotes", &R::anonymizeClientInNotes),
            field("referToTherapistInFirstPerson", &R::referToTherapistInFirstPerson),
            field("includeProcessNoteQuotes", &R::includeProcessNoteQuotes),
            field("processNoteDetailLevel", &R::processNoteDetailLevel), field("transcript", &R::transcript),
            field("contextText", &R::contextText), field("additionalContextText", &R::additionalContextText),
            field("icd10CMCodeSet", &R::icd10CMCodeSet), field("sessionMetadata", &R::sessionMetadata),
            field("legalAcceptance", &R::legalAcceptance));
    }

    // The JSON bytes; over 2,000,000 bytes throws processNoteInputTooLarge.
    std::string encodedBody() const;

    // "the client", or the first word of a usable client name.
    static std::string clientReference(const std::optional<std::string>& clientName, bool anonymize);
};

// Both absent for therapy; else the interaction kind and the template's title.
struct InteractionKindAndTemplateName {
    std::optional<std::string> interactionKind;
    std::optional<std::string> templateName;
};
InteractionKindAndTemplateName interactionKindAndTemplateName(NoteGenerationContext context, const std::string& title);

// The prompt version of a note template's context.
std::string processNotePromptVersion(NoteGenerationContext context);

struct ProxyProcessNoteResponseBody {
    std::optional<std::string> requestID;
    std::optional<std::string> model;
    std::optional<std::string> sessionSubtitle;
    std::optional<std::string> riskSafeguardingStatus;
    std::optional<NoteGenerationResult::ProcessNote> processNote;
    std::optional<NoteGenerationResult::ICD10Coding> icdCoding;
    std::optional<std::vector<std::string>> sourceLimitations;
    std::optional<std::vector<std::string>> warnings;
    static constexpr auto fields() {
        using R = ProxyProcessNoteResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("model", &R::model),
                               field("session_subtitle", &R::sessionSubtitle),
                               field("risk_safeguarding_status", &R::riskSafeguardingStatus),
                               field("process_note", &R::processNote), field("icd_coding", &R::icdCoding),
                               field("source_limitations", &R::sourceLimitations), field("warnings", &R::warnings));
    }
};

// The note-bearing members of an answer; no JSON form.
struct ProxyGeneratedProcessNotePayload {
    std::optional<std::string> model;
    std::optional<std::string> sessionSubtitle;
    std::optional<std::string> riskSafeguardingStatus;
    std::optional<NoteGenerationResult::ProcessNote> processNote;
    std::optional<NoteGenerationResult::ICD10Coding> icdCoding;
    std::optional<std::vector<std::string>> sourceLimitations;
    std::optional<std::vector<std::string>> warnings;

    static ProxyGeneratedProcessNotePayload from(const ProxyProcessNoteResponseBody& body);
};

struct ProcessNoteGenerationResult {
    std::optional<std::string> model;
    std::optional<PendingProcessNoteMetadata> metadataJob;
    std::optional<std::string> sessionSubtitle;
    std::optional<std::string> riskSafeguardingStatus;
    NoteGenerationResult::ProcessNote processNote;
    std::optional<NoteGenerationResult::ICD10Coding> icdCoding;
    std::vector<std::string> sourceLimitations;
    std::vector<std::string> warnings;
    bool operator==(const ProcessNoteGenerationResult&) const = default;
    static constexpr auto fields() {
        using R = ProcessNoteGenerationResult;
        using platform::foundation::field;
        return std::make_tuple(field("model", &R::model), field("metadataJob", &R::metadataJob),
                               field("session_subtitle", &R::sessionSubtitle),
                               field("risk_safeguarding_status", &R::riskSafeguardingStatus),
                               field("process_note", &R::processNote), field("icd_coding", &R::icdCoding),
                               field("source_limitations", &R::sourceLimitations), field("warnings", &R::warnings));
    }

    // Sections as trimmed heading, "\n", trimmed content, joined by "\n\n", trimmed.
    std::string noteText() const;
    // Some section's content is not blank.
    bool hasSubstantiveNote() const;
};

// The one check and assembly of a returned note: no note is emptyOutput; a
// coding that was not asked for is dropped, one that was is validated; no
// substantive section is insufficientTherapeuticContent.
ProcessNoteGenerationResult makeProcessNoteGenerationResult(const ProxyGeneratedProcessNotePayload& payload,
                                                            bool includeICD10Coding);

// Names what a note was written from, with the template id made canonical.
struct ProcessNoteSourceKey {
    std::string transcriptVersionID;
    std::optional<std::string> contextVersionID;
    std::string templateID;
    bool operator==(const ProcessNoteSourceKey&) const = default;

    static ProcessNoteSourceKey current(const NoteTemplateLookup& templates, const std::string& transcriptVersionID,
                                        const std::optional<std::string>& contextVersionID,
                                        const std::string& templateID);
    static ProcessNoteSourceKey stored(const NoteTemplateLookup& templates, const std::string& transcriptVersionID,
                                       const std::optional<std::string>& contextVersionID,
                                       const std::optional<std::string>& templateID);
    static std::string canonicalTemplateID(const NoteTemplateLookup& templates,
                                           const std::optional<std::string>& templateID);
};

// Supervision or professional-meeting workflow: by a listed prompt version,
// else by the template of templateID (fallbackTemplateID when none is given).
bool isNonTherapyNoteWorkflow(const NoteTemplateLookup& templates, const std::optional<std::string>& templateID,
                              const std::optional<std::string>& promptVersion, const std::string& fallbackTemplateID);

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::NoteSpeakerAttribution)
VELNOR_CODED_ENUM(velnor::NoteParticipantScope)
}
