// Rules that read notes metadata, documents and conversations.

#include <gtest/gtest.h>

#include "model/documents/ask_conversation.h"
#include "model/documents/generated_notes_metadata.h"
#include "model/documents/generated_session_document.h"
#include "platform/crypto/sha256.h"
#include "tests/model/fake_templates.h"
#include "tests/model/golden.h"

using namespace velnor;
using velnor::test::FakeNoteTemplates;
using velnor::test::uuid;

namespace {

Data digest(std::string_view s) {
    const auto d = platform::crypto::sha256(s);
    return Data(d.begin(), d.end());
}

GeneratedNoteRecordMetadata processNote(std::string transcriptVersion, std::optional<std::string> contextVersion,
                                        std::string templateID = "psychodynamic-note",
                                        std::string promptVersion = "velnor_notes_v58") {
    GeneratedNoteRecordMetadata r;
    r.templateID = std::move(templateID);
    r.sourceTranscriptVersionID = std::move(transcriptVersion);
    r.sourceContextVersionID = std::move(contextVersion);
    r.promptVersion = std::move(promptVersion);
    return r;
}

}  // namespace

TEST(NotesRules, RemovingICD10Coding) {
    struct Case { const char* name; std::string in; std::string out; };
    const Case cases[] = {
        {"paragraph led by ICD-10 is dropped", "Summary.\n\nICD-10: F41.1\nGeneralised anxiety\n\nPlan.",
         "Summary.\n\nPlan."},
        {"later ICD10 line dropped, first kept", "Formulation here\nICD10 F32\nmore", "Formulation here\nmore"},
        {"spaced letters count", "Intro\n\nI C D - 10 code: F41\nrest", "Intro"},
        {"lower case and indented", "  icd-10 F41\n\nText", "Text"},
        {"blank lines kept inside a paragraph", "Line 1\n   \nLine 3", "Line 1\n   \nLine 3"},
        {"no coding stays", "A\nB\n\nC", "A\nB\n\nC"},
        {"only coding becomes empty", "ICD-10 F41\n\nicd10: F32\nDetails", ""},
        {"line separator splits lines", "Note\n\nText\u2028ICD10 F41", "Note\n\nText"},
        {"ICD-9 is ordinary text", "ICD-9 300.02", "ICD-9 300.02"},
    };
    for (const auto& c : cases) EXPECT_EQ(removingICD10CodingParagraphs(c.in), c.out) << c.name;
}

TEST(NotesRules, PendingReceiptMatchesOnlyItsAccountAndAddress) {
    PendingProcessNoteMetadata receipt{uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                                       "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9",
                                       "job-1",
                                       digest("apple-signin#abc"),
                                       digest("https://api.example.com/"),
                                       false,
                                       Date(0)};
    EXPECT_TRUE(receipt.matches("apple-signin#abc", "https://api.example.com/"));
    EXPECT_FALSE(receipt.matches("apple-signin#abd", "https://api.example.com/"));
    EXPECT_FALSE(receipt.matches("apple-signin#abc", "https://api.example.com"));

    auto longJob = receipt;
    longJob.jobID = std::string(129, 'j');
    EXPECT_FALSE(longJob.matches("apple-signin#abc", "https://api.example.com/"));
    longJob.jobID = std::string(128, 'j');
    EXPECT_TRUE(longJob.matches("apple-signin#abc", "https://api.example.com/"));
    auto emptyJob = receipt;
    emptyJob.jobID.clear();
    EXPECT_FALSE(emptyJob.matches("apple-signin#abc", "https://api.example.com/"));
    auto badRequest = receipt;
    badRequest.requestID = "req-1";
    EXPECT_FALSE(badRequest.matches("apple-signin#abc", "https://api.example.com/"));
    auto truncatedHash = receipt;
    truncatedHash.accountHash.resize(16);
    EXPECT_FALSE(truncatedHash.matches("apple-signin#abc", "https://api.example.com/"));
}

