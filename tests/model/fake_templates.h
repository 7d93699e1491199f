#pragma once

#include <map>
#include <string>

#include "model/documents/note_templates.h"

namespace velnor::test {

// A fixed list of note templates.
class FakeNoteTemplates : public NoteTemplateLookup {
public:
    FakeNoteTemplates() {
        contexts_["psychodynamic-note"] = NoteGenerationContext::therapy;
        contexts_["soap-note"] = NoteGenerationContext::therapy;
        contexts_["supervision-note"] = NoteGenerationContext::clinicalSupervision;
        contexts_["meeting-note"] = NoteGenerationContext::professionalMeeting;
    }
    std::optional<NoteTemplateSummary> templateWithID(const std::optional<std::string>& id) const override {
        if (!id) return std::nullopt;
        const auto it = contexts_.find(*id);
        if (it == contexts_.end()) return std::nullopt;
        return NoteTemplateSummary{it->first, it->second};
    }

private:
    std::map<std::string, NoteGenerationContext> contexts_;
};

}  // namespace velnor::test
