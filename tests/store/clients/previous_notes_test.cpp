// Previous session notes: validity, saving and editing, deleting, the
// editor's list and the generations a change stops.

#include <algorithm>

#include "store/clients/client_editor_area.h"
#include "store/clients/previous_notes.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using Kind = PreviousSessionNoteError::Kind;

class PreviousNotesTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        client = addClient("Ada");
        today = previous_notes::sessionDateString(clock->now());
    }
    ClientEditorArea& editor() { return store->clientEditor(); }
    std::optional<Kind> saveFailure(const std::string& date, const std::string& text,
                                    std::optional<UUID> noteID = std::nullopt, std::optional<UUID> forClient = {}) {
        try {
            editor().savePreviousSessionNote(forClient.value_or(client), noteID, date, text);
            return std::nullopt;
        } catch (const PreviousSessionNoteError& error) {
            return error.kind();
        }
    }
    std::vector<std::shared_ptr<ClientPreviousSessionNoteRecord>> storedNotes(const UUID& id) {
        ModelContext c(container);
        FetchDescriptor<ClientPreviousSessionNoteRecord> d;
        d.predicate = Predicate<ClientPreviousSessionNoteRecord>::equal(&ClientPreviousSessionNoteRecord::clientID, id);
        return c.fetch(d);
    }
    Date clientUpdatedAt(const UUID& id) {
        ModelContext c(container);
        FetchDescriptor<ClientRecord> d;
        d.predicate = Predicate<ClientRecord>::equal(&ClientRecord::id, id);
        return c.fetch(d).front()->updatedAt;
    }
    std::vector<std::string> listedDates() const {
        std::vector<std::string> dates;
        for (const auto& n : store->clientEditorPreviousSessionNotes()) dates.push_back(n.sessionDate);
        return dates;
    }
    size_t cancellationsFor(const UUID& id) const {
        return static_cast<size_t>(std::count(calls->begin(), calls->end(), "cancelClientNotes:" + id.uuidString()));
    }
    UUID addSessionFor(const UUID& clientID) {
        SessionRecord session;
        session.id = UUID::random();
        session.clientID = clientID;
        session.stateRaw = "draft";
        session.createdAt = clock->now();
        session.updatedAt = clock->now();
        store->context().insert(session);
        store->savePersistentChanges(true);
        return session.id;
    }

    UUID client;
    std::string today;
};

