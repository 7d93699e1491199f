#include "store/errors.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using Library = LibraryFixture;

TEST_F(Library, ClientsAndSessionsLiveThroughCreateReloadSelectEditAndDelete) {
    const UUID beta = addClient("Beta");
    const UUID alpha = addClient("alpha");
    prep->priorContexts[alpha] = "Works on sleep.";

    // A session for a client: stored, listed, selected and detailed.
    auto first = run(store->library().createSession(forClient(alpha)));
    ASSERT_TRUE(first);
    settle();
    ASSERT_EQ(store->clients().size(), 2u);
    EXPECT_EQ(store->clients()[0].name, "alpha");  // case-insensitive order
    EXPECT_EQ(store->clients()[1].id, beta);
    ASSERT_EQ(store->sessions().size(), 1u);
    EXPECT_EQ(store->sessions()[0].clientName, "alpha");
    EXPECT_EQ(store->selectedSessionID(), first);
    EXPECT_EQ(store->selectedTab(), DetailTab::context);
    ASSERT_TRUE(store->selectedSessionDetail());
    EXPECT_EQ(store->selectedSessionDetail()->contextText, "Works on sleep.");
    EXPECT_EQ(store->groupedSessions().size(), 1u);
    EXPECT_NE(std::find(calls->begin(), calls->end(), "session_created:manual:false"), calls->end());
    EXPECT_NE(std::find(calls->begin(), calls->end(), "sessionPrep:" + alpha.uuidString()), calls->end());

    // A calendar session for the other client, newest first in the list.
    clock->advance(std::chrono::seconds(5));
    auto calendar = forClient(beta);
    calendar.startedAt = Date(700100000.0);
    calendar.calendarEventID = "apple::event-1";
    calendar.calendarMeetingURLString = "  https://meet.example/x  ";
    auto second = run(store->library().createSession(calendar));
    ASSERT_TRUE(second);
    settle();
    ASSERT_EQ(store->sessions().size(), 2u);
    EXPECT_EQ(store->sessions()[0].id, second);
    EXPECT_EQ(store->selectedSessionDetail()->id, second);
    {
        ModelContext c(container);
        FetchDescriptor<SessionRecord> d;
        d.predicate = Predicate<SessionRecord>::equal(&SessionRecord::id, *second);
        auto record = c.fetch(d).front();
        EXPECT_EQ(record->calendarMeetingURLString, "https://meet.example/x");
        EXPECT_EQ(record->calendarEventID, "apple::event-1");
        EXPECT_EQ(record->processNoteTemplateID, "psychodynamic-note");
    }

    // Editing the transcript of the selected session refreshes its detail.
    run(store->library().saveTranscriptEdit("Hello there.", *second));
    settle();
    EXPECT_EQ(store->selectedSessionDetail()->transcriptText, "Hello there.");

    // Deleting the selected session removes records, files and selection.
    touch(files->recordings(*second) / "microphone.caf");
    store->context().insert(finalizedAudio(*second));
    store->savePersistentChanges(true);
    run(store->library().deleteSession(*second));
    settle();
    EXPECT_EQ(stored(&SessionRecord::id, *second), 0u);
    EXPECT_EQ(stored(&SessionAudioAssetRecord::sessionID, *second), 0u);
    EXPECT_FALSE(fs::exists(files->recordings(*second)));
    EXPECT_FALSE(store->selectedSessionID());
    EXPECT_FALSE(store->selectedSessionDetail());
    ASSERT_EQ(store->sessions().size(), 1u);
    EXPECT_EQ(store->sessions()[0].id, first);
    EXPECT_EQ(tombstoneIDs(), (std::vector<std::string>{"session:" + second->uuidString(),
                                                        "sessionAudioAsset:" + second->uuidString()}));
    EXPECT_EQ(telemetry->audits.back().first, "session_deleted");

    // Deleting a client takes its sessions and its document folder along.
    fs::create_directories(contextFiles->clientFolder(alpha));
    touch(files->recordings(*first) / "microphone.caf");
    store->setSelectedSessionID(*first);
    settle();
    run(store->library().deleteClient(alpha));
    settle();
    EXPECT_EQ(stored(&ClientRecord::id, alpha), 0u);
    EXPECT_EQ(stored(&SessionRecord::id, *first), 0u);
    EXPECT_FALSE(fs::exists(files->recordings(*first)));
    EXPECT_FALSE(fs::exists(contextFiles->clientFolder(alpha)));
    EXPECT_TRUE(store->sessions().empty());
    ASSERT_EQ(store->clients().size(), 1u);
    EXPECT_EQ(store->clients()[0].id, beta);
    EXPECT_FALSE(store->selectedSessionID());
    EXPECT_EQ(telemetry->audits.back(),
              (std::pair<std::string, std::map<std::string, std::string>>{"client_deleted", {{"deletedSessionCount", "1"}}}));
}

