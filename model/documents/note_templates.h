#pragma once

// What the stored documents need to know about note templates. The templates
// themselves live with the documents area; this folder only looks them up
// through NoteTemplateLookup.

#include <optional>
#include <string>

#include "model/documents/enum_coding.h"

namespace velnor {

enum class NoteGenerationContext { therapy, clinicalSupervision, professionalMeeting };

VELNOR_RAW_CASES(NoteGenerationContext, {NoteGenerationContext::therapy, "therapy"},
                 {NoteGenerationContext::clinicalSupervision, "clinical_supervision"},
                 {NoteGenerationContext::professionalMeeting, "professional_meeting"})

// The part of a note template the note rules read.
struct NoteTemplateSummary {
    std::string id;
    NoteGenerationContext generationContext = NoteGenerationContext::therapy;
    bool operator==(const NoteTemplateSummary&) const = default;
};

class NoteTemplateLookup {
public:
    virtual ~NoteTemplateLookup() = default;
    // The first template (built-in, then custom) whose id equals id exactly;
    // none for an absent id or no match.
    virtual std::optional<NoteTemplateSummary> templateWithID(const std::optional<std::string>& id) const = 0;
};

// The prompt version notes of a context are generated with today.
std::string currentPromptVersion(NoteGenerationContext context);

// The current prompt version for a template id; an unknown id counts as therapy.
std::string currentPromptVersion(const NoteTemplateLookup& templates, const std::optional<std::string>& templateID);

// True for the supervision and professional-meeting prompt versions.
bool isNonTherapyPromptVersion(const std::optional<std::string>& promptVersion);

// A note written for supervision or a professional meeting: by its prompt
// version, else by the context of its template (or the fallback template).
bool isNonTherapyProcessNote(const NoteTemplateLookup& templates, const std::optional<std::string>& templateID,
                             const std::optional<std::string>& promptVersion,
                             const std::optional<std::string>& fallbackTemplateID);

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::NoteGenerationContext)
}
