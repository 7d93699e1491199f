// Data retention over a real store file and real folders: which sessions,
// clients and files a reload's sweeps keep and delete, the retained-audio
// expiry, and the hourly task.

#include <chrono>

#include "model/retention_period.h"
#include "platform/async/sleep.h"
#include "store/clients/client_editor_area.h"
#include "store/retention/retention_area.h"
#include "store/retention/retention_area_p.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

constexpr double kDay = 86'400;

// Recorded audio whose age is the modification time of its files.
class AgedFileStore : public FolderFileStore {
public:
    using FolderFileStore::FolderFileStore;
    bool isRetainedAudioExpired(const std::vector<std::optional<std::string>>& paths, Date now) const override {
        std::optional<double> newest;
        for (const auto& path : paths) {
            std::error_code ec;
            if (!path) continue;
            auto written = fs::last_write_time(*path, ec);
            if (ec) continue;
            auto sys = std::chrono::file_clock::to_sys(written);
            const double unix = std::chrono::duration<double>(sys.time_since_epoch()).count();
            newest = std::max(newest.value_or(unix), unix);
        }
        return newest && *newest + 7 * kDay <= now.timeIntervalSince1970();
    }
};

class RetentionTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        aged = std::make_shared<AgedFileStore>(root / "Library");
        store->state().dependencies.fileStore = aged;
    }

    Date daysAgo(double days) { return clock->now().addingTimeInterval(-days * kDay); }

    struct SessionShape {
        const char* name;
        const char* state;
        std::optional<double> startedDaysAgo;
        std::optional<double> endedDaysAgo;
        double createdDaysAgo;
        std::optional<UUID> clientID;
    };
    UUID addSession(const SessionShape& shape) {
        SessionRecord r;
        r.id = UUID::random();
        r.title = shape.name;
        r.stateRaw = shape.state;
        if (shape.startedDaysAgo) r.startedAt = daysAgo(*shape.startedDaysAgo);
        if (shape.endedDaysAgo) r.endedAt = daysAgo(*shape.endedDaysAgo);
        r.createdAt = r.updatedAt = daysAgo(shape.createdDaysAgo);
        r.clientID = shape.clientID;
        store->context().insert(r);
        store->savePersistentChanges(true);
        return r.id;
    }
    // A recording whose files were last written the given days ago.
    void addRecording(const UUID& sessionID, double writtenDaysAgo) {
        auto mic = files->recordings(sessionID) / "mic.caf";
        touch(mic);
        const auto when = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(daysAgo(writtenDaysAgo).timeIntervalSince1970())));
        fs::last_write_time(mic, std::chrono::file_clock::from_sys(when));
        SessionAudioAssetRecord asset = finalizedAudio(sessionID);
        asset.therapistTrackPath = mic.string();
        asset.clientTrackPath.reset();
        store->context().insert(asset);
        store->savePersistentChanges(true);
    }
    void addAttribution(const UUID& sessionID, const std::string& workflow) {
        SessionAttributionRecord a;
        a.sessionID = sessionID;
        a.workflowStateRaw = workflow;
        store->context().insert(a);
        store->savePersistentChanges(true);
    }
    UUID addAgedClient(const std::string& name, double updatedDaysAgo) {
        auto id = addClient(name);
        auto record = store->fetchClientRecord(id);
        record->updatedAt = daysAgo(updatedDaysAgo);
        store->savePersistentChanges(true);
        return id;
    }
    // Everything a client keeps besides its sessions, with a document file on disk.
    void addClientMaterial(const UUID& clientID) {
        const Date now = clock->now();
        ClientPreviousSessionNoteRecord note;
        note.id = UUID::random();
        note.clientID = clientID;
        note.sessionDate = "2023-01-02";
        note.text = "clinical note";
        store->context().insert(note);
        ClientNoteTemplatePreferenceRecord preference;
        preference.clientID = clientID;
        preference.templateID = "soap";
        store->context().insert(preference);
        ClientAdditionalContextRecord context;
        context.clientID = clientID;
        context.text = "history";
        store->context().insert(context);
        ClientSessionPreferencesRecord sessionPreferences;
        sessionPreferences.clientID = clientID;
        store->context().insert(sessionPreferences);
        ClientRunningFormulationRecord formulation;
        formulation.clientID = clientID;
        formulation.updatedAt = now;
        store->context().insert(formulation);
        auto draft = contextFiles->stage("letter.pdf", "letter");
        contextFiles->storeFile(draft, clientID);
        ClientAdditionalContextFileRecord file;
        file.id = draft.id;
        file.clientID = clientID;
        file.originalFilename = "letter.pdf";
        file.fileTypeRaw = "pdf";
        store->context().insert(file);
        store->savePersistentChanges(true);
    }
    size_t clientMaterial(const UUID& id) {
        return stored(&ClientPreviousSessionNoteRecord::clientID, id) +
               stored(&ClientNoteTemplatePreferenceRecord::clientID, id) +
               stored(&ClientAdditionalContextRecord::clientID, id) +
               stored(&ClientSessionPreferencesRecord::clientID, id) +
               stored(&ClientRunningFormulationRecord::clientID, id) +
               stored(&ClientAdditionalContextFileRecord::clientID, id);
    }
    // Until no reload is in flight (pool work included); bounded.
    template <class Done>
    void settleUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do settle();
        while ((!done() || store->library().replicaReloadAttemptID()) && std::chrono::steady_clock::now() < deadline);
    }
    void TearDown() override {
        settleUntil([] { return true; });
    }
    std::shared_ptr<AgedFileStore> aged;
};