TEST(NotesRules, SubtitleAdoption) {
    using S = std::optional<std::string>;
    struct Case { const char* name; S current, previous, generated; SubtitleAdoption expected; };
    const Case cases[] = {
        {"no subtitle yet", S{}, S{}, S{"  Work   stress\n"}, {true, S{"Work stress"}}},
        {"blank current counts as none", S{"  "}, S{"Old"}, S{"New"}, {true, S{"New"}}},
        {"current equals the last generated", S{"Old "}, S{" Old"}, S{"New"}, {true, S{"New"}}},
        {"user's own subtitle", S{"Mine"}, S{"Old"}, S{"New"}, {false, S{}}},
        {"user's subtitle and none generated before", S{"Mine"}, S{}, S{"New"}, {false, S{}}},
        {"ten words keep seven", S{}, S{}, S{"one two three four five six seven eight nine ten"},
         {true, S{"one two three four five six seven"}}},
        {"blank generated is absent", S{}, S{}, S{" \n "}, {true, S{}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(generatedSubtitleAdoption(c.current, c.previous, c.generated), c.expected) << c.name;
}

TEST(NotesRules, ProcessNoteOutdatedByTranscript) {
    GeneratedNotesMetadata withNote;
    withNote.process = processNote("t-2", "c-1");
    using M = std::optional<GeneratedNotesMetadata>;
    using S = std::optional<std::string>;
    struct Case { const char* name; M metadata; S transcriptVersion, note; bool outdated; };
    const Case cases[] = {
        {"no transcript version", withNote, S{}, S{"note"}, false},
        {"empty note", withNote, S{"t-3"}, S{""}, false},
        {"no process record", GeneratedNotesMetadata{}, S{"t-3"}, S{"note"}, true},
        {"no metadata", M{}, S{"t-3"}, S{"note"}, true},
        {"same version", withNote, S{"t-2"}, S{"note"}, false},
        {"newer transcript", withNote, S{"t-3"}, S{"note"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processNoteOutdatedByTranscript(c.metadata, c.transcriptVersion, c.note), c.outdated) << c.name;
}

TEST(NotesRules, ProcessNoteOutdatedByContext) {
    FakeNoteTemplates templates;
    auto meta = [](GeneratedNoteRecordMetadata r) {
        GeneratedNotesMetadata m;
        m.process = std::move(r);
        return std::optional(m);
    };
    using M = std::optional<GeneratedNotesMetadata>;
    using S = std::optional<std::string>;
    struct Case { const char* name; M metadata; S contextVersion; S sessionTemplate; std::string effective; bool outdated; };
    const Case cases[] = {
        {"context changed", meta(processNote("t", "c-1")), S{"c-2"}, S{}, "psychodynamic-note", true},
        {"context unchanged", meta(processNote("t", "c-1")), S{"c-1"}, S{}, "psychodynamic-note", false},
        {"note has no context version", meta(processNote("t", std::nullopt)), S{"c-1"}, S{}, "psychodynamic-note", true},
        {"no metadata", M{}, S{"c-1"}, S{}, "psychodynamic-note", true},
        {"session has no context version", meta(processNote("t", "c-1")), S{}, S{}, "psychodynamic-note", false},
        {"effective template is supervision", meta(processNote("t", "c-1")), S{"c-2"}, S{}, "supervision-note", false},
        {"note from a supervision prompt", meta(processNote("t", "c-1", "psychodynamic-note", "velnor_supervision_notes_v1")),
         S{"c-2"}, S{}, "psychodynamic-note", false},
        {"note from a meeting template", meta(processNote("t", "c-1", "meeting-note")), S{"c-2"}, S{},
         "psychodynamic-note", false},
        {"no record, session template is a meeting", M{}, S{"c-2"}, S{"meeting-note"}, "psychodynamic-note", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processNoteOutdatedByContext(c.metadata, c.contextVersion, std::string("note"), c.sessionTemplate,
                                               c.effective, templates),
                  c.outdated)
            << c.name;
    EXPECT_FALSE(processNoteOutdatedByContext(meta(processNote("t", "c-1")), std::string("c-2"), std::string(""),
                                              std::nullopt, "psychodynamic-note", templates));
}

TEST(NotesRules, ApplicableAttemptOutcome) {
    FakeNoteTemplates templates;
    auto withAttempt = [](std::string transcript, std::string templateID, std::string prompt) {
        GeneratedNotesMetadata m;
        m.lastProcessNoteAttempt = ProcessNoteGenerationAttempt{ProcessNoteSourceOutcome::insufficientSource,
                                                                std::move(transcript), std::move(templateID),
                                                                std::move(prompt)};
        return std::optional(m);
    };
    using O = std::optional<ProcessNoteSourceOutcome>;
    using S = std::optional<std::string>;
    struct Case { const char* name; std::optional<GeneratedNotesMetadata> m; S transcript; std::string effective; O out; };
    const Case cases[] = {
        {"applies", withAttempt("t", "psychodynamic-note", "velnor_notes_v58"), S{"t"}, "psychodynamic-note",
         ProcessNoteSourceOutcome::insufficientSource},
        {"earlier therapy prompt", withAttempt("t", "psychodynamic-note", "velnor_notes_v57"), S{"t"},
         "psychodynamic-note", O{}},
        {"other transcript", withAttempt("t", "psychodynamic-note", "velnor_notes_v58"), S{"u"}, "psychodynamic-note", O{}},
        {"no transcript", withAttempt("t", "psychodynamic-note", "velnor_notes_v58"), S{}, "psychodynamic-note", O{}},
        {"other template", withAttempt("t", "soap-note", "velnor_notes_v58"), S{"t"}, "psychodynamic-note", O{}},
        {"supervision prompt", withAttempt("t", "supervision-note", "velnor_supervision_notes_v3"), S{"t"},
         "supervision-note", ProcessNoteSourceOutcome::insufficientSource},
        {"unknown template counts as therapy", withAttempt("t", "gone", "velnor_notes_v58"), S{"t"}, "gone",
         ProcessNoteSourceOutcome::insufficientSource},
        {"no attempt", GeneratedNotesMetadata{}, S{"t"}, "psychodynamic-note", O{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(applicableProcessNoteAttemptOutcome(c.m, c.transcript, c.effective, templates), c.out) << c.name;
}

TEST(NotesRules, PriorContextGenerationMetadata) {
    const UUID a = uuid("11111111-2222-4333-8444-555555555555"), b = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    const Date may3(767923200), mar1(762480000), apr20(766800000);
    auto item = [](UUID id, Date d, std::string v) {
        return PriorProcessNoteContextItem{id, d, "t", std::nullopt, std::nullopt, std::move(v), {}};
    };

    for (bool enabled : {true, false}) {
        const auto empty = PriorProcessNoteContextGenerationMetadata::make(enabled, {});
        EXPECT_EQ(empty, (PriorProcessNoteContextGenerationMetadata{enabled, 0, {}, {}, std::nullopt}));
    }
    const auto m = PriorProcessNoteContextGenerationMetadata::make(
        true, {item(a, may3, "v3"), item(b, mar1, "v1"), item(a, apr20, "v2")});
    EXPECT_EQ(m.priorProcessNoteCount, 3);
    EXPECT_EQ(m.priorProcessNoteSessionIds, (std::vector<UUID>{a, b, a}));
    EXPECT_EQ(m.priorProcessNoteVersions, (std::vector<std::string>{"v3", "v1", "v2"}));
    EXPECT_EQ(m.priorProcessNoteDateRange, (PriorProcessNoteDateRange{mar1, may3}));
    const auto one = PriorProcessNoteContextGenerationMetadata::make(true, {item(a, apr20, "v")});
    EXPECT_EQ(one.priorProcessNoteDateRange, (PriorProcessNoteDateRange{apr20, apr20}));

    const ClientPriorContextSourceNoteIdentity plain{"note", std::nullopt, std::nullopt};
    const ClientPriorContextSourceNoteIdentity generated{"note", a, std::nullopt};
    EXPECT_NE(plain, generated);
    EXPECT_EQ(generated, (ClientPriorContextSourceNoteIdentity{"note", a, std::nullopt}));
}

TEST(DocumentRules, KindsTitlesAndTemplateIDs) {
    EXPECT_EQ(offeredDocumentKinds(),
              (std::vector<GeneratedDocumentKind>{
                  GeneratedDocumentKind::clientHomework, GeneratedDocumentKind::clientSessionSummary,
                  GeneratedDocumentKind::gpReferral, GeneratedDocumentKind::providerProgressLetter,
                  GeneratedDocumentKind::workSchoolExcuse}));
    EXPECT_EQ(displayTitle(GeneratedDocumentKind::clientHomework), "Client Home Practice");
    EXPECT_EQ(rawValue(GeneratedDocumentKind::clientHomework), "Client Homework");
    EXPECT_EQ(displayTitle(GeneratedDocumentKind::workSchoolExcuse), "Work/School Absence");
    EXPECT_EQ(displayTitle(GeneratedDocumentKind::referralLetter), "Referral letter");

    struct Case { const char* id; std::optional<GeneratedDocumentKind> kind; };
    const Case cases[] = {
        {"gp-referral", GeneratedDocumentKind::gpReferral},
        {"work-school-excuse", GeneratedDocumentKind::workSchoolExcuse},
        {"GP-REFERRAL", std::nullopt},
        {"gp-referral ", std::nullopt},
        {"process-note", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(documentKindFromBuiltInTemplateID(c.id), c.kind) << c.id;
}

TEST(DocumentRules, TemplateIdentifiersOfADocument) {
    GeneratedSessionDocument homework;
    homework.kind = GeneratedDocumentKind::clientHomework;
    EXPECT_EQ(homework.effectiveTemplateID(), "client-homework");
    homework.documentTemplateID = "client-doc:custom";
    EXPECT_EQ(homework.effectiveTemplateID(), "client-doc:custom");
    EXPECT_EQ(homework.processNoteTemplateID(), std::nullopt);

    GeneratedSessionDocument formulation;
    formulation.kind = GeneratedDocumentKind::formulation;
    EXPECT_EQ(formulation.effectiveTemplateID(), std::nullopt);

    GeneratedSessionDocument note;
    note.kind = GeneratedDocumentKind::processNote;
    note.documentTemplateID = "note-template:soap-note";
    EXPECT_EQ(note.processNoteTemplateID(), "soap-note");
    note.documentTemplateID = "soap-note";
    EXPECT_EQ(note.processNoteTemplateID(), "soap-note");

    GeneratedSessionDocument report;
    report.documentTemplateID = "report-template:";
    EXPECT_TRUE(report.isReport());
    EXPECT_EQ(report.reportTemplateID(), "");
    report.documentTemplateID = "Report-template:x";
    EXPECT_FALSE(report.isReport());
}

TEST(DocumentRules, CompletedProcessNote) {
    using Status = GeneratedDocumentGenerationStatus;
    struct Case {
        const char* name;
        GeneratedDocumentKind kind;
        std::optional<std::string> templateID;
        std::string text;
        std::optional<Status> status;
        bool completed;
    };
    const Case cases[] = {
        {"prefix and blanks only", GeneratedDocumentKind::processNote, "note-template:   ", "Note", std::nullopt, false},
        {"no prefix, no status", GeneratedDocumentKind::processNote, "soap-note", "Note", std::nullopt, true},
        {"edited", GeneratedDocumentKind::processNote, "note-template:soap-note", "Note", Status::edited, true},
        {"generating", GeneratedDocumentKind::processNote, "note-template:soap-note", "Full text", Status::generating, false},
        {"insufficient content", GeneratedDocumentKind::processNote, "soap-note", "x", Status::insufficientContent, false},
        {"blank text", GeneratedDocumentKind::processNote, "soap-note", " \n\t", std::nullopt, false},
        {"no template", GeneratedDocumentKind::processNote, std::nullopt, "Note", std::nullopt, false},
        {"other kind", GeneratedDocumentKind::formulation, "soap-note", "Note", std::nullopt, false},
    };
    for (const auto& c : cases) {
        GeneratedSessionDocument d;
        d.kind = c.kind;
        d.documentTemplateID = c.templateID;
        d.text = c.text;
        d.generationStatus = c.status;
        EXPECT_EQ(d.isCompletedProcessNote(), c.completed) << c.name;
    }
}

TEST(ConversationRules, PlainTextInTimeOrder) {
    using R = AskVelnorConversationRole;
    const std::vector<AskVelnorConversationMessage> stored{
        {uuid("11111111-2222-4333-8444-555555555555"), R::assistant, "Second\nline", Date(20)},
        {uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), R::user, "First", Date(10)},
        {uuid("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"), R::error, "Failed", Date(20)},
    };
    EXPECT_EQ(askVelnorConversationText(stored), "You: First\nVelnor: Second\nline\nVelnor: Failed");
    EXPECT_EQ(askVelnorConversationText({}), "");
}