TEST_F(PreviousNotesTest, DatesAndTextsAreCheckedBeforeAnythingIsStored) {
    const std::string longest(50'000, 'n');
    struct Case {
        std::string date;
        std::string text;
        std::optional<Kind> failure;
    } cases[] = {
        {today, "seen today", std::nullopt},
        {previous_notes::sessionDateString(clock->now().addingTimeInterval(86'400)), "tomorrow", Kind::invalidNote},
        {"2021-02-30", "no such day", Kind::invalidNote},
        {"2021-2-03", "one-digit month", Kind::invalidNote},
        {"21-02-03", "two-digit year", Kind::invalidNote},
        {"0000-01-01", "year zero", Kind::invalidNote},
        {"2020-02-29", "leap day", std::nullopt},
        {"2021-02-29", "no leap day", Kind::invalidNote},
        {"2020-13-01", "month 13", Kind::invalidNote},
        {"2020-01-01", "  \n\t  ", Kind::invalidNote},
        {"2020-01-02", "  " + longest + "\n", std::nullopt},
        {"2020-01-03", longest + "n", Kind::invalidNote},
    };
    size_t saved = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(saveFailure(c.date, c.text), c.failure) << c.date << " " << c.text.substr(0, 20);
        if (!c.failure) ++saved;
        EXPECT_EQ(storedNotes(client).size(), saved) << c.date;
    }
    EXPECT_EQ(PreviousSessionNoteError(Kind::invalidNote).message(),
              "Enter a valid session date and a note of 50,000 characters or fewer.");
    EXPECT_EQ(storedNotes(client).back()->text.size(), longest.size()) << "stored trimmed";
}

TEST_F(PreviousNotesTest, AMissingClientOrAnUnsavedChangeRefusesTheSave) {
    EXPECT_EQ(saveFailure("2020-01-01", "note", std::nullopt, UUID::random()), Kind::unavailableClient);

    auto pending = store->fetchClientRecord(client);
    pending->name = "Unsaved";
    try {
        editor().savePreviousSessionNote(client, std::nullopt, "2020-01-01", "note");
        ADD_FAILURE() << "saved over an unsaved change";
    } catch (const StorePersistenceError& error) {
        EXPECT_EQ(error.code(), 1);
    }
    EXPECT_TRUE(store->context().hasChanges()) << "the earlier change is left for a retry";
    store->context().rollback();
    EXPECT_TRUE(storedNotes(client).empty());
}

TEST_F(PreviousNotesTest, ANewNoteIsStoredListedAndStopsTheClientsGenerations) {
    editor().loadClientEditor(client);
    const Date before = clientUpdatedAt(client);
    clock->advance(std::chrono::seconds(10));
    editor().savePreviousSessionNote(client, std::nullopt, "2020-05-01", "  First session.  ");
    editor().savePreviousSessionNote(client, std::nullopt, "2019-01-01", "Earliest.");
    const auto stored = storedNotes(client);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_GT(clientUpdatedAt(client), before);
    EXPECT_EQ(listedDates(), (std::vector<std::string>{"2020-05-01", "2019-01-01"})) << "earliest last";
    EXPECT_EQ(store->clientEditorPreviousSessionNotes()[0].text, "First session.");
    EXPECT_EQ(cancellationsFor(client), 2u);

    // Two notes of one day keep a stable order by id.
    editor().savePreviousSessionNote(client, std::nullopt, "2020-05-01", "Same day.");
    const auto& notes = store->clientEditorPreviousSessionNotes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_LT(notes[0].id.uuidString(), notes[1].id.uuidString());
    EXPECT_EQ(editor().previousSessionNotes(client, std::nullopt), notes) << "the list matches what is stored";
}

TEST_F(PreviousNotesTest, AnUnchangedEditChangesNothingButRepublishesTheList) {
    editor().loadClientEditor(client);
    editor().savePreviousSessionNote(client, std::nullopt, "2020-05-01", "Note.");
    const UUID id = storedNotes(client).front()->id;
    const Date updated = clientUpdatedAt(client);
    const size_t cancelled = cancellationsFor(client);
    store->setClientEditorPreviousSessionNotes({});
    clock->advance(std::chrono::seconds(10));

    editor().savePreviousSessionNote(client, id, "2020-05-01", "  Note.\n");
    EXPECT_EQ(clientUpdatedAt(client), updated);
    EXPECT_EQ(storedNotes(client).front()->updatedAt, updated);
    EXPECT_EQ(cancellationsFor(client), cancelled);
    EXPECT_EQ(listedDates(), (std::vector<std::string>{"2020-05-01"}));

    editor().savePreviousSessionNote(client, id, "2020-04-30", "Changed.");
    const auto stored = storedNotes(client);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front()->text, "Changed.");
    EXPECT_EQ(stored.front()->createdAt, updated) << "an edit keeps its creation time";
    EXPECT_GT(clientUpdatedAt(client), updated);
    EXPECT_EQ(cancellationsFor(client), cancelled + 1);
    EXPECT_EQ(listedDates(), (std::vector<std::string>{"2020-04-30"}));
}

TEST_F(PreviousNotesTest, EditingOrDeletingANoteThatIsGoneIsRefusedAndRolledBack) {
    editor().loadClientEditor(client);
    editor().savePreviousSessionNote(client, std::nullopt, "2020-05-01", "Note.");
    const auto listed = store->clientEditorPreviousSessionNotes();
    const UUID gone = UUID::random();
    EXPECT_EQ(saveFailure("2020-05-01", "Edit.", gone), Kind::unavailableClient);
    try {
        editor().deletePreviousSessionNote(client, gone);
        ADD_FAILURE() << "deleted a note that is not stored";
    } catch (const PreviousSessionNoteError& error) {
        EXPECT_EQ(error.kind(), Kind::unavailableClient);
        EXPECT_EQ(error.message(), "This client is no longer available. Your previous note has not been saved.");
    }
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_EQ(store->clientEditorPreviousSessionNotes(), listed);
}

TEST_F(PreviousNotesTest, AFailedCommitIsRolledBackAndPassedOn) {
    failCommit = true;
    EXPECT_THROW(editor().savePreviousSessionNote(client, std::nullopt, "2020-05-01", "Note."), std::runtime_error);
    EXPECT_FALSE(store->context().hasChanges());
    failCommit = false;
    EXPECT_TRUE(storedNotes(client).empty());
    EXPECT_EQ(saveFailure("2020-05-01", "Note."), std::nullopt) << "a later save is not blocked";
}

TEST_F(PreviousNotesTest, DeletingMovesTheClientAndRemovesExactlyThatNote) {
    editor().loadClientEditor(client);
    editor().savePreviousSessionNote(client, std::nullopt, "2020-05-01", "Keep.");
    editor().savePreviousSessionNote(client, std::nullopt, "2020-06-01", "Remove.");
    const auto removed = store->clientEditorPreviousSessionNotes().front();
    ASSERT_EQ(removed.text, "Remove.");
    const Date before = clientUpdatedAt(client);
    clock->advance(std::chrono::seconds(10));
    editor().deletePreviousSessionNote(client, removed.id);
    EXPECT_GT(clientUpdatedAt(client), before);
    ASSERT_EQ(storedNotes(client).size(), 1u);
    EXPECT_EQ(storedNotes(client).front()->text, "Keep.");
    EXPECT_EQ(listedDates(), (std::vector<std::string>{"2020-05-01"}));
    EXPECT_EQ(cancellationsFor(client), 3u);
}

TEST_F(PreviousNotesTest, AnotherClientsNoteLeavesTheEditorsListButStopsThatClientsWork) {
    const UUID other = addClient("Grace");
    const UUID otherSession = addSessionFor(other);
    const UUID ownSession = addSessionFor(client);
    store->setPriorContextGenerationSessionIDs({otherSession, ownSession});
    editor().loadClientEditor(client);
    editor().savePreviousSessionNote(client, std::nullopt, "2020-05-01", "Own.");
    EXPECT_EQ(store->priorContextGenerationSessionIDs(), (SessionIDSet{otherSession}));

    const auto listed = store->clientEditorPreviousSessionNotes();
    editor().savePreviousSessionNote(other, std::nullopt, "2020-05-02", "Other's.");
    EXPECT_EQ(store->clientEditorPreviousSessionNotes(), listed);
    EXPECT_EQ(cancellationsFor(other), 1u);
    EXPECT_TRUE(std::count(calls->begin(), calls->end(), "cancelClientArtifacts:" + other.uuidString()));
    EXPECT_TRUE(store->priorContextGenerationSessionIDs().empty());
    editor().deletePreviousSessionNote(other, storedNotes(other).front()->id);
    EXPECT_EQ(store->clientEditorPreviousSessionNotes(), listed);
    EXPECT_EQ(cancellationsFor(other), 2u);
}

TEST_F(PreviousNotesTest, EligibleNotesStopAtTheCutOffDay) {
    const Date day = *Date::fromISO8601("2020-05-01T12:00:00Z");
    std::vector<PreviousSessionNote> notes{
        {UUID::random(), previous_notes::sessionDateString(day), "on the day", day, day},
        {UUID::random(), "2999-01-01", "after", day, day},
        {UUID::random(), "2001-01-01", "before", day, day},
        {UUID::random(), "2001-01-01", "   ", day, day},
    };
    const auto eligible = previous_notes::eligibleNotes(notes, day);
    ASSERT_EQ(eligible.size(), 2u);
    EXPECT_EQ(eligible[0].text, "on the day");
    EXPECT_EQ(eligible[1].text, "before");
}

}  // namespace
}  // namespace velnor::test
