// The store's small shared routines: document normalisation, stale runs,
// the paragraph join, the awaiting-role stamp and the session's fields of a
// generation source fingerprint.

#include "model/documents/blob_codec.h"
#include "store/errors.h"
#include "store/library/document_routines.h"
#include "store/library/library_area.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

// One template of each catalogue.
class KnownTemplates : public DocumentTemplateTitles {
public:
    std::optional<std::string> clientDocumentTemplateTitle(const std::string& id) const override {
        if (id == "client-session-summary") return "Session Summary";
        if (id == "custom:plan") return "Care Plan";
        return std::nullopt;
    }
    std::optional<std::string> noteTemplateTitle(const std::optional<std::string>& id) const override {
        return id == std::optional<std::string>("soap") ? std::optional<std::string>("SOAP Note") : std::nullopt;
    }
    std::optional<std::string> formulationTemplateTitle(const std::string& id) const override {
        return id == "five-ps" ? std::optional<std::string>("5 Ps Formulation") : std::nullopt;
    }
};

GeneratedSessionDocument document(GeneratedDocumentKind kind, std::string title,
                                  std::optional<std::string> templateID = std::nullopt) {
    GeneratedSessionDocument d;
    d.id = UUID::random();
    d.kind = kind;
    d.title = std::move(title);
    d.documentTemplateID = std::move(templateID);
    d.text = "body";
    d.richTextData = Data{'r', 't', 'f'};
    return d;
}

TEST(DocumentRoutines, NormalisationSetsTemplateAndTitleByKindAndDropsRichText) {
    using K = GeneratedDocumentKind;
    const KnownTemplates known;
    const DocumentTemplateTitles none;
    struct Case {
        const char* name;
        GeneratedSessionDocument input;
        const DocumentTemplateTitles* templates;
        std::optional<std::string> templateID;
        std::string title;
    } cases[] = {
        {"referral without template", document(K::gpReferral, "Old title"), &none, "gp-referral", displayTitle(K::gpReferral)},
        {"summary from catalogue", document(K::clientSessionSummary, "Old"), &known, "client-session-summary", "Session Summary"},
        {"blank custom takes template", document(K::customClientDocument, "   ", "custom:plan"), &known, "custom:plan", "Care Plan"},
        {"blank custom without template", document(K::customClientDocument, " \n"), &none, std::nullopt,
         displayTitle(K::customClientDocument)},
        {"named custom kept", document(K::customClientDocument, "Letter to school", "custom:plan"), &known, "custom:plan",
         "Letter to school"},
        {"note with template", document(K::processNote, "Old", "note-template:soap"), &known, "note-template:soap", "SOAP Note"},
        {"note keeps its title", document(K::processNote, "My note"), &none, std::nullopt, "My note"},
        {"blank note", document(K::processNote, ""), &none, std::nullopt, displayTitle(K::processNote)},
        {"formulation with template", document(K::formulation, "Old", "five-ps"), &known, "five-ps", "5 Ps Formulation"},
        {"formulation keeps its title", document(K::formulation, "Mine", "other"), &known, "other", "Mine"},
        {"letter never keeps its title", document(K::gpLetter, "Stored"), &none, std::nullopt, displayTitle(K::gpLetter)},
    };
    for (const auto& c : cases) {
        const auto out = normalizeGeneratedDocument(c.input, *c.templates);
        EXPECT_EQ(out.documentTemplateID, c.templateID) << c.name;
        EXPECT_EQ(out.title, c.title) << c.name;
        EXPECT_FALSE(out.richTextData) << c.name;
        EXPECT_EQ(out.text, "body") << c.name;
        EXPECT_EQ(out.id, c.input.id) << c.name;
    }
}

TEST(DocumentRoutines, ARunIsStaleWhenItsDocumentChangedOrWentButNeverForAnotherSession) {
    SessionRecord record;
    record.id = UUID::random();
    const auto target = document(GeneratedDocumentKind::gpLetter, "Letter");
    ArtifactGenerationRun run;
    run.target = target;
    const ArtifactGenerationKey key{record.id, target.id};
    auto edited = target;
    edited.text = "edited";
    EXPECT_FALSE(isArtifactRunStale(key, run, record, {target}));
    EXPECT_TRUE(isArtifactRunStale(key, run, record, {edited}));
    EXPECT_TRUE(isArtifactRunStale(key, run, record, {}));
    EXPECT_FALSE(isArtifactRunStale({UUID::random(), target.id}, run, record, {}));
}

TEST(DocumentRoutines, ParagraphsJoinOnceWithOneEmptyLine) {
    const std::string notice =
        "Raw audio is available for transcription retry for up to 7 days. After that, Velnor deletes it automatically.";
    struct Case {
        std::string addition, base, joined;
    } cases[] = {
        {"  Added.  ", "\n Base. \n", "Base.\n\nAdded."},
        {"Base", "  Base text. ", "Base text."},
        {" \n ", " Base. ", "Base."},
        {" Added. ", "  \n", "Added."},
        {notice, "Transcription failed. " + notice, "Transcription failed. " + notice},
    };
    for (const auto& c : cases) EXPECT_EQ(appendingDistinctParagraph(c.addition, c.base), c.joined) << c.base;
}