TEST_F(RetentionTest, AReloadDeletesWhatIsOlderThanThePeriodAndKeepsTheRest) {
    // Nothing stored: 180 days.
    struct Expect {
        SessionShape shape;
        bool deleted;
    };
    auto keptClient = addAgedClient("Kept by a session", 400);
    auto goneWithItsSession = addAgedClient("Only session expires", 400);
    const std::vector<Expect> sessions = {
        {{"complete, ended 181 days ago", "complete", 190, 181, 190, std::nullopt}, true},
        {{"complete, ended 179 days ago", "complete", 190, 179, 190, std::nullopt}, false},
        {{"started 200, ended 100: the end counts", "complete", 200, 100, 200, std::nullopt}, false},
        {{"draft created 200 days ago", "draft", std::nullopt, std::nullopt, 200, std::nullopt}, true},
        {{"note failed a year ago", "note_failed", 366, 365, 366, std::nullopt}, true},
        {{"transcription failed 200 days ago", "transcription_failed", 200, 200, 200, std::nullopt}, true},
        {{"processing a note for a year", "processing_note", 365, std::nullopt, 365, std::nullopt}, false},
        {{"unknown state, old", "someday", 300, 300, 300, std::nullopt}, true},
        {{"recent session of the kept client", "complete", 10, 10, 10, keptClient}, false},
        {{"old session of a client", "complete", 300, 300, 300, goneWithItsSession}, true},
    };
    std::vector<UUID> ids;
    for (const auto& s : sessions) {
        ids.push_back(addSession(s.shape));
        touch(files->recordings(ids.back()) / "mic.caf");
    }
    auto oldClient = addAgedClient("Old, no sessions", 200);
    addClientMaterial(oldClient);
    addClientMaterial(goneWithItsSession);
    auto recentClient = addAgedClient("Recent, no sessions", 10);
    addClientMaterial(recentClient);
    ASSERT_TRUE(fs::exists(contextFiles->clientFolder(oldClient)));

    run(store->library().reloadLibrary());
    settle();

    for (size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE(sessions[i].shape.name);
        EXPECT_EQ(stored(&SessionRecord::id, ids[i]), sessions[i].deleted ? 0u : 1u);
        EXPECT_EQ(fs::exists(files->recordings(ids[i])), !sessions[i].deleted);
    }
    struct ClientExpect {
        const char* name;
        UUID id;
        bool deleted;
    };
    for (const auto& c : std::vector<ClientExpect>{{"kept by a session", keptClient, false},
                                                   {"only session expired", goneWithItsSession, true},
                                                   {"old without sessions", oldClient, true},
                                                   {"recent without sessions", recentClient, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stored(&ClientRecord::id, c.id), c.deleted ? 0u : 1u);
        // Clinical text and documents never outlive the client.
        if (c.deleted) { EXPECT_EQ(clientMaterial(c.id), 0u); }
        EXPECT_EQ(fs::exists(contextFiles->clientFolder(c.id)), !c.deleted && c.id != keptClient);
        EXPECT_EQ(stored(&SyncTombstoneRecord::recordID, c.id.uuidString()), c.deleted ? 1u : 0u);
    }
    EXPECT_EQ(clientMaterial(recentClient), 6u);
    EXPECT_EQ(store->clients().size(), 2u);
}

TEST_F(RetentionTest, TheStoredPeriodDecidesTheCutoff) {
    struct Case {
        std::optional<std::string> stored;
        int days;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 180}, {"14-days", 14}, {"730-days", 365}, {"junk", 180}}) {
        SCOPED_TRACE(c.stored.value_or("nothing stored"));
        if (c.stored) defaults->set(platform::defaults::Value(*c.stored), kDataRetentionPeriodKey);
        else defaults->remove(kDataRetentionPeriodKey);
        EXPECT_EQ(store->retention().retentionPeriodDays(), c.days);
        auto expired = addSession({"expired", "complete", c.days + 1.0, c.days + 1.0, c.days + 1.0, std::nullopt});
        auto kept = addSession({"kept", "complete", c.days - 1.0, c.days - 1.0, c.days - 1.0, std::nullopt});
        run(store->library().reloadLibrary());
        EXPECT_EQ(stored(&SessionRecord::id, expired), 0u);
        EXPECT_EQ(stored(&SessionRecord::id, kept), 1u);
    }
}

