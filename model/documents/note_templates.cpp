#include "model/documents/note_templates.h"

namespace velnor {

std::string currentPromptVersion(NoteGenerationContext context) {
    switch (context) {
        case NoteGenerationContext::therapy: return "velnor_notes_v58";
        case NoteGenerationContext::clinicalSupervision: return "velnor_supervision_notes_v3";
        case NoteGenerationContext::professionalMeeting: return "velnor_professional_meeting_notes_v1";
    }
    return {};
}

std::string currentPromptVersion(const NoteTemplateLookup& templates, const std::optional<std::string>& templateID) {
    const auto found = templates.templateWithID(templateID);
    return currentPromptVersion(found ? found->generationContext : NoteGenerationContext::therapy);
}

bool isNonTherapyPromptVersion(const std::optional<std::string>& promptVersion) {
    if (!promptVersion) return false;
    return *promptVersion == "velnor_professional_meeting_notes_v1" || *promptVersion == "velnor_supervision_notes_v1" ||
           *promptVersion == "velnor_supervision_notes_v2" || *promptVersion == "velnor_supervision_notes_v3";
}

bool isNonTherapyProcessNote(const NoteTemplateLookup& templates, const std::optional<std::string>& templateID,
                             const std::optional<std::string>& promptVersion,
                             const std::optional<std::string>& fallbackTemplateID) {
    if (isNonTherapyPromptVersion(promptVersion)) return true;
    const auto found = templates.templateWithID(templateID ? templateID : fallbackTemplateID);
    return found && found->generationContext != NoteGenerationContext::therapy;
}

}  // namespace velnor
