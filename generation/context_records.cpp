#include "generation/context_records.h"

#include "generation/errors.h"
#include "generation/fingerprint.h"
#include "model/documents/text.h"

namespace velnor {

namespace {
struct SummarySourcesDigest {
    std::string model;
    std::string promptVersion;
    std::vector<AdditionalContextSource> sources;
    static constexpr auto fields() {
        using R = SummarySourcesDigest;
        using platform::foundation::field;
        return std::make_tuple(field("model", &R::model), field("promptVersion", &R::promptVersion),
                               field("sources", &R::sources));
    }
};
constexpr const char* kSummaryPromptVersion = "velnor_additional_context_summary_v1";
}  // namespace

std::string additionalContextSourcesFingerprint(const std::vector<AdditionalContextSource>& normalizedSources) {
    return jsonSHA256Hex(SummarySourcesDigest{kAdditionalContextSummaryModel, kSummaryPromptVersion, normalizedSources});
}

std::string additionalContextSummaryRequestKey(const std::vector<AdditionalContextSource>& normalizedSources,
                                               const UUID& clientID) {
    return generationSourceFingerprint("summarize-additional-context",
                                       {kSummaryPromptVersion, kAdditionalContextSummaryModel, clientID.uuidString(),
                                        additionalContextSourcesFingerprint(normalizedSources)});
}

ValidatedPriorContext validatePriorContextOutcome(const std::optional<RunningFormulationOutcome>& status,
                                                  const std::optional<std::string>& priorContext) {
    const std::string text(text::trimmed(priorContext.value_or("")));
    if (status == RunningFormulationOutcome::generated && !text.empty()) return {*status, text};
    if (status == RunningFormulationOutcome::insufficientSource && text.empty()) return {*status, ""};
    throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::invalidResponse);
}

}  // namespace velnor
