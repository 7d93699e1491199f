#pragma once

// Small routines other areas of the store share: the normalisation of a
// stored generated document, the staleness test of a document generation
// run, the paragraph join used for notices, and the stamp a session's
// attribution record gets when it starts waiting for role confirmation.

#include <optional>
#include <string>
#include <vector>

#include "model/documents/generated_session_document.h"
#include "store/store_types.h"

namespace velnor {

struct SessionRecord;
struct SessionAttributionRecord;

// The titles of the template catalogues a document's title comes from.
// Until the catalogues exist no template is known, so titles fall back to
// the document's own or its kind's display title.
class DocumentTemplateTitles {
public:
    virtual ~DocumentTemplateTitles() = default;
    virtual std::optional<std::string> clientDocumentTemplateTitle(const std::string& /*id*/) const {
        return std::nullopt;
    }
    virtual std::optional<std::string> noteTemplateTitle(const std::optional<std::string>& /*id*/) const {
        return std::nullopt;
    }
    virtual std::optional<std::string> formulationTemplateTitle(const std::string& /*id*/) const {
        return std::nullopt;
    }
};

// Template id from the kind when absent, title by kind from the catalogues,
// rich text dropped; the text and every other field unchanged.
GeneratedSessionDocument normalizeGeneratedDocument(GeneratedSessionDocument document,
                                                    const DocumentTemplateTitles& templates);
std::vector<GeneratedSessionDocument> normalizeGeneratedDocuments(std::vector<GeneratedSessionDocument> documents,
                                                                  const DocumentTemplateTitles& templates);

// True when the run's document was removed or changed since the run began;
// never for a record of another session.
bool isArtifactRunStale(const ArtifactGenerationKey& key, const ArtifactGenerationRun& run,
                        const SessionRecord& record, const std::vector<GeneratedSessionDocument>& documents);

// The trimmed base, with the trimmed addition after one empty line unless
// the base already holds it or it is blank.
std::string appendingDistinctParagraph(const std::string& addition, const std::string& base);

// Marks the attribution as waiting for the user to confirm speaker roles;
// nothing is saved.
void stampAwaitingRoleConfirmation(SessionAttributionRecord& record);

// Seconds since 2001 as the shortest decimal text that reads back to the
// same double, always with a fractional part ("12.0").
std::string fingerprintSecondsText(double seconds);

}  // namespace velnor
