#include "generation/process_note.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "model/documents/text.h"

namespace velnor {

namespace {
std::string lowerForReference(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
}  // namespace

std::string ProxyProcessNoteRequestBody::encodedBody() const {
    std::string bytes = json::encode(*this);
    if (bytes.size() > kProcessNoteBodyByteLimit)
        throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::processNoteInputTooLarge);
    return bytes;
}

std::string ProxyProcessNoteRequestBody::clientReference(const std::optional<std::string>& clientName,
                                                         bool anonymize) {
    static const std::string kTheClient = "the client";
    if (anonymize || !clientName) return kTheClient;
    const std::string name(text::trimmed(*clientName));
    if (name.empty()) return kTheClient;
    const std::string lower = lowerForReference(name);
    if (lower == "unknown" || lower == "client" || lower == "the client" || lower == "untitled" ||
        lower == "new client")
        return kTheClient;
    static const std::regex initials(R"(^[A-Za-z](?:\.?\s*[A-Za-z]\.?)?$)");
    if (std::regex_match(name, initials)) return kTheClient;
    const auto pieces = text::words(name);
    return pieces.empty() ? kTheClient : std::string(pieces.front());
}

InteractionKindAndTemplateName interactionKindAndTemplateName(NoteGenerationContext context, const std::string& title) {
    switch (context) {
    case NoteGenerationContext::therapy: return {};
    case NoteGenerationContext::clinicalSupervision: return {"clinical_supervision", title};
    case NoteGenerationContext::professionalMeeting: return {"professional_meeting", title};
    }
    return {};
}

std::string processNotePromptVersion(NoteGenerationContext context) {
    switch (context) {
    case NoteGenerationContext::therapy: return "velnor_notes_v58";
    case NoteGenerationContext::clinicalSupervision: return "velnor_supervision_notes_v3";
    case NoteGenerationContext::professionalMeeting: return "velnor_professional_meeting_notes_v1";
    }
    return "velnor_notes_v58";
}

ProxyGeneratedProcessNotePayload ProxyGeneratedProcessNotePayload::from(const ProxyProcessNoteResponseBody& body) {
    return {body.model,      body.sessionSubtitle,   body.riskSafeguardingStatus, body.processNote,
            body.icdCoding,  body.sourceLimitations, body.warnings};
}

std::string ProcessNoteGenerationResult::noteText() const {
    std::string joined;
    for (size_t i = 0; i < processNote.sections.size(); ++i) {
        const auto& s = processNote.sections[i];
        if (i > 0) joined += "\n\n";
        joined += text::trimmed(s.heading);
        joined += "\n";
        joined += text::trimmed(s.content);
    }
    return std::string(text::trimmed(joined));
}

bool ProcessNoteGenerationResult::hasSubstantiveNote() const {
    return std::any_of(processNote.sections.begin(), processNote.sections.end(),
                       [](const auto& s) { return !text::trimmed(s.content).empty(); });
}

ProcessNoteGenerationResult makeProcessNoteGenerationResult(const ProxyGeneratedProcessNotePayload& payload,
                                                            bool includeICD10Coding) {
    if (!payload.processNote) throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::emptyOutput);
    ProcessNoteGenerationResult result;
    result.model = payload.model;
    result.sessionSubtitle = payload.sessionSubtitle;
    result.riskSafeguardingStatus = payload.riskSafeguardingStatus;
    result.processNote = *payload.processNote;
    if (includeICD10Coding && payload.icdCoding) result.icdCoding = payload.icdCoding->validated();
    result.sourceLimitations = payload.sourceLimitations.value_or(std::vector<std::string>{});
    result.warnings = payload.warnings.value_or(std::vector<std::string>{});
    if (!result.hasSubstantiveNote())
        throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::insufficientTherapeuticContent);
    return result;
}

std::string ProcessNoteSourceKey::canonicalTemplateID(const NoteTemplateLookup& templates,
                                                      const std::optional<std::string>& templateID) {
    static const std::string kFallback = "psychodynamic-note";
    if (!templateID) return kFallback;
    if (*templateID == "uk-clinical-note" || *templateID == "brief_ehr_record_request_clinical_note_v1")
        return kFallback;
    if (const auto found = templates.templateWithID(templateID)) return found->id;
    return kFallback;
}

ProcessNoteSourceKey ProcessNoteSourceKey::current(const NoteTemplateLookup& templates,
                                                   const std::string& transcriptVersionID,
                                                   const std::optional<std::string>& contextVersionID,
                                                   const std::string& templateID) {
    return {transcriptVersionID, contextVersionID, canonicalTemplateID(templates, templateID)};
}

ProcessNoteSourceKey ProcessNoteSourceKey::stored(const NoteTemplateLookup& templates,
                                                  const std::string& transcriptVersionID,
                                                  const std::optional<std::string>& contextVersionID,
                                                  const std::optional<std::string>& templateID) {
    return {transcriptVersionID, contextVersionID, canonicalTemplateID(templates, templateID)};
}

bool isNonTherapyNoteWorkflow(const NoteTemplateLookup& templates, const std::optional<std::string>& templateID,
                              const std::optional<std::string>& promptVersion, const std::string& fallbackTemplateID) {
    if (promptVersion && (*promptVersion == "velnor_professional_meeting_notes_v1" ||
                          *promptVersion == "velnor_supervision_notes_v1" ||
                          *promptVersion == "velnor_supervision_notes_v2" ||
                          *promptVersion == "velnor_supervision_notes_v3"))
        return true;
    const auto found = templates.templateWithID(templateID ? templateID : std::optional<std::string>(fallbackTemplateID));
    return found && found->generationContext != NoteGenerationContext::therapy;
}

}  // namespace velnor
