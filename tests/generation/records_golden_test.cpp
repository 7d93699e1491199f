// Request bodies byte for byte against golden files, and the key sets the
// bodies must (and must never) carry.

#include <gtest/gtest.h>

#include <set>

#include "generation/context_records.h"
#include "generation/document_records.h"
#include "generation/job_records.h"
#include "generation/process_note.h"
#include "tests/generation/golden_support.h"

namespace velnor {
namespace {

using platform::foundation::UUID;
using velnor::test::expectGolden;

const UUID kSession = *UUID::fromString("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
const UUID kClient = *UUID::fromString("a1b2c3d4-e5f6-4789-8abc-def012345678");
const UUID kPriorSession = *UUID::fromString("0a0b0c0d-1e1f-4a2b-8c3d-4e5f6a7b8c9d");

Date at(const char* iso) { return *Date::fromISO8601(iso); }

ProxyLegalAcceptance acceptance() {
    return ProxyLegalAcceptance{"ACC-1", generationTimestamp(at("2026-03-01T09:30:15+01:00")), "bundle-hash-1"};
}

std::set<std::string> keys(const std::string& bytes) {
    std::set<std::string> out;
    const json::Value parsed = json::parse(bytes);
    for (const auto& [k, v] : parsed.items()) out.insert(k);
    return out;
}

// No key of a request body is ever null, and the never-supplied keys never appear.
void expectCleanBody(const std::string& bytes) {
    const auto j = json::parse(bytes);
    std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
        if (v.is_object()) {
            for (const auto& [k, e] : v.items()) {
                EXPECT_FALSE(e.is_null()) << "null under " << k;
                EXPECT_NE(k, "promptHashes");
                EXPECT_NE(k, "masterPrompt");
                EXPECT_NE(k, "responseFormat");
                walk(e);
            }
        } else if (v.is_array()) {
            for (const auto& e : v) walk(e);
        }
    };
    walk(j);
}

PriorProcessNoteContextItem priorNote() {
    return PriorProcessNoteContextItem{kPriorSession, at("2026-02-10T09:30:00+01:00"), "Session 3", std::nullopt,
                                       std::nullopt, "v2", {{"Summary", "Talked about work."}}};
}

TEST(GenerationGolden, AcceptedAtIsUTCWithWholeSecondsAndZ) {
    EXPECT_EQ(acceptance().acceptedAt, "2026-03-01T08:30:15Z");
    EXPECT_EQ(generationTimestamp(at("2026-03-01T08:30:15.750Z")), "2026-03-01T08:30:15Z");
}

TEST(GenerationGolden, ProcessNoteBodies) {
    ProxyProcessNoteRequestBody therapy;
    therapy.requestID = "0E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    therapy.promptVersion = processNotePromptVersion(NoteGenerationContext::therapy);
    therapy.processNoteTemplatePrompt = "Write a psychodynamic note.";
    therapy.transcriptSource = "conversation";
    therapy.speakerAttribution = rawValue(NoteSpeakerAttribution::labelled);
    therapy.participantScope = rawValue(NoteParticipantScope::singleClient);
    therapy.includeProcessNoteQuotes = true;
    therapy.processNoteDetailLevel = "standard";
    therapy.transcript = "Therapist: How was the week?\nClient: Hard, work/home.";
    therapy.additionalContextText = "Referred by GP.";
    therapy.icd10CMCodeSet = ICD10TherapyCodeSetPayload::curatedTherapySet();
    therapy.sessionMetadata = {kSession.uuidString(),
                               "Weekly session",
                               "Jane Doe",
                               ProxyProcessNoteRequestBody::clientReference("Jane Doe", false),
                               "Mar 14, 2025 at 9:30 AM",
                               generationTimestamp(at("2025-03-14T09:30:00Z")),
                               generationTimestamp(at("2025-03-14T10:20:00Z")),
                               "psychodynamic-note",
                               "TV-1"};
    therapy.legalAcceptance = acceptance();
    const std::string bytes = therapy.encodedBody();
    expectGolden("process_note_therapy.json", bytes);
    expectCleanBody(bytes);
    EXPECT_EQ(json::parse(bytes)["sessionMetadata"]["clientReference"], "Jane");
    EXPECT_FALSE(keys(bytes).contains("interactionKind"));

    ProxyProcessNoteRequestBody supervision;
    supervision.requestID = "1E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    supervision.promptVersion = processNotePromptVersion(NoteGenerationContext::clinicalSupervision);
    const auto kind = interactionKindAndTemplateName(NoteGenerationContext::clinicalSupervision, "Supervision Summary");
    supervision.interactionKind = kind.interactionKind;
    supervision.processNoteTemplateName = kind.templateName;
    supervision.processNoteTemplatePrompt = "Summarise the supervision.";
    supervision.transcriptSource = "therapist_dictation";
    supervision.speakerAttribution = rawValue(NoteSpeakerAttribution::genericSpeakers);
    supervision.participantScope = rawValue(NoteParticipantScope::notApplicable);
    supervision.anonymizeClientInNotes = true;
    supervision.referToTherapistInFirstPerson = true;
    supervision.processNoteDetailLevel = "concise";
    supervision.transcript = "Dictated by therapist";
    supervision.sessionMetadata.sessionId = kSession.uuidString();
    supervision.sessionMetadata.sessionTitle = "Supervision";
    supervision.sessionMetadata.sessionDate = "14 Mar 2025 at 09:30";
    supervision.sessionMetadata.processTemplateId = "supervision-summary-note";
    supervision.sessionMetadata.transcriptVersionId = "TV-2";
    supervision.legalAcceptance = acceptance();
    const std::string minimal = supervision.encodedBody();
    expectGolden("process_note_supervision.json", minimal);
    expectCleanBody(minimal);
    EXPECT_EQ(keys(json::parse(minimal)["sessionMetadata"].dump()),
              (std::set<std::string>{"sessionId", "sessionTitle", "sessionDate", "processTemplateId",
                                     "transcriptVersionId"}));
    EXPECT_FALSE(keys(minimal).contains("icd10CMCodeSet"));
}

TEST(GenerationGolden, ProcessNoteBodyLimitIsTwoMillionBytes) {
    ProxyProcessNoteRequestBody body;
    body.legalAcceptance = acceptance();
    const size_t base = json::encode(body).size();
    body.transcript = std::string(kProcessNoteBodyByteLimit - base, 'a');
    EXPECT_EQ(body.encodedBody().size(), kProcessNoteBodyByteLimit);
    body.transcript.push_back('a');
    try {
        (void)body.encodedBody();
        FAIL() << "an over-long body was encoded";
    } catch (const OpenAINoteServiceError& e) {
        EXPECT_EQ(e.kind(), OpenAINoteServiceError::Kind::processNoteInputTooLarge);
    }
}

TEST(GenerationGolden, DocumentFormulationReportBodies) {
    ProxyDocumentRequestBody document;
    document.requestID = "2E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    document.documentTemplatePrompt = "";
    document.transcriptSource = "conversation";
    document.participantScope = "single_client";
    document.transcript = "Client: I slept better.";
    document.sessionMetadata.sessionId = kSession.uuidString();
    document.sessionMetadata.sessionTitle = "Weekly session";
    document.sessionMetadata.sessionDate = "14 Mar 2025 at 09:30";
    document.sessionMetadata.templateId = "gp-letter";
    document.sessionMetadata.type = "GP Letter";
    document.legalAcceptance = acceptance();
    const std::string doc = json::encode(document);
    expectGolden("document_minimal.json", doc);
    expectCleanBody(doc);
    EXPECT_EQ(keys(doc), (std::set<std::string>{"requestID", "generationContractVersion", "promptVersion",
                                                "documentTemplatePrompt", "transcriptSource", "participantScope",
                                                "transcript", "sessionMetadata", "legalAcceptance"}));
    EXPECT_EQ(keys(json::parse(doc)["sessionMetadata"].dump()),
              (std::set<std::string>{"sessionId", "sessionTitle", "sessionDate", "documentTemplateId",
                                     "documentType"}));

    ProxyFormulationRequestBody formulation;
    formulation.requestID = "3E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    formulation.formulationTemplatePrompt = "5P formulation";
    formulation.participantScope = "couple";
    formulation.clinicianHistoryText = "History.";
    formulation.sessionMetadata.sessionId = kSession.uuidString();
    formulation.sessionMetadata.sessionTitle = "Weekly session";
    formulation.sessionMetadata.clientName = "Jane Doe";
    formulation.sessionMetadata.therapistName = "Dr Who";
    formulation.sessionMetadata.sessionDate = "14 Mar 2025 at 09:30";
    formulation.sessionMetadata.startedAt = "2025-03-14T09:30:00Z";
    formulation.sessionMetadata.templateId = "five-p";
    formulation.sessionMetadata.type = "5P Formulation";
    formulation.sessionMetadata.processTemplateId = "couples-therapy-note";
    formulation.legalAcceptance = acceptance();
    const std::string form = json::encode(formulation);
    expectGolden("formulation_no_prior_notes.json", form);
    expectCleanBody(form);
    EXPECT_TRUE(json::parse(form)["processNotes"].is_array());
    EXPECT_TRUE(json::parse(form)["sessionMetadata"].contains("formulationTemplateId"));

    ReportGenerationConfiguration configuration;
    configuration.recipientName = "Dr Smith";
    configuration.collateralInformation = "  Mother reports improvement. ";
    configuration.includeCurrentTranscript = true;
    configuration.includePriorNotes = true;
    ReportGenerationSourceMaterial material{kSession, at("2025-03-14T09:30:00Z"), "Transcript text", std::nullopt,
                                           {priorNote()}, std::nullopt, {}};
    ProxyReportRequestBody report;
    report.requestID = "4E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    report.reportTemplatePrompt = "Assessment report";
    report.generationProfileID = "standard_report_v1";
    report.sources = makeReportGenerationSources(material, configuration, report.reportTemplatePrompt);
    report.reportConfiguration = configuration;
    report.sessionMetadata.sessionId = kSession.uuidString();
    report.sessionMetadata.sessionTitle = "Assessment";
    report.sessionMetadata.sessionDate = "14 Mar 2025 at 09:30";
    report.sessionMetadata.templateId = "assessment-report";
    report.sessionMetadata.type = "Assessment Report";
    report.legalAcceptance = acceptance();
    const std::string rep = json::encode(report);
    expectGolden("report.json", rep);
    expectCleanBody(rep);
    // Session ids are lower case inside report source ids only.
    EXPECT_EQ(json::parse(rep)["sources"][1]["source_id"], "session-" + kSession.lowercaseString() + "-transcript");
    EXPECT_EQ(json::parse(rep)["sessionMetadata"]["sessionId"], kSession.uuidString());
}

TEST(GenerationGolden, ContextPrepAssistantRoleAndJobBodies) {
    ProxyPriorContextRequestBody prior;
    prior.requestID = "5E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    prior.priorProcessNotes = makePriorProcessNotePayloads({priorNote()});
    prior.sessionMetadata = {kSession.uuidString(), "Weekly session", std::nullopt, "14 Mar 2025 at 09:30",
                             std::nullopt, "2025-03-14T08:00:00Z"};
    prior.legalAcceptance = acceptance();
    const std::string priorBytes = json::encode(prior);
    expectGolden("prior_context.json", priorBytes);
    expectCleanBody(priorBytes);
    EXPECT_EQ(json::parse(priorBytes)["priorProcessNotes"][0]["session_date"], "2026-02-10T08:30:00Z");

    ProxySessionPrepRequestBody prep;
    prep.requestID = "6E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    prep.runningFormulation = "Formulation.";
    prep.transcript = "Transcript.";
    prep.sessionMetadata = {kSession.uuidString(),       kClient.uuidString(),   "2025-03-14T09:30:00Z", "TV-1",
                            kPriorSession.uuidString(), "2025-03-07T09:30:00Z", "2025-03-08T12:00:00Z",
                            "conversation"};
    prep.legalAcceptance = acceptance();
    expectGolden("session_prep.json", json::encode(prep));

    ProxyAdditionalContextSummaryRequestBody summary;
    summary.requestID = "7E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    summary.sources = AdditionalContextSource::normalized(
        {{" src-1 ", AdditionalContextSource::Kind::uploadedDocument, "Referral.pdf", " Referral text "},
         {"src-2", AdditionalContextSource::Kind::clinicianEnteredText, "Note", "   "}});
    summary.sessionMetadata = {kSession.uuidString(), kClient.uuidString()};
    summary.legalAcceptance = acceptance();
    expectGolden("additional_context_summary.json", json::encode(summary));

