// The rules of the generation records: catalogue and coding checks, client
// reference, note text, result assembly, source keys, report packs, answer
// decoding and the stored legal acceptance.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "generation/context_records.h"
#include "generation/document_records.h"
#include "generation/fingerprint.h"
#include "generation/job_records.h"
#include "generation/process_note.h"
#include "platform/crypto/sha256.h"
#include "platform/log/log.h"

namespace velnor {
namespace {

using platform::foundation::UUID;
using Suggestion = NoteGenerationResult::ICD10CodeSuggestion;
using Coding = NoteGenerationResult::ICD10Coding;
using R = ICD10NoSuggestionRationale;

Date at(const char* iso) { return *Date::fromISO8601(iso); }

TEST(ICD10Catalogue, HundredRowsInTwentyFourCategoriesStandingTogether) {
    const auto& rows = ICD10TherapyCode::curatedCatalogue();
    ASSERT_EQ(rows.size(), 100u);
    std::set<std::string> codes;
    std::vector<std::string> categoryOrder;
    int explicitlyDocumented = 0;
    for (const auto& row : rows) {
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        if (categoryOrder.empty() || categoryOrder.back() != row.category) categoryOrder.push_back(row.category);
        EXPECT_EQ(row.recognitionHint.back(), '.') << row.code;
        EXPECT_EQ(row.label.find(" | "), std::string::npos);
        EXPECT_EQ(row.recognitionHint.find(" | "), std::string::npos);
        if (row.recognitionHint.ends_with("explicitly documented.")) ++explicitlyDocumented;
    }
    EXPECT_EQ(std::set<std::string>(categoryOrder.begin(), categoryOrder.end()).size(), categoryOrder.size());
    EXPECT_EQ(categoryOrder.size(), 24u);
    EXPECT_EQ(categoryOrder.front(), "Anxiety / phobia");
    EXPECT_EQ(categoryOrder.back(), "Psychosocial / Z-code");
    EXPECT_EQ(explicitlyDocumented, 10);
    EXPECT_EQ(ICD10TherapyCode::lookup("F84.5")->label, "Asperger\u2019s syndrome");
    EXPECT_EQ(ICD10TherapyCode::lookup("F39")->recognitionHint,
              "Mood disorder stated but depression/bipolar type unclear.");
    EXPECT_EQ(ICD10TherapyCode::lookup(" \n f41.1 ")->code, "F41.1");
    EXPECT_FALSE(ICD10TherapyCode::lookup("F41.10"));
    EXPECT_EQ(ICD10TherapyCode::catalogueIndex().size(), 100u);
}

Suggestion suggestion(std::string code, std::string basis = "explicit_clinician_diagnosis",
                      std::vector<std::string> evidence = {"Diagnosed with GAD by psychiatrist."}) {
    return Suggestion{std::move(code), "whatever was returned", std::move(basis), std::move(evidence)};
}

Coding coding(std::optional<Suggestion> primary, std::string confidence, std::string basis = "explicit_clinician_diagnosis",
              std::optional<Suggestion> secondary = std::nullopt, bool review = true,
              std::optional<std::string> rationale = std::nullopt) {
    return Coding{std::move(primary), std::move(secondary), review, std::move(confidence), std::move(basis),
                  "  Because.  ", std::move(rationale)};
}

TEST(ICD10Coding, SuggestionChecks) {
    struct Case {
        Suggestion input;
        std::optional<R> refused;
    } cases[] = {
        {suggestion(" f41.1 "), std::nullopt},
        {suggestion("F41.10"), R::codeNotInApprovedSet},
        {suggestion("F41.1", "guess"), R::codingOutputInconsistent},
        {suggestion("F41.1", "explicit_clinician_diagnosis", {"", "   "}), R::sourceEvidenceMissing},
        {suggestion("F41.1", "symptom_based_suggestion"), R::noClinicianDocumentedDiagnosis},
        {suggestion("F41.1", "documented_reason_for_encounter"), R::noClinicianDocumentedDiagnosis},
        {suggestion("Z63.0", "symptom_based_suggestion"), std::nullopt},
        {suggestion("Z63.0", "documented_reason_for_encounter"), std::nullopt},
        {suggestion("F41.1", "  EXPLICIT_Clinician_Diagnosis "), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = c.input.validated();
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<R>(result)) << c.input.code;
            EXPECT_EQ(std::get<R>(result), *c.refused) << c.input.code;
        } else {
            ASSERT_TRUE(std::holds_alternative<Suggestion>(result)) << c.input.code;
        }
    }
    const auto kept = std::get<Suggestion>(suggestion(" f41.1 ", " EXPLICIT_clinician_diagnosis ",
                                                      {" a ", "", "b"}).validated());
    EXPECT_EQ(kept.code, "F41.1");
    EXPECT_EQ(kept.label, "Generalized anxiety disorder");
    EXPECT_EQ(kept.codingBasis, "explicit_clinician_diagnosis");
    EXPECT_EQ(kept.sourceEvidence, (std::vector<std::string>{"a", "b"}));
}

TEST(ICD10Coding, CodingChecks) {
    struct Case {
        const char* name;
        Coding input;
        std::optional<R> rationale;  // none: a kept coding
    } cases[] = {
        {"review not required", coding(suggestion("F41.1"), "high", "explicit_clinician_diagnosis", std::nullopt, false),
         R::codingOutputInconsistent},
        {"low with a primary", coding(suggestion("F41.1"), "low"), R::codingOutputInconsistent},
        {"unknown confidence with a primary", coding(suggestion("F41.1"), "certain"), R::codingOutputInconsistent},
        {"low, given rationale with spaces",
         coding(std::nullopt, "low", "insufficient_evidence", std::nullopt, true, "  source_evidence_missing "),
         R::sourceEvidenceMissing},
        {"low, rationale in capitals, no secondary",
         coding(std::nullopt, "low", "insufficient_evidence", std::nullopt, true, "SOURCE_EVIDENCE_MISSING"),
         R::insufficientCodingEvidence},
        {"low, rationale in capitals, a secondary",
         coding(std::nullopt, "low", "insufficient_evidence", suggestion("Z63.0"), true, "SOURCE_EVIDENCE_MISSING"),
         R::codingOutputInconsistent},
        {"medium with a secondary", coding(suggestion("F41.1"), "medium", "explicit_clinician_diagnosis",
                                           suggestion("Z63.0")),
         R::codingOutputInconsistent},
        {"medium, no primary, any rationale",
         coding(std::nullopt, "medium", "insufficient_evidence", std::nullopt, true, "source_evidence_missing"),
         R::insufficientCodingEvidence},
        {"primary outside the set", coding(suggestion("F41.10"), "high"), R::codeNotInApprovedSet},
        {"basis differs", coding(suggestion("F41.1"), "high", "symptom_based_suggestion"), R::codingOutputInconsistent},
        {"kept medium", coding(suggestion("F41.1"), " Medium"), std::nullopt},
        {"kept HIGH with space", coding(suggestion("F41.1"), "HIGH "), std::nullopt},
    };
    for (const auto& c : cases) {
        const Coding out = c.input.validated();
        if (c.rationale) {
            EXPECT_EQ(out, Coding::noSuggestion("Because.", *c.rationale)) << c.name;
            EXPECT_EQ(out.noSuggestionRationale, rawValue(*c.rationale)) << c.name;
        } else {
            ASSERT_TRUE(out.primary) << c.name;
            EXPECT_FALSE(out.noSuggestionRationale) << c.name;
            EXPECT_EQ(out.reason, "Because.");
        }
    }
    const Coding high = coding(suggestion("F41.1"), "high", "explicit_clinician_diagnosis", suggestion("Z63.0")).validated();
    ASSERT_TRUE(high.secondary);
    EXPECT_EQ(high.confidence, "high");
    EXPECT_EQ(high.secondary->label, "Relationship distress with spouse or intimate partner");
    const Coding repeated =
        coding(suggestion("F41.1"), "high", "explicit_clinician_diagnosis", suggestion("f41.1")).validated();
    EXPECT_TRUE(repeated.primary);
    EXPECT_FALSE(repeated.secondary);
    const Coding invalidSecondary =
        coding(suggestion("F41.1"), "high", "explicit_clinician_diagnosis", suggestion("X99")).validated();
    EXPECT_FALSE(invalidSecondary.secondary);

    const Coding none = Coding::noSuggestion("  r \n", R::codeNotInApprovedSet);
    EXPECT_EQ(none.confidence, "low");
    EXPECT_EQ(none.codingBasis, "insufficient_evidence");
    EXPECT_TRUE(none.clinicianReviewRequired);
    EXPECT_EQ(none.reason, "r");
    EXPECT_FALSE(none.primary);
}

TEST(ICD10Coding, ReviewSummaryText) {
    const Coding medium = coding(suggestion("F41.1"), "medium").validated();
    EXPECT_EQ(icd10ReviewSummaryText(medium),
              "ICD-10-CM draft suggestion for clinician review: Primary: F41.1 \u2014 Generalized anxiety disorder.");
    const Coding high = coding(suggestion("F41.1"), "high", "explicit_clinician_diagnosis", suggestion("Z63.0")).validated();
    EXPECT_EQ(icd10ReviewSummaryText(high),
              "ICD-10-CM draft suggestion for clinician review: Primary: F41.1 \u2014 Generalized anxiety disorder; "
              "Secondary: Z63.0 \u2014 Relationship distress with spouse or intimate partner.");
    EXPECT_FALSE(icd10ReviewSummaryText(Coding::noSuggestion("r", R::insufficientCodingEvidence)));
    EXPECT_FALSE(icd10ReviewSummaryText(std::nullopt));
    EXPECT_FALSE(icd10ReviewSummaryText(coding(suggestion("F41.1"), "certain")));
}

TEST(ICD10Coding, DecodingNeedsRequiredKeys) {
    EXPECT_THROW(json::decode<ProxyProcessNoteResponseBody>(
                     R"({"icd_coding":{"clinician_review_required":true,"confidence":"high","coding_basis":"x"}})"),
                 platform::coding::DecodingError);
    EXPECT_THROW(json::decode<ProxyProcessNoteResponseBody>(
                     R"({"icd_coding":{"primary":{"code":"F41.1","label":"l","coding_basis":"b"},)"
                     R"("clinician_review_required":true,"confidence":"high","coding_basis":"b","reason":"r"}})"),
                 platform::coding::DecodingError);
}

TEST(ProcessNoteRecords, ClientReference) {
    struct Case {
        std::optional<std::string> name;
        bool anonymize;
        const char* expected;
    } cases[] = {
        {"Jane Doe", false, "Jane"},    {"  Jane Doe  ", false, "Jane"}, {"jane", false, "jane"},
        {"Jane Doe", true, "the client"}, {std::nullopt, false, "the client"}, {"   ", false, "the client"},
        {"J", false, "the client"},     {"J.D.", false, "the client"},   {"J. D", false, "the client"},
        {"JD", false, "the client"},    {"New Client", false, "the client"}, {"UNTITLED", false, "the client"},
        {"client", false, "the client"}, {"Unknown", false, "the client"}, {"Jo", false, "the client"},
        {"Joe", false, "Joe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProxyProcessNoteRequestBody::clientReference(c.name, c.anonymize), c.expected)
            << c.name.value_or("<none>");
}

NoteGenerationResult::ProcessNote note(std::vector<NoteGenerationResult::ProcessNote::Section> sections) {
    return {"Title", "psychodynamic-note", std::move(sections)};
}

TEST(ProcessNoteRecords, NoteTextAndResultAssembly) {
    ProcessNoteGenerationResult result;
    result.processNote = note({{"Summary", "  Calm.  "}, {"", "Plan"}});
    EXPECT_EQ(result.noteText(), "Summary\nCalm.\n\n\nPlan");
    EXPECT_TRUE(result.hasSubstantiveNote());

    auto kindOf = [](const ProxyGeneratedProcessNotePayload& payload, bool icd) {
        try {
            (void)makeProcessNoteGenerationResult(payload, icd);
        } catch (const OpenAINoteServiceError& e) {
            return std::optional(e.kind());
        }
        return std::optional<OpenAINoteServiceError::Kind>();
    };
    const auto empty = json::decode<ProxyProcessNoteResponseBody>("{}");
    EXPECT_EQ(kindOf(ProxyGeneratedProcessNotePayload::from(empty), false), OpenAINoteServiceError::Kind::emptyOutput);
    ProxyGeneratedProcessNotePayload blank;
    blank.processNote = note({{"Heading", "   "}});
    EXPECT_EQ(kindOf(blank, false), OpenAINoteServiceError::Kind::insufficientTherapeuticContent);
    blank.processNote = note({});
    EXPECT_EQ(kindOf(blank, false), OpenAINoteServiceError::Kind::insufficientTherapeuticContent);

    ProxyGeneratedProcessNotePayload good;
    good.processNote = note({{"Summary", "Calm."}});
    good.icdCoding = coding(suggestion("F41.1"), "medium");
    EXPECT_FALSE(makeProcessNoteGenerationResult(good, false).icdCoding);
    const auto withCoding = makeProcessNoteGenerationResult(good, true);
    ASSERT_TRUE(withCoding.icdCoding);
    EXPECT_EQ(withCoding.icdCoding->primary->label, "Generalized anxiety disorder");
    EXPECT_TRUE(withCoding.sourceLimitations.empty());
    EXPECT_FALSE(withCoding.metadataJob);
    good.icdCoding.reset();
    EXPECT_FALSE(makeProcessNoteGenerationResult(good, true).icdCoding);

    const std::string encoded = json::encode(withCoding);
    EXPECT_NE(encoded.find("\"source_limitations\":[]"), std::string::npos);
    EXPECT_NE(encoded.find("\"process_note\""), std::string::npos);
    EXPECT_EQ(json::decode<ProcessNoteGenerationResult>(encoded), withCoding);
    EXPECT_THROW(json::decode<ProcessNoteGenerationResult>(R"({"process_note":{"title":"t","template_id":"x","sections":[]},"warnings":[]})"),
                 platform::coding::DecodingError);
}

class Templates : public NoteTemplateLookup {
public:
    std::optional<NoteTemplateSummary> templateWithID(const std::optional<std::string>& id) const override {
        if (!id) return std::nullopt;
        if (*id == "psychodynamic-note") return NoteTemplateSummary{*id, NoteGenerationContext::therapy};
        if (*id == "custom-1") return NoteTemplateSummary{*id, NoteGenerationContext::therapy};
        if (*id == "supervision-summary-note")
            return NoteTemplateSummary{*id, NoteGenerationContext::clinicalSupervision};
        if (*id == "professional-meeting-summary-note")
            return NoteTemplateSummary{*id, NoteGenerationContext::professionalMeeting};
        return std::nullopt;
    }
};

TEST(ProcessNoteRecords, SourceKeyAndWorkflow) {
    const Templates templates;
    EXPECT_EQ(ProcessNoteSourceKey::stored(templates, "TV", "CV", "uk-clinical-note"),
              ProcessNoteSourceKey::current(templates, "TV", "CV", "psychodynamic-note"));
    EXPECT_EQ(ProcessNoteSourceKey::stored(templates, "TV", std::nullopt, std::nullopt),
              ProcessNoteSourceKey::current(templates, "TV", std::nullopt, "deleted-template"));
    EXPECT_NE(ProcessNoteSourceKey::stored(templates, "TV", std::nullopt, "custom-1"),
              ProcessNoteSourceKey::current(templates, "TV", "CV", "custom-1"));
    EXPECT_EQ(ProcessNoteSourceKey::canonicalTemplateID(templates, "custom-1"), "custom-1");

    EXPECT_TRUE(isNonTherapyNoteWorkflow(templates, "psychodynamic-note", "velnor_supervision_notes_v2", "x"));
    EXPECT_FALSE(isNonTherapyNoteWorkflow(templates, "psychodynamic-note", "velnor_supervision_notes_v4", "x"));
    EXPECT_TRUE(isNonTherapyNoteWorkflow(templates, "professional-meeting-summary-note", "velnor_supervision_notes_v4", "x"));
    EXPECT_TRUE(isNonTherapyNoteWorkflow(templates, std::nullopt, std::nullopt, "supervision-summary-note"));
    EXPECT_FALSE(isNonTherapyNoteWorkflow(templates, "nothing", std::nullopt, "supervision-summary-note"));
    EXPECT_FALSE(isNonTherapyNoteWorkflow(templates, "psychodynamic-note", "VELNOR_SUPERVISION_NOTES_V2", "x"));

    const ProcessNoteGenerationAttempt attempt{ProcessNoteSourceOutcome::insufficientSource, "TV", "t", "velnor_notes_v58"};
    EXPECT_EQ(json::decode<ProcessNoteGenerationAttempt>(
                  R"({"outcome":"insufficient_source","transcriptVersionID":"TV","templateID":"t","promptVersion":"velnor_notes_v58"})"),
              attempt);
    EXPECT_THROW(json::decode<ProcessNoteGenerationAttempt>(
                     R"({"outcome":"other","transcriptVersionID":"TV","templateID":"t","promptVersion":"p"})"),
                 platform::coding::DecodingError);
}

PriorProcessNoteContextItem prior(int index, Date date, std::string title,
                                  std::vector<PriorProcessNoteSection> sections = {{"H", "Text"}}) {
    UUID id = *UUID::fromString("00000000-0000-4000-8000-0000000000" + std::string(index < 10 ? "0" : "") +
                                std::to_string(index));
    return {id, date, std::move(title), std::nullopt, std::nullopt, "v1", std::move(sections)};
}

ReportGenerationSourceMaterial material() {
    return {*UUID::fromString("6F1C2D3E-4A5B-4C6D-8E7F-9A0B1C2D3E4F"), at("2025-03-14T09:30:00Z"), "Transcript",
            "Note", {}, "History", {}};
}

TEST(ReportSourcePack, OrderLimitsAndDuplicates) {
    ReportGenerationConfiguration all;
    all.collateralInformation = "Collateral";
    all.psychometricInformation = "PHQ-9: 12";
    all.includeCurrentTranscript = all.includeCurrentNote = all.includePriorNotes = true;
    all.includeAdditionalContext = all.includeClientHistory = true;
    auto m = material();
    m.priorNotes = {prior(1, at("2025-02-01T00:00:00Z"), "Session 10"), prior(2, at("2025-02-01T00:00:00Z"), "Session 2"),
                    prior(3, at("2025-01-01T00:00:00Z"), "Later title", {{"  ", " Body "}, {"X", "  "}}),
                    prior(4, at("2025-01-05T00:00:00Z"), "Empty", {{"H", "  "}})};
    m.additionalContextSources = {{"a1", AdditionalContextSource::Kind::uploadedDocument, "Letter", " Letter text "}};
    const auto items = makeReportGenerationSources(m, all, "Structure");
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.sourceID);
    const std::string s = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
    EXPECT_EQ(ids, (std::vector<std::string>{"configuration-collateral", "configuration-psychometrics",
                                             "session-" + s + "-transcript", "session-" + s + "-note",
                                             "session-00000000-0000-4000-8000-000000000003-note",
                                             "session-00000000-0000-4000-8000-000000000002-note",
                                             "session-00000000-0000-4000-8000-000000000001-note",
                                             "additional-context-a1", "session-" + s + "-client-history"}));
    EXPECT_EQ(items[4].content, "Note\nBody");
    EXPECT_EQ(items[4].date, "2025-01-01T00:00:00Z");
    EXPECT_EQ(items[2].date, "2025-03-14T09:30:00Z");
    EXPECT_FALSE(items[0].date);

    // The collateral item needs no switch and no item comes of blank text.
    ReportGenerationConfiguration none;
    none.collateralInformation = "   ";
    none.includeCurrentTranscript = true;
    auto blank = material();
    blank.currentTranscript = "  ";
    EXPECT_TRUE(makeReportGenerationSources(blank, none, "").empty());

    ReportGenerationConfiguration priors;
    priors.includePriorNotes = true;
    auto many = material();
    for (int i = 0; i < 19; ++i) many.priorNotes.push_back(prior(i, at("2025-01-01T00:00:00Z"), "S" + std::to_string(i)));
    many.priorNotes.push_back(prior(40, at("2025-01-01T00:00:00Z"), "Empty", {{"H", ""}}));
    EXPECT_EQ(makeReportGenerationSources(many, priors, "").size(), 19u);
    many.priorNotes.push_back(prior(41, at("2025-01-01T00:00:00Z"), "Twentieth"));
    try {
        (void)makeReportGenerationSources(many, priors, "");
        FAIL();
    } catch (const ReportGenerationSourcePackError& e) {
        EXPECT_EQ(e, ReportGenerationSourcePackError::tooManyPriorNotes(19));
        EXPECT_EQ(e.message(), "This report can include the current session and up to 19 prior Notes. Turn off Prior "
                               "session Notes or use a report with a narrower history.");
    }

    ReportGenerationConfiguration context;
    context.includeAdditionalContext = true;
    auto dup = material();
    dup.additionalContextSources = {{"x", AdditionalContextSource::Kind::uploadedDocument, "A", "a"},
                                    {" x", AdditionalContextSource::Kind::uploadedDocument, "B", "b"}};
    try {
        (void)makeReportGenerationSources(dup, context, "");
        FAIL();
    } catch (const ReportGenerationSourcePackError& e) {
        EXPECT_EQ(e, ReportGenerationSourcePackError::duplicateSourceID("additional-context-x"));
    }
}

TEST(ReportSourcePack, BudgetCountsUTF16Units) {
    ReportGenerationConfiguration config;
    config.collateralInformation = std::string(100, 'a') + "\U0001F600";  // 102 UTF-16 units
    const std::string structure(kReportSourceBudget - 102, 's');
    EXPECT_EQ(makeReportGenerationSources(material(), config, structure).size(), 1u);
    try {
        (void)makeReportGenerationSources(material(), config, structure + "s");
        FAIL();
    } catch (const ReportGenerationSourcePackError& e) {
        EXPECT_EQ(e, ReportGenerationSourcePackError::inputTooLarge(101));
    }
    try {
        (void)makeReportGenerationSources(material(), config, std::string(700000, 's'));
        FAIL();
    } catch (const ReportGenerationSourcePackError& e) {
        EXPECT_EQ(e.number(), 0);
        EXPECT_NE(e.message().find("up to 0 source characters"), std::string::npos);
    }
    EXPECT_NE(ReportGenerationSourcePackError::inputTooLarge(650000).message().find("up to 650,000 source"),
              std::string::npos);
    EXPECT_EQ(json::decode<ReportGenerationSourceItem>(
                  R"({"source_id":"a","source_type":"client_history","title":"t","date":null,"content":"c","is_truncated":false})")
                  .date,
              std::nullopt);
}

TEST(PriorNotes, PayloadsAndCharacterCount) {
    PriorProcessNoteContextItem item = prior(1, at("2025-02-01T09:30:00+01:00"), "T", {});
    item.processNoteVersion = "v";
    const auto payloads = makePriorProcessNotePayloads({item});
    const std::string bytes = json::encode(payloads[0]);
    EXPECT_EQ(bytes.find("session_subtitle"), std::string::npos);
    EXPECT_NE(bytes.find("\"sections\":[]"), std::string::npos);
    EXPECT_EQ(payloads[0].sessionDate, "2025-02-01T08:30:00Z");
    EXPECT_EQ(payloads[0].sessionID, "00000000-0000-4000-8000-000000000001");

    EXPECT_EQ(DocumentGenerationSourceMaterial{}.characterCount(), 0);
    DocumentGenerationSourceMaterial m;
    m.transcript = "0123456789";
    PriorProcessNoteContextItem counted = prior(2, at("2025-01-01T00:00:00Z"), "t", {{"h", "cc"}});
    counted.processNoteVersion = "v";
    m.processNotes = {counted};
    EXPECT_EQ(m.characterCount(), 15);
    // A base letter with a combining accent and a multi-code-point emoji count one each.
    EXPECT_EQ(userPerceivedCharacterCount("e\u0301\U0001F469\u200D\U0001F4BB"), 2);

    const auto normalized = DocumentGenerationSourceMaterial::make("  ", " note ", {counted, prior(3, at("2025-01-01T00:00:00Z"), "x", {{"h", " "}})});
    EXPECT_FALSE(normalized.transcript);
    EXPECT_EQ(normalized.processNote, "note");
    EXPECT_EQ(normalized.processNotes.size(), 1u);
}

TEST(GeneratedResults, DocumentFormulationReport) {
    using K = OpenAINoteServiceError::Kind;
    auto kindOf = [](auto&& fn) -> std::optional<K> {
        try {
            fn();
        } catch (const OpenAINoteServiceError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    const auto blankDoc = json::decode<ProxyDocumentResponseBody>(
        R"({"document":{"title":"t","document_type":"d","content":" \n "}})");
    EXPECT_EQ(kindOf([&] { makeDocumentGenerationResult(blankDoc); }), K::insufficientDocumentContent);
    const auto onlyWarnings = json::decode<ProxyDocumentResponseBody>(R"({"warnings":["w"]})");
    EXPECT_EQ(kindOf([&] { makeDocumentGenerationResult(onlyWarnings); }), K::emptyOutput);
    const auto doc = makeDocumentGenerationResult(
        json::decode<ProxyDocumentResponseBody>(R"({"document":{"title":"t","document_type":"d","content":"x"}})"));
    EXPECT_TRUE(doc.warnings.empty());
    EXPECT_THROW(json::decode<ProxyDocumentResponseBody>(R"({"document":{"title":"t","content":"x"}})"),
                 platform::coding::DecodingError);

    ReportGenerationResult::Report report{"R", "assessment", {{"", "filled"}, {"Heading", "  "}}};
    EXPECT_EQ(kindOf([&] { makeReportGenerationResult(report, std::nullopt, std::nullopt); }), K::insufficientReportContent);
    report.sections.push_back({"Sign off", "Dr"});
    const auto kept = makeReportGenerationResult(report, std::nullopt, std::vector<std::string>{"w"});
    EXPECT_EQ(kept.report.sections.size(), 3u);
    EXPECT_EQ(kept.warnings, std::vector<std::string>{"w"});
    EXPECT_EQ(kindOf([&] { makeReportGenerationResult(std::nullopt, std::nullopt, std::nullopt); }), K::emptyOutput);
    EXPECT_FALSE(json::decode<ProxyReportResponseBody>(R"({"source_limitations":null})").sourceLimitations);

    ProxyFormulationResponseBody f;
    f.formulation = FormulationGenerationResult::Formulation{"F", "5P", {{"  SIGN OFF ", "Bye"}}};
    EXPECT_EQ(kindOf([&] { makeFormulationGenerationResult(f); }), K::insufficientFormulationContent);
    f.formulation->sections[0].heading = "Presenting problem";
    EXPECT_TRUE(makeFormulationGenerationResult(f).usefulNotes.empty());
}

TEST(WireRecords, JSONValueAndErrorBody) {
    const auto value = json::fromJSON<JSONValue>(json::parse(R"({"type":"object","required":["a"],"strict":true,"max":3})"));
    const auto& object = std::get<JSONValue::Object>(value.storage());
    EXPECT_EQ(object.at("type"), JSONValue::string("object"));
    EXPECT_EQ(object.at("required"), JSONValue::array({JSONValue::string("a")}));
    EXPECT_EQ(object.at("strict"), JSONValue::boolean(true));
    EXPECT_EQ(object.at("max"), JSONValue::integer(3));
    EXPECT_EQ(json::fromJSON<JSONValue>(json::toJSON(value)), value);
    EXPECT_ANY_THROW(json::fromJSON<JSONValue>(json::parse(R"({"a":[2.5]})")));
    EXPECT_ANY_THROW(json::fromJSON<JSONValue>(json::parse(R"({"a":null})")));

    const auto emptyBody = ProxyErrorResponseBody::decode("{}");
    ASSERT_TRUE(emptyBody);
    EXPECT_FALSE(emptyBody->code || emptyBody->error || emptyBody->requestID);
    const auto codeOnly = ProxyErrorResponseBody::decode(R"({"code":"x","extra":1})");
    EXPECT_EQ(codeOnly->code, "x");
    EXPECT_FALSE(codeOnly->error);
}

TEST(JobRecords, StatusAndSubmitAnswers) {
    const auto submit = json::decode<ProxyGenerationJobSubmitResponseBody>("{}");
    EXPECT_FALSE(submit.jobID || submit.requestID || submit.status || submit.pollAfterSeconds);
    const auto camel = ProxyGenerationJobStatusResponseBody::decode(
        R"({"status":" SUCCEEDED ","processNote":{"title":"t","template_id":"x","sections":[]}})");
    EXPECT_FALSE(camel.processNote);
    EXPECT_THROW(ProxyGenerationJobStatusResponseBody::decode(R"({"decision":"maybe"})"), platform::coding::DecodingError);
    EXPECT_EQ(ProxyGenerationJobStatusResponseBody::decode(R"({"reconciliationStatus":"maybe"})").reconciliationStatus,
              "maybe");
    EXPECT_ANY_THROW(ProxyGenerationJobStatusResponseBody::decode(R"({"session_prep":{"status":"generated"}})"));
    EXPECT_ANY_THROW(ProxyGenerationJobStatusResponseBody::decode(R"({"reconciliationCorrections":[3]})"));
}

TEST(ContextRecords, PriorContextOutcomeAndSummaryKeys) {
    auto check = [](const char* body) -> std::optional<ValidatedPriorContext> {
        const auto r = json::decode<ProxyPriorContextResponseBody>(body);
        try {
            return validatePriorContextOutcome(r.status, r.priorContext);
        } catch (const OpenAINoteServiceError& e) {
            EXPECT_EQ(e.kind(), OpenAINoteServiceError::Kind::invalidResponse);
            return std::nullopt;
        }
    };
    EXPECT_EQ(check(R"({"status":"generated","prior_context":"  text \n"})")->text, "text");
    EXPECT_FALSE(check(R"({"status":"generated","prior_context":"   "})"));
    EXPECT_FALSE(check(R"({"status":"failed"})"));
    EXPECT_FALSE(check(R"({})"));
    EXPECT_EQ(check(R"({"status":"insufficient_source"})")->text, "");
    EXPECT_TRUE(check(R"({"status":"insufficient_source","prior_context":""})"));
    EXPECT_FALSE(check(R"({"status":"insufficient_source","prior_context":"x"})"));
    EXPECT_ANY_THROW(json::decode<ProxyPriorContextResponseBody>(R"({"status":"partial"})"));
    EXPECT_FALSE(json::decode<ProxyAdditionalContextSummaryResponseBody>(R"({"promptVersion":"v"})").promptVersion);

    const UUID client = *UUID::fromString("A1B2C3D4-E5F6-4789-8ABC-DEF012345678");
    const UUID other = *UUID::fromString("B1B2C3D4-E5F6-4789-8ABC-DEF012345678");
    const std::vector<AdditionalContextSource> sources{{"s", AdditionalContextSource::Kind::uploadedDocument, "T", "Text"}};
    auto changed = sources;
    changed[0].content = "Texs";
    const std::string key = additionalContextSummaryRequestKey(sources, client);
    EXPECT_EQ(key, additionalContextSummaryRequestKey(sources, client));
    EXPECT_NE(key, additionalContextSummaryRequestKey(changed, client));
    EXPECT_NE(key, additionalContextSummaryRequestKey(sources, other));
    EXPECT_TRUE(key.starts_with("summarize-additional-context:"));
    // The sources fingerprint hashes the sorted-keys JSON of the three members.
    EXPECT_EQ(additionalContextSourcesFingerprint(sources),
              platform::crypto::sha256Hex(std::string_view(
                  R"({"model":"gpt-5.6-luna","promptVersion":"velnor_additional_context_summary_v1",)"
                  R"("sources":[{"content":"Text","kind":"uploaded_document","source_id":"s","title":"T"}]})")));
}

TEST(Fingerprints, RouteAndComponents) {
    EXPECT_EQ(generationSourceFingerprint("r", {}), "r:" + platform::crypto::sha256Hex(std::string_view("r")));
    EXPECT_EQ(generationSourceFingerprint("r", {"", "a"}), "r:" + platform::crypto::sha256Hex(std::string_view("r\n\na")));
    EXPECT_EQ(sha256Hex(std::optional<std::string>()), platform::crypto::sha256Hex(std::string_view("")));

    InPersonTherapistRoleClassificationRequest request{*UUID::fromString("6F1C2D3E-4A5B-4C6D-8E7F-9A0B1C2D3E4F"),
                                                       "TV", "DV", "P", {{"S1", 0, 1, 2}, {"S2", 1, 1, 2}},
                                                       {{"T1", "S1", "a"}, {"T2", "S2", "b"}}};
    const std::string key = speakerRoleClassificationRequestKey(request, kSpeakerRolePipelineVersion);
    EXPECT_EQ(key, speakerRoleClassificationRequestKey(request, kSpeakerRolePipelineVersion));
    EXPECT_TRUE(key.starts_with("classify-speaker-roles:"));
    std::swap(request.turns[0], request.turns[1]);
    EXPECT_NE(key, speakerRoleClassificationRequestKey(request, kSpeakerRolePipelineVersion));
}

class LegalAcceptanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("velnor-legal-" + UUID::random().uuidString());
        memory = std::make_shared<platform::log::MemorySink>();
        platform::log::LogConfiguration c;
        c.minimumLevel = platform::log::Level::debug;
        c.toStderr = false;
        c.memory = memory;
        platform::log::configureLogging(c);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    OpenAINoteServiceError::Kind failureKind() {
        const platform::log::Logger logger("NoteGeneration");
        try {
            (void)currentLegalAcceptance([&] { return latestLegalAcceptance(dir); }, logger);
        } catch (const OpenAINoteServiceError& e) {
            return e.kind();
        }
        return OpenAINoteServiceError::Kind::apiFailure;
    }
    void write(const std::string& text) {
        std::filesystem::create_directories(dir / kLegalAgreementAcceptancesFolder);
        std::ofstream(dir / kLegalAgreementAcceptancesFolder / "latest.json") << text;
    }
    std::filesystem::path dir;
    std::shared_ptr<platform::log::MemorySink> memory;
};

TEST_F(LegalAcceptanceTest, MissingFileIsMissingAcceptanceWithoutLog) {
    EXPECT_EQ(failureKind(), OpenAINoteServiceError::Kind::missingLegalAcceptance);
    EXPECT_TRUE(memory->lines().empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / kLegalAgreementAcceptancesFolder));
}

TEST_F(LegalAcceptanceTest, UnreadableFileLogsOneErrorLine) {
    write("not json");
    EXPECT_EQ(failureKind(), OpenAINoteServiceError::Kind::missingLegalAcceptance);
    const auto lines = memory->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error tarnwick.Velnor.NoteGeneration: Legal agreement acceptance read failed:"),
              std::string::npos)
        << lines[0];
}

TEST_F(LegalAcceptanceTest, StoredAcceptanceIsSentInUTC) {
    write(R"({"id":"acc-7","acceptedAt":"2026-03-01T09:30:15+01:00","documentBundleHash":"h","extra":true})");
    const platform::log::Logger logger("NoteGeneration");
    const auto block = currentLegalAcceptance([&] { return latestLegalAcceptance(dir); }, logger);
    EXPECT_EQ(block, (ProxyLegalAcceptance{"acc-7", "2026-03-01T08:30:15Z", "h"}));
    // A reader failing with the service's own error passes it unchanged.
    try {
        (void)currentLegalAcceptance([]() -> std::optional<LegalAgreementAcceptanceRecord> {
            throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::invalidResponse);
        }, logger);
        FAIL();
    } catch (const OpenAINoteServiceError& e) {
        EXPECT_EQ(e.kind(), OpenAINoteServiceError::Kind::invalidResponse);
    }
}

}  // namespace
}  // namespace velnor