TEST_F(Library, SnapshotFillsRowsFromTheirClient) {
    ClientRecord unnamed;
    unnamed.id = UUID::random();
    unnamed.archivedAt = clock->now();
    unnamed.createdAt = unnamed.updatedAt = clock->now();
    store->context().insert(unnamed);
    SessionRecord session;
    session.id = UUID::random();
    session.clientID = unnamed.id;
    session.subtitle = "  \n ";
    session.stateRaw = "no-such-state";
    session.createdAt = session.updatedAt = clock->now();
    store->context().insert(session);
    store->savePersistentChanges(true);

    run(store->library().reloadLibrary());
    ASSERT_EQ(store->sessions().size(), 1u);
    const auto& row = store->sessions()[0];
    EXPECT_EQ(row.clientName, "Unknown");
    EXPECT_EQ(row.clientAvatarColorName, store->clients()[0].avatarColorName);
    EXPECT_TRUE(row.isArchived);
    EXPECT_FALSE(row.subtitle);
    EXPECT_EQ(row.state, SessionState::draft);
    EXPECT_TRUE(store->groupedSessions().empty());
    EXPECT_EQ(store->archivedSessionGroups().size(), 1u);
    // The reload stored a palette colour for the client without one.
    ModelContext c(container);
    auto client = c.fetch(FetchDescriptor<ClientRecord>{}).front();
    ASSERT_TRUE(client->avatarColorName);
    EXPECT_NE(std::find(avatarColorNames().begin(), avatarColorNames().end(), *client->avatarColorName),
              avatarColorNames().end());
}

TEST_F(Library, ReloadOvertakenByANewerOneIsDroppedQuietly) {
    addClient("Ann");
    int sessionPublications = 0;
    QObject::connect(store.get(), &SessionStore::propertyChanged, [&](StoreProperty p) {
        if (p == StoreProperty::sessions) ++sessionPublications;
    });
    // The first suspends in its off-thread read; the second stamps a newer id.
    auto older = store->library().reloadLibrary();
    auto newer = store->library().reloadLibrary();
    platform::async::test::waitFor(older);
    platform::async::test::waitFor(newer);
    EXPECT_EQ(sessionPublications, 1);
    EXPECT_EQ(store->clients().size(), 1u);
    EXPECT_FALSE(store->library().state().replicaReloadAttemptID);
    EXPECT_FALSE(store->activeErrorAlert());
}

TEST_F(Library, CommitDuringTheReadEndsTheReloadWithoutPublishing) {
    addClient("Ann");
    // During a recording the first await of the reload is the list read.
    store->recordingControl().activeRecordingSessionID = UUID::random();
    auto reload = store->library().reloadLibrary();
    // A commit lands while the list read runs off the main thread.
    addClient("Ben");
    platform::async::test::waitFor(reload);
    EXPECT_TRUE(store->clients().empty());
    EXPECT_FALSE(store->library().state().replicaReloadAttemptID);
    EXPECT_FALSE(store->activeErrorAlert());
    run(store->library().reloadLibrary());
    EXPECT_EQ(store->clients().size(), 2u);
}