    ProxyAskVelnorRequestBody ask;
    ask.requestID = "8E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    ask.transcriptSource = "conversation";
    ask.participantScope = "single_client";
    ask.question = "What themes came up?";
    ask.conversation = {{AskVelnorConversationTurn::Role::user, "Hi"},
                        {AskVelnorConversationTurn::Role::assistant, "Hello"}};
    ask.transcript = "Transcript.";
    ask.processNote = "Note.";
    ask.sessionMetadata = {kSession.uuidString(), "Weekly session", "Jane Doe", "14 Mar 2025 at 09:30",
                           "2025-03-14T09:30:00Z", std::nullopt, std::nullopt};
    ask.legalAcceptance = acceptance();
    const std::string askBytes = json::encode(ask);
    expectGolden("ask.json", askBytes);
    expectCleanBody(askBytes);
    ask.conversation.clear();
    EXPECT_TRUE(json::parse(json::encode(ask))["conversation"].is_array());

    InPersonTherapistRoleClassificationRequest request{kSession, "TV-1", "DV-1", "policy-3",
                                                       {{"S1", 0.5, 12, 301.25}, {"S2", 3, 11, 250}},
                                                       {{"T1", "S1", "Hello."}, {"T2", std::nullopt, "Mm."}}};
    const auto role = ProxyInPersonTherapistRoleRequestBody::make(request, "9E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B",
                                                                  acceptance());
    const std::string roleBytes = json::encode(role);
    expectGolden("speaker_roles.json", roleBytes);
    EXPECT_FALSE(json::parse(roleBytes)["turns"][1].contains("speakerID"));

