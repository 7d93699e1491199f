#include "store/alerts.h"
#include "store/errors.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

class Edits : public LibraryFixture {
public:
    UUID seedSession(const std::optional<UUID>& clientID, std::vector<GeneratedSessionDocument> documents = {}) {
        SessionRecord session;
        session.id = UUID::random();
        session.clientID = clientID;
        session.stateRaw = rawValue(SessionState::complete);
        session.createdAt = session.updatedAt = clock->now();
        if (!documents.empty()) session.generatedDocuments = SessionBlobCodec::encode(documents);
        store->context().insert(session);
        store->savePersistentChanges(true);
        return session.id;
    }
    std::vector<GeneratedSessionDocument> storedDocuments(const UUID& id) {
        ModelContext c(container);
        FetchDescriptor<SessionRecord> d;
        d.predicate = Predicate<SessionRecord>::equal(&SessionRecord::id, id);
        return SessionBlobCodec::decode<std::vector<GeneratedSessionDocument>>(
                   c.fetch(d).front()->generatedDocuments, SessionBlobCodec::BlobKind::generatedDocuments, id)
            .valueOrEmpty();
    }
    bool called(const std::string& entry) const {
        return std::find(calls->begin(), calls->end(), entry) != calls->end();
    }
};

TEST_F(Edits, ProcessNoteEditStopsTheClientsGenerationsOnlyWhenSaved) {
    struct Case {
        const char* name;
        bool pendingChange;
        bool editFails;
        bool firstEdit;
    };
    const Case cases[] = {
        {"first edit of a generated note", false, false, true},
        {"later edit", false, false, false},
        {"edit refused", false, true, true},
        {"earlier change unsaved", true, false, true},
    };
    const UUID client = addClient("Ann");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = seedSession(client);
        calls->clear();
        telemetry->engagements.clear();
        store->setActiveErrorAlert(std::nullopt);
        store->library().state().autoDeleteCandidateDraftSessionIDs = {id};
        notes->failProcessNoteEdit = c.editFails;
        notes->firstProcessNoteEdit = c.firstEdit;
        if (c.pendingChange) store->fetchSessionRecord(id)->title = "unsaved";

        run(store->library().saveProcessNoteEdit("Edited note.", id));
        settle();

        const bool saved = !c.pendingChange && !c.editFails;
        EXPECT_EQ(stored(&SessionRecord::processNoteText, std::optional<std::string>("Edited note.")) > 0, saved);
        EXPECT_EQ(store->library().state().autoDeleteCandidateDraftSessionIDs.count(id), saved ? 0u : 1u);
        EXPECT_EQ(store->activeErrorAlert().has_value(), !saved);
        const std::vector<std::string> stops{"endNote:" + id.uuidString(), "cancelArtifacts:" + id.uuidString(),
                                             "cancelClientArtifacts:" + client.uuidString(),
                                             "cancelClientNotes:" + client.uuidString()};
        std::vector<std::string> seen;
        for (const auto& call : *calls)
            if (std::find(stops.begin(), stops.end(), call) != stops.end()) seen.push_back(call);
        EXPECT_EQ(seen, saved ? stops : std::vector<std::string>{});
        EXPECT_EQ(telemetry->engagements.size(), saved && c.firstEdit ? 1u : 0u);
        if (saved && c.firstEdit) {
            EXPECT_EQ(telemetry->engagements[0], id.uuidString() + ":process_note|edit|process_note");
        }
        if (c.pendingChange) {
            EXPECT_EQ(store->activeErrorAlert()->message,
                      StorePersistenceError(StorePersistenceError::Kind::pendingChanges).message());
            EXPECT_TRUE(store->context().hasChanges());  // the guard does not roll back
            store->context().rollback();
        }
        EXPECT_FALSE(store->context().hasChanges());
        run(store->library().deleteSession(id));  // each case starts from one session
    }
}