TEST_F(RetentionTest, RetainedAudioOfStuckOrFailedProcessingExpiresAfterSevenDays) {
    const std::string paused =
        "Audio for this paused session was retained for 7 days and has now been deleted. Start a new recording or "
        "use dictation to recreate the transcript.";
    const std::string failed =
        "Raw audio for this failed transcription was retained for 7 days and has now been deleted. Start a new "
        "recording or use dictation to recreate the transcript.";
    struct Case {
        const char* name;
        const char* state;
        std::optional<std::string> workflow;
        double writtenDaysAgo;
        std::optional<std::string> message;  // expired: the new transcript error
    };
    const std::vector<Case> cases = {
        {"paused, written 8 days ago", "paused", std::nullopt, 8, paused},
        {"paused, written 6 days ago", "paused", std::nullopt, 6, std::nullopt},
        {"transcription failed, 8 days", "transcription_failed", std::nullopt, 8, failed},
        {"diarizing keeps its audio", "processing_transcription", "diarizing", 30, std::nullopt},
        {"waiting for resources, 8 days", "processing_transcription", "waiting_for_resources", 8, failed},
        {"processing without attribution", "processing_transcription", std::nullopt, 30, std::nullopt},
        {"complete sessions are not looked at", "complete", std::nullopt, 30, std::nullopt},
    };
    std::vector<UUID> ids;
    for (const auto& c : cases) {
        ids.push_back(addSession({c.name, c.state, 10, std::nullopt, 10, std::nullopt}));
        addRecording(ids.back(), c.writtenDaysAgo);
        if (c.workflow) addAttribution(ids.back(), *c.workflow);
    }
    run(store->library().reloadLibrary());
    settle();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto record = store->fetchSessionRecord(ids[i]);
        ASSERT_TRUE(record);  // retired audio never deletes the session
        EXPECT_EQ(fs::exists(files->recordings(ids[i])), !cases[i].message);
        if (cases[i].message) {
            EXPECT_EQ(record->stateRaw, "transcription_failed");
            EXPECT_EQ(record->transcriptionErrorMessage, cases[i].message);
        } else {
            EXPECT_EQ(record->stateRaw, cases[i].state);
        }
    }
}

TEST_F(RetentionTest, AFailingSweepDeletesNothing) {
    auto expired = addSession({"expired", "complete", 300, 300, 300, std::nullopt});
    touch(files->recordings(expired) / "mic.caf");
    failingReadCheck = "SessionParticipantTranscriptRecord";
    EXPECT_ANY_THROW(run(store->library().reloadLibrary()));
    failingReadCheck.clear();
    EXPECT_EQ(stored(&SessionRecord::id, expired), 1u);
    EXPECT_TRUE(fs::exists(files->recordings(expired)));
    EXPECT_FALSE(store->context().hasChanges());
}

TEST_F(RetentionTest, AReplicatedLibraryWithoutReplicationRulesDefersItsSweeps) {
    store->setReplicaSaveIntegration(std::make_shared<FakeReplicaSaveIntegration>(calls));
    auto expired = addSession({"expired", "complete", 300, 300, 300, std::nullopt});
    auto client = addAgedClient("Old", 300);
    run(store->library().reloadLibrary());
    EXPECT_EQ(stored(&SessionRecord::id, expired), 1u);
    EXPECT_EQ(stored(&ClientRecord::id, client), 1u);
}