TEST(DocumentRoutines, AwaitingRoleStampChangesOnlyItsThreeFields) {
    SessionAttributionRecord record;
    record.sessionID = UUID::random();
    record.workflowStateRaw = "classifying";
    record.selectedModeRaw = "automatic";
    const auto sessionID = record.sessionID;
    stampAwaitingRoleConfirmation(record);
    EXPECT_EQ(record.workflowStateRaw, "awaitingRoleConfirmation");
    EXPECT_EQ(record.classifierModel, "gpt-5.6-luna");
    EXPECT_EQ(record.classifierPromptVersion, "velnor_speaker_role_pipeline_v7_luna_role_only_2to8");
    EXPECT_EQ(record.selectedModeRaw, "automatic");
    EXPECT_EQ(record.sessionID, sessionID);
}

TEST(DocumentRoutines, FingerprintSecondsAreShortestWithAFraction) {
    EXPECT_EQ(fingerprintSecondsText(800000000), "800000000.0");
    EXPECT_EQ(fingerprintSecondsText(800000000.25), "800000000.25");
    EXPECT_EQ(fingerprintSecondsText(0.1), "0.1");
    EXPECT_EQ(fingerprintSecondsText(-3), "-3.0");
    EXPECT_EQ(fingerprintSecondsText(0), "0.0");
    EXPECT_EQ(fingerprintSecondsText(1e16), "1e+16");
    EXPECT_EQ(fingerprintSecondsText(0.00001), "1e-05");
}

class FingerprintFieldsTest : public LibraryFixture {
protected:
    SessionRecord record() {
        SessionRecord r;
        r.id = *UUID::fromString("0a1b2c3d-0000-4000-8000-00000000000f");
        r.createdAt = Date(800000000.5);
        r.title = "Title";
        r.subtitle = "Generated subtitle";
        r.processNoteText = "note";
        r.processNoteTemplateID = "soap";
        GeneratedNotesMetadata metadata;
        metadata.generatedSessionSubtitle = "Generated subtitle";
        r.generatedNotesMetadata = SessionBlobCodec::encode(metadata);
        return r;
    }
    std::vector<std::optional<std::string>> fields(const SessionRecord& r, bool note, bool ignore) {
        return store->library().sessionSourceFingerprintFields(r, note, ignore);
    }
};

TEST_F(FingerprintFieldsTest, EightEntriesInOrderWithAbsentOnesKept) {
    auto r = record();
    const std::vector<std::optional<std::string>> expected{
        "0A1B2C3D-0000-4000-8000-00000000000F", std::nullopt, "800000000.5", std::nullopt, std::nullopt,
        std::nullopt, "Title", "Generated subtitle"};
    EXPECT_EQ(fields(r, false, false), expected);
    EXPECT_EQ(fields(r, false, false), fields(r, false, false)) << "the same record gives the same list";

    auto ignored = expected;
    ignored[7] = std::nullopt;
    EXPECT_EQ(fields(r, false, true), ignored) << "the generated subtitle does not count";
    r.subtitle = "Edited by the user";
    EXPECT_EQ(fields(r, false, true)[7], "Edited by the user");

    r.clientID = *UUID::fromString("00000000-0000-4000-8000-0000000000aa");
    r.startedAt = Date(800000100);
    r.endedAt = Date(800003700.125);
    r.archivedAt = Date(900000000);
    const auto full = fields(r, false, false);
    EXPECT_EQ(full[1], "00000000-0000-4000-8000-0000000000AA");
    EXPECT_EQ(full[3], "800000100.0");
    EXPECT_EQ(full[4], "800003700.125");
    EXPECT_EQ(full[5], "900000000.0");
}

TEST_F(FingerprintFieldsTest, TheProcessNoteAddsItsTextTemplateAndMetadataBytes) {
    const auto r = record();
    EXPECT_THROW(fields(r, true, false), AreaUnavailableError) << "no fingerprint without note generation";
    notes->fingerprintBytes = std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{'a', 'b', 'c'});
    const auto withNote = fields(r, true, false);
    ASSERT_EQ(withNote.size(), 11u);
    EXPECT_EQ(withNote[8], "note");
    EXPECT_EQ(withNote[9], "soap");
    EXPECT_EQ(withNote[10], "YWJj");
    notes->fingerprintBytes = std::optional<std::vector<uint8_t>>(std::nullopt);
    EXPECT_EQ(fields(r, true, false)[10], std::nullopt);
}

}  // namespace
}  // namespace velnor::test