TEST_F(Edits, DocumentEditMarksItEditedAndReportsOnlyTheFirstChangedEditOfAGeneratedDocument) {
    GeneratedSessionDocument document;
    document.id = UUID::random();
    document.kind = GeneratedDocumentKind::gpReferral;
    document.title = "Referral";
    document.text = "Dear colleague";
    document.richTextData = Data{1, 2, 3};
    document.generationStatus = GeneratedDocumentGenerationStatus::generated;
    const UUID id = seedSession(std::nullopt, {document});
    const std::string key = id.uuidString() + ":generated_document:" + document.id.uuidString();

    // Unchanged text: still edited, rich text dropped, time moved; no report.
    clock->advance(std::chrono::seconds(60));
    store->library().state().autoDeleteCandidateDraftSessionIDs = {id};
    run(store->library().saveGeneratedDocumentText(document.id, "Dear colleague", id));
    auto saved = storedDocuments(id);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].generationStatus, GeneratedDocumentGenerationStatus::edited);
    EXPECT_FALSE(saved[0].richTextData);
    EXPECT_EQ(saved[0].updatedAt, clock->now());
    EXPECT_TRUE(telemetry->engagements.empty());
    EXPECT_FALSE(store->library().state().autoDeleteCandidateDraftSessionIDs.count(id));

    // Back to generated: the first changed edit reports once, the next one not.
    {
        document.generationStatus = GeneratedDocumentGenerationStatus::generated;
        store->fetchSessionRecord(id)->generatedDocuments = SessionBlobCodec::encode(std::vector{document});
        store->savePersistentChanges(true);
    }
    notes->artifactSaveSucceeds = false;
    run(store->library().saveGeneratedDocumentText(document.id, "Dear Dr Smith", id));
    EXPECT_TRUE(telemetry->engagements.empty()) << "a failed save reported an engagement";
    notes->artifactSaveSucceeds = true;
    run(store->library().saveGeneratedDocumentText(document.id, "Dear Dr Smith", id));
    run(store->library().saveGeneratedDocumentText(document.id, "Dear Dr Jones", id));
    EXPECT_EQ(telemetry->engagements, (std::vector<std::string>{key + "|edit|gp_referral"}));
    EXPECT_EQ(storedDocuments(id)[0].text, "Dear Dr Jones");

    // An unknown document changes nothing, but the session leaves the draft candidates first.
    calls->clear();
    store->library().state().autoDeleteCandidateDraftSessionIDs = {id};
    run(store->library().saveGeneratedDocumentText(UUID::random(), "x", id));
    EXPECT_FALSE(called("saveDocuments:" + id.uuidString()));
    EXPECT_FALSE(store->library().state().autoDeleteCandidateDraftSessionIDs.count(id));
}

TEST_F(Edits, RegenerationRequestPublishesLaterAndOnlyForARegenerableProcessNote) {
    const UUID first = seedSession(std::nullopt);
    const UUID second = seedSession(std::nullopt);
    struct Case {
        const char* name;
        GeneratedNoteType type;
        bool regenerable;
        bool published;
    };
    const Case cases[] = {
        {"clinical note", GeneratedNoteType::clinical, true, false},
        {"process note that cannot be regenerated", GeneratedNoteType::process, false, false},
        {"process note", GeneratedNoteType::process, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setNoteRegenerationConfirmation(std::nullopt);
        speech->regenerable = c.regenerable;
        store->library().requestNoteRegeneration(c.type, first, "Monday");
        EXPECT_FALSE(store->noteRegenerationConfirmation()) << "published from inside the call";
        settle();
        if (c.published) {
            EXPECT_EQ(store->noteRegenerationConfirmation(),
                      (NoteRegenerationConfirmationContext{first, "Monday", GeneratedNoteType::process}));
        } else {
            EXPECT_FALSE(store->noteRegenerationConfirmation());
        }
    }
    // Two qualifying requests: the later one stays.
    store->library().requestNoteRegeneration(GeneratedNoteType::process, first, "Monday");
    store->library().requestNoteRegeneration(GeneratedNoteType::process, second, "Tuesday");
    settle();
    EXPECT_EQ(store->noteRegenerationConfirmation()->id, second);
    EXPECT_EQ(store->noteRegenerationConfirmation()->title, "Tuesday");
}

TEST_F(Edits, SessionPrepInProgressOnlyForAnUnfrozenDraftOfABusyClient) {
    const UUID busy = UUID::random();
    store->setSessionPrepGenerationClientIDs({busy});
    struct Case {
        const char* name;
        SessionState state;
        std::optional<UUID> clientID;
        bool frozen;
        bool expected;
    };
    const Case cases[] = {
        {"draft of a busy client", SessionState::draft, busy, false, true},
        {"recorded session", SessionState::complete, busy, false, false},
        {"frozen prep", SessionState::draft, busy, true, false},
        {"draft without client", SessionState::draft, std::nullopt, false, false},
        {"client with nothing running", SessionState::draft, UUID::random(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionDetailPresentation detail;
        detail.state = c.state;
        detail.clientID = c.clientID;
        if (c.frozen) {
            detail.sessionPrep = SessionPrepPresentation{};
            detail.sessionPrep->frozenAt = Date(700000000.0);
        }
        EXPECT_EQ(store->library().isSessionPrepInProgress(detail), c.expected);
    }
}

}  // namespace
}  // namespace velnor::test