TEST_F(Library, ReloadRefusesDuringAccountClosureAndReportsFetchFailures) {
    store->state().accountClosureBlocksPersistence = true;
    EXPECT_THROW(run(store->library().reloadLibrary()), AccountClosureError);
    EXPECT_FALSE(store->library().state().replicaReloadAttemptID);
    EXPECT_FALSE(store->activeErrorAlert());

    store->state().accountClosureBlocksPersistence = false;
    failingReadCheck = "ClientRunningFormulationRecord";
    EXPECT_THROW(run(store->library().reloadLibrary()), std::runtime_error);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
    EXPECT_EQ(store->activeErrorAlert()->message, "read check refused ClientRunningFormulationRecord");
}

// Each step of a session's deletion fails in turn; nothing may be left half
// deleted: records, tombstones and files are as they were.
TEST_F(Library, FailedDeletionLeavesNothingHalfDeleted) {
    struct Step {
        const char* name;
        std::function<void(LibraryFixture&)> inject;
    };
    const std::vector<Step> steps = {
        {"session fetch", [](LibraryFixture& f) { f.failingReadCheck = "SessionRecord"; }},
        {"session prep", [](LibraryFixture& f) { f.prep->failDeletePreps = true; }},
        {"participant transcript", [](LibraryFixture& f) { f.failingReadCheck = "SessionParticipantTranscriptRecord"; }},
        {"tombstone", [](LibraryFixture& f) { f.failingReadCheck = "SyncTombstoneRecord"; }},
        {"audio asset", [](LibraryFixture& f) { f.failingReadCheck = "SessionAudioAssetRecord"; }},
        {"attribution", [](LibraryFixture& f) { f.failingReadCheck = "SessionAttributionRecord"; }},
        {"resource wait", [](LibraryFixture& f) { f.failingReadCheck = "SessionResourceWaitRecord"; }},
        {"deferral", [](LibraryFixture& f) { f.failingReadCheck = "SessionDiarizationDeferralRecord"; }},
        {"dictations", [](LibraryFixture& f) { f.failingReadCheck = "SessionDictationRecord"; }},
        {"analytics", [](LibraryFixture& f) { f.analytics->failRetraction = true; }},
        {"commit", [](LibraryFixture& f) { f.failCommit = true; }},
    };
    auto replica = std::make_shared<FakeReplicaSaveIntegration>(calls);
    store->setReplicaSaveIntegration(replica);
    const UUID client = addClient("Ann");
    SessionRecord session;
    session.id = UUID::random();
    session.clientID = client;
    session.stateRaw = "complete";
    session.createdAt = session.updatedAt = clock->now();
    store->context().insert(session);
    store->context().insert(finalizedAudio(session.id));
    SessionDictationRecord dictation;
    dictation.id = UUID::random();
    dictation.sessionID = session.id;
    dictation.stateRaw = "committed";
    dictation.previousSessionStateRaw = "complete";
    dictation.startedAt = clock->now();
    store->context().insert(dictation);
    store->savePersistentChanges(true);
    touch(files->recordings(session.id) / "microphone.caf");

    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.inject(*this);
        store->setActiveErrorAlert(std::nullopt);
        calls->clear();
        run(store->library().deleteSession(session.id));
        settle();
        EXPECT_EQ(stored(&SessionRecord::id, session.id), 1u);
        EXPECT_EQ(stored(&SessionAudioAssetRecord::sessionID, session.id), 1u);
        EXPECT_EQ(stored(&SessionDictationRecord::sessionID, session.id), 1u);
        EXPECT_TRUE(tombstoneIDs().empty());
        EXPECT_TRUE(fs::exists(files->recordings(session.id) / "microphone.caf"));
        EXPECT_FALSE(store->context().hasChanges());
        EXPECT_TRUE(store->activeErrorAlert());
        EXPECT_TRUE(telemetry->audits.empty());
        if (std::string(step.name) != "session fetch") {
            EXPECT_NE(std::find(calls->begin(), calls->end(), "clearStaged"), calls->end());
        }
        failingReadCheck.clear();
        prep->failDeletePreps = false;
        analytics->failRetraction = false;
        failCommit = false;
    }

    // With nothing failing the same deletion goes through.
    run(store->library().deleteSession(session.id));
    EXPECT_EQ(stored(&SessionRecord::id, session.id), 0u);
    EXPECT_EQ(stored(&SessionDictationRecord::sessionID, session.id), 0u);
    EXPECT_FALSE(fs::exists(files->recordings(session.id)));
}

