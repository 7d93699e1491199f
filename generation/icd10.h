#pragma once

// The curated ICD-10-CM therapy catalogue sent with process-note requests,
// the coding records of a generated note, and the checks that keep either a
// cleaned suggestion for clinician review or a no-suggestion coding.

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "model/documents/enum_coding.h"
#include "platform/foundation/fields.h"

namespace velnor {

struct ICD10TherapyCode {
    std::string code;
    std::string label;
    std::string category;
    std::string recognitionHint;
    bool operator==(const ICD10TherapyCode&) const = default;
    static constexpr auto fields() {
        using R = ICD10TherapyCode;
        using platform::foundation::field;
        return std::make_tuple(field("code", &R::code), field("label", &R::label), field("category", &R::category),
                               field("recognitionHint", &R::recognitionHint));
    }

    // The 100 rows in order; built once.
    static const std::vector<ICD10TherapyCode>& curatedCatalogue();
    // Upper-cased code -> row.
    static const std::unordered_map<std::string, ICD10TherapyCode>& catalogueIndex();
    // Trims, upper-cases and looks the code up.
    static std::optional<ICD10TherapyCode> lookup(std::string_view code);
};

struct ICD10TherapyCodeSetPayload {
    std::string version;
    std::string format;
    std::vector<std::string> rows;
    bool operator==(const ICD10TherapyCodeSetPayload&) const = default;
    static constexpr auto fields() {
        using R = ICD10TherapyCodeSetPayload;
        using platform::foundation::field;
        return std::make_tuple(field("version", &R::version), field("format", &R::format), field("rows", &R::rows));
    }
    static const ICD10TherapyCodeSetPayload& curatedTherapySet();
};

enum class ICD10NoSuggestionRationale {
    insufficientCodingEvidence,
    noClinicianDocumentedDiagnosis,
    sourceEvidenceMissing,
    codeNotInApprovedSet,
    codingOutputInconsistent,
};
VELNOR_RAW_CASES(ICD10NoSuggestionRationale,
                 {ICD10NoSuggestionRationale::insufficientCodingEvidence, "insufficient_coding_evidence"},
                 {ICD10NoSuggestionRationale::noClinicianDocumentedDiagnosis, "no_clinician_documented_diagnosis"},
                 {ICD10NoSuggestionRationale::sourceEvidenceMissing, "source_evidence_missing"},
                 {ICD10NoSuggestionRationale::codeNotInApprovedSet, "code_not_in_approved_set"},
                 {ICD10NoSuggestionRationale::codingOutputInconsistent, "coding_output_inconsistent"})

// Namespace of the records of a generated process note.
struct NoteGenerationResult {
    struct ICD10CodeSuggestion {
        std::string code;
        std::string label;
        std::string codingBasis;
        std::vector<std::string> sourceEvidence;
        bool operator==(const ICD10CodeSuggestion&) const = default;
        static constexpr auto fields() {
            using R = ICD10CodeSuggestion;
            using platform::foundation::field;
            return std::make_tuple(field("code", &R::code), field("label", &R::label),
                                   field("coding_basis", &R::codingBasis),
                                   field("source_evidence", &R::sourceEvidence));
        }
        // A cleaned suggestion, or why none is kept.
        std::variant<ICD10CodeSuggestion, ICD10NoSuggestionRationale> validated() const;
    };

    struct ICD10Coding {
        std::optional<ICD10CodeSuggestion> primary;
        std::optional<ICD10CodeSuggestion> secondary;
        bool clinicianReviewRequired = false;
        std::string confidence;
        std::string codingBasis;
        std::string reason;
        std::optional<std::string> noSuggestionRationale;
        bool operator==(const ICD10Coding&) const = default;
        static constexpr auto fields() {
            using R = ICD10Coding;
            using platform::foundation::field;
            return std::make_tuple(field("primary", &R::primary), field("secondary", &R::secondary),
                                   field("clinician_review_required", &R::clinicianReviewRequired),
                                   field("confidence", &R::confidence), field("coding_basis", &R::codingBasis),
                                   field("reason", &R::reason),
                                   field("no_suggestion_rationale", &R::noSuggestionRationale));
        }
        static ICD10Coding noSuggestion(std::string_view reason, ICD10NoSuggestionRationale rationale);
        // The coding to keep.
        ICD10Coding validated() const;
        ICD10NoSuggestionRationale inferredNoSuggestionRationale() const;
    };

    struct ProcessNote {
        struct Section {
            std::string heading;
            std::string content;
            bool operator==(const Section&) const = default;
            static constexpr auto fields() {
                using R = Section;
                using platform::foundation::field;
                return std::make_tuple(field("heading", &R::heading), field("content", &R::content));
            }
        };
        std::string title;
        std::string templateID;
        std::vector<Section> sections;
        bool operator==(const ProcessNote&) const = default;
        static constexpr auto fields() {
            using R = ProcessNote;
            using platform::foundation::field;
            return std::make_tuple(field("title", &R::title), field("template_id", &R::templateID),
                                   field("sections", &R::sections));
        }
    };
};

// The one-line review text of a coding, or none.
std::optional<std::string> icd10ReviewSummaryText(const std::optional<NoteGenerationResult::ICD10Coding>& coding);

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::ICD10NoSuggestionRationale)
}