    ProxyGenerationJobStatusRequestBody status{"9E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B", "job-1", std::nullopt,
                                               acceptance()};
    expectGolden("job_status.json", json::encode(status));
    status.includePartialResult = false;
    EXPECT_EQ(json::parse(json::encode(status))["includePartialResult"], false);
}

TEST(GenerationGolden, CuratedCodeSetRowsInOrder) {
    const auto& set = ICD10TherapyCodeSetPayload::curatedTherapySet();
    expectGolden("icd10_code_set.json", json::encode(set));
    ASSERT_EQ(set.rows.size(), 100u);
    EXPECT_EQ(set.rows.front(),
              "F40.00 | Agoraphobia, unspecified | Agoraphobia; fear/avoidance of places where escape may feel "
              "difficult.");
    EXPECT_EQ(set.rows.back(),
              "Z91.49 | Other personal history of psychological trauma | Personal history of psychological trauma.");
}

}  // namespace
}  // namespace velnor

#include <fstream>
#include <sstream>

namespace velnor {
namespace {

// The main road: the flat transcript the attribution main road produces for
// its recorded remote fixture session (itself a golden file of that test)
// becomes the process-note body sent for that session.
TEST(GenerationGolden, MainRoadProcessNoteBody) {
    std::ifstream in(VELNOR_MAIN_ROAD_TRANSCRIPT, std::ios::binary);
    ASSERT_TRUE(in) << VELNOR_MAIN_ROAD_TRANSCRIPT;
    std::stringstream transcript;
    transcript << in.rdbuf();

    ProxyProcessNoteRequestBody body;
    body.requestID = "A0E9F1A2-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
    body.promptVersion = processNotePromptVersion(NoteGenerationContext::therapy);
    body.processNoteTemplatePrompt = "Write a psychodynamic process note.";
    body.transcriptSource = "conversation";
    body.speakerAttribution = rawValue(NoteSpeakerAttribution::labelled);
    body.participantScope = rawValue(NoteParticipantScope::singleClient);
    body.processNoteDetailLevel = "standard";
    body.transcript = transcript.str();
    body.sessionMetadata.sessionId = kSession.uuidString();
    body.sessionMetadata.sessionTitle = "Remote session";
    body.sessionMetadata.clientReference = ProxyProcessNoteRequestBody::clientReference(std::nullopt, false);
    body.sessionMetadata.sessionDate = "14 Mar 2025 at 09:30";
    body.sessionMetadata.startedAt = generationTimestamp(at("2025-03-14T09:30:00Z"));
    body.sessionMetadata.endedAt = generationTimestamp(at("2025-03-14T09:30:38Z"));
    body.sessionMetadata.processTemplateId = "psychodynamic-note";
    body.sessionMetadata.transcriptVersionId = "B7C3A1F0-0000-4000-8000-000000000001";
    body.legalAcceptance = acceptance();
    const std::string bytes = body.encodedBody();
    expectGolden("main_road_process_note.json", bytes);
    EXPECT_EQ(json::parse(bytes)["transcript"], transcript.str());
}

}  // namespace
}  // namespace velnor
