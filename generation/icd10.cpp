#include "generation/icd10.h"

#include <algorithm>
#include <cctype>

#include "model/documents/text.h"

namespace velnor {

namespace {
using Suggestion = NoteGenerationResult::ICD10CodeSuggestion;
using Coding = NoteGenerationResult::ICD10Coding;
using R = ICD10NoSuggestionRationale;

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
std::string upperASCII(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}
std::string trimmedLower(std::string_view s) { return lowerASCII(text::trimmed(s)); }

bool isAcceptedBasis(const std::string& basis) {
    return basis == "explicit_clinician_diagnosis" || basis == "documented_reason_for_encounter" ||
           basis == "symptom_based_suggestion" || basis == "insufficient_evidence";
}

// The coding's confidence when it is one of the three words, else "low".
std::string normalizedConfidence(const std::string& confidence) {
    const std::string c = trimmedLower(confidence);
    return (c == "high" || c == "medium" || c == "low") ? c : "low";
}
}  // namespace

const std::unordered_map<std::string, ICD10TherapyCode>& ICD10TherapyCode::catalogueIndex() {
    static const std::unordered_map<std::string, ICD10TherapyCode> index = [] {
        std::unordered_map<std::string, ICD10TherapyCode> out;
        for (const auto& row : curatedCatalogue()) out.emplace(upperASCII(row.code), row);
        return out;
    }();
    return index;
}

std::optional<ICD10TherapyCode> ICD10TherapyCode::lookup(std::string_view code) {
    const auto& index = catalogueIndex();
    const auto it = index.find(upperASCII(text::trimmed(code)));
    if (it == index.end()) return std::nullopt;
    return it->second;
}

const ICD10TherapyCodeSetPayload& ICD10TherapyCodeSetPayload::curatedTherapySet() {
    static const ICD10TherapyCodeSetPayload payload = [] {
        ICD10TherapyCodeSetPayload p{"velnor_icd10cm_therapy_curated_v1", "code | label | recognition hint", {}};
        for (const auto& row : ICD10TherapyCode::curatedCatalogue())
            p.rows.push_back(row.code + " | " + row.label + " | " + row.recognitionHint);
        return p;
    }();
    return payload;
}

std::variant<Suggestion, R> Suggestion::validated() const {
    const auto row = ICD10TherapyCode::lookup(code);
    if (!row) return R::codeNotInApprovedSet;
    const std::string basis = trimmedLower(codingBasis);
    if (!isAcceptedBasis(basis)) return R::codingOutputInconsistent;
    std::vector<std::string> evidence;
    for (const auto& e : sourceEvidence) {
        const auto t = text::trimmed(e);
        if (!t.empty()) evidence.emplace_back(t);
    }
    if (evidence.empty()) return R::sourceEvidenceMissing;
    if (upperASCII(row->code).starts_with("F") && basis != "explicit_clinician_diagnosis")
        return R::noClinicianDocumentedDiagnosis;
    return Suggestion{row->code, row->label, basis, std::move(evidence)};
}

Coding Coding::noSuggestion(std::string_view reason, R rationale) {
    Coding c;
    c.clinicianReviewRequired = true;
    c.confidence = "low";
    c.codingBasis = "insufficient_evidence";
    c.reason = std::string(text::trimmed(reason));
    c.noSuggestionRationale = rawValue(rationale);
    return c;
}

R Coding::inferredNoSuggestionRationale() const {
    const std::string c = normalizedConfidence(confidence);
    if (!clinicianReviewRequired) return R::codingOutputInconsistent;
    if (c == "low" && primary) return R::codingOutputInconsistent;
    if (secondary && c != "high") return R::codingOutputInconsistent;
    if (!primary) return R::insufficientCodingEvidence;
    const auto p = primary->validated();
    if (const auto* why = std::get_if<R>(&p)) return *why;
    return R::codingOutputInconsistent;
}

Coding Coding::validated() const {
    const std::string c = normalizedConfidence(confidence);
    if (!clinicianReviewRequired) return noSuggestion(reason, R::codingOutputInconsistent);
    if (c == "low") {
        if (primary) return noSuggestion(reason, R::codingOutputInconsistent);
        if (noSuggestionRationale) {
            if (const auto given = fromRawValue<R>(std::string(text::trimmed(*noSuggestionRationale))))
                return noSuggestion(reason, *given);
        }
        return noSuggestion(reason, inferredNoSuggestionRationale());
    }
    if (c == "medium" && secondary) return noSuggestion(reason, R::codingOutputInconsistent);
    if (!primary) return noSuggestion(reason, R::insufficientCodingEvidence);
    const auto p = primary->validated();
    if (const auto* why = std::get_if<R>(&p)) return noSuggestion(reason, *why);
    const auto& kept = std::get<Suggestion>(p);
    if (trimmedLower(codingBasis) != kept.codingBasis) return noSuggestion(reason, R::codingOutputInconsistent);
    Coding out;
    out.primary = kept;
    if (secondary) {
        const auto s = secondary->validated();
        if (const auto* ks = std::get_if<Suggestion>(&s); ks && ks->code != kept.code) out.secondary = *ks;
    }
    out.clinicianReviewRequired = true;
    out.confidence = c;
    out.codingBasis = kept.codingBasis;
    out.reason = std::string(text::trimmed(reason));
    return out;
}

std::optional<std::string> icd10ReviewSummaryText(const std::optional<Coding>& coding) {
    if (!coding || !coding->clinicianReviewRequired) return std::nullopt;
    const std::string c = trimmedLower(coding->confidence);
    if (c != "high" && c != "medium") return std::nullopt;
    if (!coding->primary) return std::nullopt;
    const auto p = coding->primary->validated();
    const auto* primary = std::get_if<Suggestion>(&p);
    if (!primary) return std::nullopt;
    std::string out = "ICD-10-CM draft suggestion for clinician review: Primary: " + primary->code + " \u2014 " +
                      primary->label;
    if (c == "high" && coding->secondary) {
        const auto s = coding->secondary->validated();
        if (const auto* secondary = std::get_if<Suggestion>(&s); secondary && secondary->code != primary->code)
            out += "; Secondary: " + secondary->code + " \u2014 " + secondary->label;
    }
    return out + ".";
}

}  // namespace velnor