TEST_F(Library, SessionUnderCaptureIsNotDeleted) {
    auto id = run(store->library().createSession(forClient(addClient("Ann"))));
    store->recordingControl().activeRecordingSessionID = *id;
    run(store->library().deleteSession(*id));
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->message,
              "Finish the active recording or dictation before deleting this session or client.");
    EXPECT_EQ(stored(&SessionRecord::id, *id), 1u);
    EXPECT_TRUE(tombstoneIDs().empty());
    store->recordingControl().activeRecordingSessionID.reset();
    run(store->library().deleteSession(*id));
    EXPECT_EQ(stored(&SessionRecord::id, *id), 0u);
}

TEST_F(Library, FileRemovalsThatFailAreRetriedByTheNextPass) {
    auto id = run(store->library().createSession(forClient(addClient("Ann"))));
    touch(files->recordings(*id) / "microphone.caf");
    files->failRemovals = true;
    run(store->library().deleteSession(*id));
    EXPECT_EQ(stored(&SessionRecord::id, *id), 0u);  // the deletion stands
    EXPECT_TRUE(fs::exists(files->recordings(*id)));
    files->failRemovals = false;
    store->library().runDeletedLibraryFileCleanup();
    EXPECT_FALSE(fs::exists(files->recordings(*id)));
}

TEST_F(Library, EmptyDraftLeftBehindIsDeletedButAnEditedOneIsKept) {
    auto empty = run(store->library().createSession());
    settle();
    ASSERT_TRUE(store->library().state().autoDeleteCandidateDraftSessionIDs.count(*empty));
    auto edited = run(store->library().createSession());  // selecting it leaves the first
    EXPECT_TRUE(settleUntil([&] { return stored(&SessionRecord::id, *empty) == 0u; }));
    run(store->library().saveTranscriptEdit("words", *edited));
    auto third = run(store->library().createSession());
    settle();
    settle();
    EXPECT_EQ(stored(&SessionRecord::id, *edited), 1u);
    EXPECT_EQ(store->selectedSessionID(), third);
}

TEST_F(Library, FailedDemoTourCommitIsRolledBackSoLaterSavesGoThrough) {
    failCommit = true;
    EXPECT_FALSE(run(store->library().createDemoTourSession()));
    EXPECT_TRUE(store->activeErrorAlert());
    EXPECT_FALSE(store->context().hasChanges());
    failCommit = false;
    auto id = run(store->library().createSession());
    ASSERT_TRUE(id);
    EXPECT_EQ(stored(&SessionRecord::id, *id), 1u);
    auto demo = run(store->library().createDemoTourSession());
    ASSERT_TRUE(demo);
    EXPECT_EQ(defaults->string("tarnwick.Velnor.demoTour.sessionID"), demo->uuidString());
    EXPECT_EQ(store->selectedTab(), DetailTab::processNote);
}

TEST_F(Library, CreationFailureLeavesNoSessionAndReportsNothing) {
    const UUID client = addClient("Ann");
    failCommit = true;
    EXPECT_FALSE(run(store->library().createSession(forClient(client))));
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_FALSE(store->selectedSessionID());
    EXPECT_EQ(std::count_if(calls->begin(), calls->end(),
                            [](const std::string& c) { return c.rfind("session_created", 0) == 0; }),
              0);
    ModelContext c(container);
    EXPECT_EQ(c.fetchCount(FetchDescriptor<SessionRecord>{}), 0u);
}

}  // namespace
}  // namespace velnor::test