// Replication's retention rules as a double: the clients it protects, and
// what the sweeps asked of it.
class RecordingRetentionRules : public ReplicaRetentionRules {
public:
    std::set<UUID> protectedClients;
    std::optional<int> analyticsVersion;
    int rebuilds = 0;
    int fixedRetentionRuns = 0;
    std::vector<UUID> stagedClientDeletions;
    bool applyFixedClinicalRetention(ModelContext&, int periodDays, Date) override {
        EXPECT_EQ(periodDays, 180);
        ++fixedRetentionRuns;
        return false;
    }
    std::set<UUID> fixedClinicalRetentionProtectedClientIDs(ModelContext&, Date) override { return protectedClients; }
    std::optional<int> fixedAnalyticsRetentionVersion() override { return analyticsVersion; }
    void saveFixedAnalyticsRetentionVersion(int version) override { analyticsVersion = version; }
    void rebuildPracticeAnalytics() override { ++rebuilds; }
    void stageAutomaticClientDeletion(const UUID& id) override { stagedClientDeletions.push_back(id); }
};

TEST_F(RetentionTest, AReplicatedLibrarySweepsByStartDateOutboxDeadlinesAndProtectedClients) {
    auto rules = std::make_shared<RecordingRetentionRules>();
    store->state().dependencies.replicaRetentionRules = rules;
    store->setReplicaSaveIntegration(std::make_shared<FakeReplicaSaveIntegration>(calls));
    const auto protectedClient = addAgedClient("Protected", 300);
    const auto oldClient = addAgedClient("Old", 300);
    rules->protectedClients = {protectedClient};
    // Local mode would keep it (ended yesterday); a replica goes by its start.
    const auto startedLongAgo = addSession({"started long ago", "complete", 300, 1, 300, std::nullopt});
    const auto recent = addSession({"recent", "complete", 2, 2, 2, std::nullopt});
    const auto pastDeadline = addSession({"past its deadline", "complete", 3, 3, 3, std::nullopt});
    ReplicaOutboxRecord row;
    row.id = "session-" + pastDeadline.lowercaseString();
    row.kind = "session";
    row.originAt = daysAgo(3);
    row.retentionDeadline = daysAgo(1);
    store->context().insert(row);
    ReplicaOutboxRecord later = row;
    later.id = "session-" + recent.lowercaseString();
    later.retentionDeadline = clock->now().addingTimeInterval(kDay);
    store->context().insert(later);
    store->savePersistentChanges(true);

    run(store->library().reloadLibrary());
    EXPECT_EQ(stored(&SessionRecord::id, startedLongAgo), 0u);
    EXPECT_EQ(stored(&SessionRecord::id, pastDeadline), 0u);
    EXPECT_EQ(stored(&SessionRecord::id, recent), 1u);
    EXPECT_EQ(stored(&ClientRecord::id, protectedClient), 1u);
    EXPECT_EQ(stored(&ClientRecord::id, oldClient), 0u);
    EXPECT_EQ(rules->stagedClientDeletions, (std::vector<UUID>{oldClient}));
    EXPECT_EQ(rules->rebuilds, 1);
    EXPECT_EQ(rules->analyticsVersion, 2);

    // Nothing more to delete and the analytics already rebuilt: no rebuild.
    run(store->library().reloadLibrary());
    EXPECT_EQ(rules->rebuilds, 1);
    EXPECT_EQ(rules->fixedRetentionRuns, 2);
}

TEST_F(RetentionTest, TheHourlyTaskReloadsEveryHourAndRestartsWhenScheduledAgain) {
    auto expired = [&] { return addSession({"expired", "complete", 300, 300, 300, std::nullopt}); };
    store->retention().scheduleDataRetentionCleanup();
    EXPECT_TRUE(store->retention().isDataRetentionCleanupScheduled());
    auto first = expired();
    clock->advance(std::chrono::minutes(59));
    settle();
    EXPECT_EQ(stored(&SessionRecord::id, first), 1u);
    store->retention().scheduleDataRetentionCleanup();  // the hour starts again
    clock->advance(std::chrono::minutes(59));
    settle();
    EXPECT_EQ(stored(&SessionRecord::id, first), 1u);
    clock->advance(std::chrono::minutes(1));
    settleUntil([&] { return stored(&SessionRecord::id, first) == 0u; });
    EXPECT_EQ(stored(&SessionRecord::id, first), 0u);
    auto second = expired();
    clock->advance(std::chrono::hours(1));
    settleUntil([&] { return stored(&SessionRecord::id, second) == 0u; });
    EXPECT_EQ(stored(&SessionRecord::id, second), 0u);
    store->retention().cancelDataRetentionCleanup();
    EXPECT_FALSE(store->retention().isDataRetentionCleanupScheduled());
}

}  // namespace
}  // namespace velnor::test
