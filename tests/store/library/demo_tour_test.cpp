// The demo tour session: recognised only by its marker, seeded with the
// fictional client, its prior context and a ready session prep, selected
// and shown.

#include "platform/coding/json.h"
#include "model/presentation/session_prep.h"
#include "store/library/library_area.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

constexpr const char* kClientKey = "tarnwick.Velnor.demoTour.clientID";

class DemoTourTest : public LibraryFixture {
protected:
    UUID addSession(std::optional<std::string> calendarEventID) {
        SessionRecord s;
        s.id = UUID::random();
        s.title = "Demo";
        s.stateRaw = "draft";
        s.calendarEventID = std::move(calendarEventID);
        s.createdAt = clock->now();
        s.updatedAt = clock->now();
        store->context().insert(s);
        store->savePersistentChanges(true);
        return s.id;
    }
    template <class R>
    std::vector<std::shared_ptr<R>> all() {
        ModelContext c(container);
        return c.fetch(FetchDescriptor<R>{});
    }
    void prepare(const UUID& id) {
        run(store->library().prepareDemoTourSession(id));
        settle();
    }
};

TEST_F(DemoTourTest, OnlyTheExactMarkerMakesADemoSession) {
    for (const auto& marker : std::vector<std::optional<std::string>>{
             std::nullopt, std::string("velnor-demo-tour "), std::string("Velnor-demo-tour"), std::string("calendar-1")}) {
        const UUID id = addSession(marker);
        EXPECT_FALSE(store->library().isDemoTourSession(id)) << marker.value_or("none");
        prepare(id);
        EXPECT_TRUE(all<ClientRecord>().empty()) << marker.value_or("none");
        EXPECT_FALSE(defaults->string(kClientKey));
    }
    EXPECT_FALSE(store->library().isDemoTourSession(UUID::random()));
    const UUID demo = addSession(std::string("velnor-demo-tour"));
    ASSERT_TRUE(store->library().isDemoTourSession(demo));

    failingReadCheck = "SessionRecord";
    EXPECT_FALSE(store->library().isDemoTourSession(demo));
    EXPECT_EQ(store->transientErrorMessage(), "read check refused SessionRecord");
}

TEST_F(DemoTourTest, PreparingFillsClientContextAndPrepThenShowsTheSession) {
    const UUID id = addSession(std::string("velnor-demo-tour"));
    prepare(id);

    const auto clients = all<ClientRecord>();
    ASSERT_EQ(clients.size(), 1u);
    const auto& client = *clients.front();
    EXPECT_EQ(client.name, LibraryArea::kDemoTourClientName);
    EXPECT_EQ(std::string(LibraryArea::kDemoTourClientName).size(), 14u);
    EXPECT_TRUE(client.aiTranscriptConsentGrantedAt);
    EXPECT_EQ(defaults->string(kClientKey), client.id.uuidString());

    const std::string context = LibraryArea::kDemoTourPriorContext;
    EXPECT_EQ(context.size(), 1120u);
    EXPECT_EQ(std::count(context.begin(), context.end(), '\n'), 15) << "16 lines";
    const auto session = store->fetchSessionRecord(id);
    EXPECT_EQ(session->clientID, client.id);
    EXPECT_EQ(session->contextText, client.priorContext) << "byte for byte";
    ASSERT_TRUE(session->contextVersionID);
    EXPECT_EQ(session->contextVersionID->rfind("demo-tour-context:", 0), 0u);

    const auto preps = all<SessionPrepRecord>();
    ASSERT_EQ(preps.size(), 1u);
    EXPECT_EQ(preps.front()->sessionID, id);
    EXPECT_EQ(preps.front()->clientID, client.id);
    const auto& bytes = *preps.front()->snapshotData;
    const auto snapshot = platform::coding::json::decode<SessionPrepSnapshot>(std::string(bytes.begin(), bytes.end()));
    const Date previous = session->createdAt.addingTimeInterval(-604'800);
    EXPECT_EQ(snapshot.content.status, SessionPrepOutcome::generated);
    EXPECT_EQ(snapshot.content.formulationOverview.size(), 171u);
    EXPECT_TRUE(snapshot.content.followUps.empty() && snapshot.content.possibleDirections.empty());
    EXPECT_EQ(snapshot.generatedAt, previous);
    EXPECT_EQ(snapshot.source.sessionDate, previous);
    EXPECT_EQ(snapshot.source.formulationSourceSessionDate, previous);
    EXPECT_EQ(snapshot.source.formulationGeneratedAt, previous);
    EXPECT_EQ(snapshot.source.formulationSourceSessionID, snapshot.source.sessionID);
    EXPECT_FALSE(store->fetchSessionRecord(snapshot.source.sessionID)) << "a fictional session";
    EXPECT_EQ(snapshot.source.transcriptVersionID, "demo-fictional-transcript-v1");
    EXPECT_EQ(snapshot.source.transcriptSource, "conversation");
    EXPECT_EQ(snapshot.promptVersion, "velnor_session_prep_v1");

    EXPECT_EQ(store->selectedSessionID(), id);
    EXPECT_EQ(store->selectedTab(), DetailTab::context);
    ASSERT_TRUE(store->selectedSessionDetail());
    EXPECT_EQ(store->clients().size(), 1u) << "the library was reloaded";
}

TEST_F(DemoTourTest, PreparingTwiceKeepsOneClientAndOnePrep) {
    const UUID id = addSession(std::string("velnor-demo-tour"));
    prepare(id);
    const auto firstVersion = store->fetchSessionRecord(id)->contextVersionID;
    prepare(id);
    EXPECT_EQ(all<ClientRecord>().size(), 1u);
    EXPECT_EQ(all<SessionPrepRecord>().size(), 1u);
    EXPECT_NE(store->fetchSessionRecord(id)->contextVersionID, firstVersion);
}

TEST_F(DemoTourTest, AStoredClientIDThatIsNotAUUIDIsReplaced) {
    defaults->set(platform::defaults::Value(std::string("not-a-uuid")), kClientKey);
    const UUID id = addSession(std::string("velnor-demo-tour"));
    prepare(id);
    const auto clients = all<ClientRecord>();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(defaults->string(kClientKey), clients.front()->id.uuidString());
}

TEST_F(DemoTourTest, AFailureIsShownRolledBackAndLeavesThePreferenceUnwritten) {
    const UUID id = addSession(std::string("velnor-demo-tour"));
    failingReadCheck = "ClientRecord";
    prepare(id);
    EXPECT_EQ(store->transientErrorMessage(), "read check refused ClientRecord");
    EXPECT_FALSE(store->context().hasChanges());
    EXPECT_FALSE(defaults->string(kClientKey));
    EXPECT_NE(store->selectedSessionID(), std::optional<UUID>(id));

    failingReadCheck.clear();
    failCommit = true;
    prepare(id);
    EXPECT_EQ(store->transientErrorMessage(), "commit failed");
    EXPECT_FALSE(store->context().hasChanges()) << "later saves are not blocked";
    EXPECT_TRUE(all<ClientRecord>().empty());

    // An unsaved earlier change refuses the preparation and stays for a retry.
    failCommit = false;
    store->fetchSessionRecord(id)->title = "Unsaved";
    prepare(id);
    EXPECT_TRUE(store->context().hasChanges());
    EXPECT_TRUE(all<ClientRecord>().empty());
    store->context().rollback();
}

}  // namespace
}  // namespace velnor::test
