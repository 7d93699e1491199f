#include "platform/log/log.h"
#include "store/errors.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

using Fetches = StoreFixture;

TEST_F(Fetches, TypedFetchesReadCheckThenMatchOneKey) {
    auto record = session();
    seed(record);
    SessionAudioAssetRecord asset;
    asset.sessionID = record.id;
    asset.therapistTrackStatusRaw = "pending";
    asset.clientTrackStatusRaw = "pending";
    seed(asset);
    ClientRecord client;
    client.id = UUID::random();
    client.createdAt = client.updatedAt = clock->now();
    seed(client);

    readChecks.clear();
    EXPECT_EQ(store->fetchSessionRecord(record.id)->id, record.id);
    EXPECT_EQ(store->fetchSessionAudioAssetRecord(record.id)->sessionID, record.id);
    EXPECT_EQ(store->fetchClientRecord(client.id)->id, client.id);
    EXPECT_EQ(store->fetchSessionRecord(UUID::random()), nullptr);
    EXPECT_EQ(store->fetchSessionAttributionRecord(record.id), nullptr);
    EXPECT_EQ(readChecks, (std::vector<std::string>{"SessionRecord", "SessionAudioAssetRecord", "ClientRecord",
                                                    "SessionRecord", "SessionAttributionRecord"}));
}

TEST_F(Fetches, FailingReadCheckAbortsTheFetchAfterOneCall) {
    failingReadCheck = "ClientRecord";
    readChecks.clear();
    EXPECT_THROW(store->fetchClientRecord(UUID::random()), std::runtime_error);
    EXPECT_EQ(readChecks, std::vector<std::string>{"ClientRecord"});
}

TEST_F(Fetches, OlderLibrariesSkipRecordTypesTheyLack) {
    auto v11 = std::make_shared<platform::persistence::ModelContainer>(
        platform::persistence::Schema(velnorVersionedSchema(11)),
        platform::persistence::ModelConfiguration::inMemory("v11"));
    auto old = makeStore(v11);
    readChecks.clear();
    EXPECT_FALSE(old->supportsSessionPrepRecords());
    EXPECT_EQ(old->fetchSessionPrepRecord(UUID::random()), nullptr);
    EXPECT_EQ(old->fetchClientSessionPrepRecord(UUID::random()), nullptr);
    EXPECT_TRUE(old->fetchPreviousSessionNoteRecords(UUID::random()).empty());
    EXPECT_TRUE(readChecks.empty());
    EXPECT_TRUE(store->supportsSessionPrepRecords());
}

TEST_F(Fetches, AdditionalContextFilesByTimeThenNameAsFinderShowsThem) {
    const UUID client = UUID::random();
    auto file = [&](const std::string& name, double at) {
        ClientAdditionalContextFileRecord r;
        r.id = UUID::random();
        r.clientID = client;
        r.originalFilename = name;
        r.fileTypeRaw = "pdf";
        r.createdAt = r.updatedAt = platform::foundation::Date(at);
        seed(r);
    };
    file("report 10.pdf", 200);
    file("Report 9.pdf", 200);
    file("zeta.pdf", 100);
    file("alpha.pdf", 200);
    std::vector<std::string> names;
    for (const auto& r : store->fetchAdditionalContextFileRecords(client)) names.push_back(r->originalFilename);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta.pdf", "alpha.pdf", "Report 9.pdf", "report 10.pdf"}));
}

TEST_F(Fetches, ReportingFetchTurnsAFailureIntoTheAlert) {
    failingReadCheck = "SessionRecord";
    EXPECT_EQ(store->fetchSessionRecordReportingFailure(UUID::random()), nullptr);
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
    EXPECT_EQ(store->activeErrorAlert()->message, "read check refused SessionRecord");
    EXPECT_EQ(store->transientErrorMessage(), "read check refused SessionRecord");

    failingReadCheck.clear();
    store->setActiveErrorAlert(std::nullopt);
    EXPECT_EQ(store->fetchSessionRecordReportingFailure(UUID::random()), nullptr);
    EXPECT_FALSE(store->activeErrorAlert());
}

TEST_F(Fetches, DeferralRecordKeepsTheFirstTrigger) {
    const UUID missing = UUID::random();
    try {
        store->ensureDiarizationDeferralRecord(missing, SessionDiarizationMemoryDeferralTrigger::systemWarning);
        FAIL();
    } catch (const SessionPipelineError& e) {
        EXPECT_EQ(e.message(), "The session is no longer available.");
    }
    auto record = session();
    seed(record);
    store->ensureDiarizationDeferralRecord(record.id, SessionDiarizationMemoryDeferralTrigger::workerMemoryLimit);
    const auto began = clock->now();
    clock->advance(std::chrono::seconds(5));
    store->ensureDiarizationDeferralRecord(record.id, SessionDiarizationMemoryDeferralTrigger::systemUrgent);
    auto deferral = store->fetchDiarizationDeferralRecord(record.id);
    ASSERT_TRUE(deferral);
    EXPECT_EQ(deferral->triggerRaw, "worker_memory_limit");
    EXPECT_EQ(deferral->beganAt, began);
    EXPECT_TRUE(store->context().hasChanges());  // the caller commits
}

TEST_F(Fetches, ResourceWaitIsPersistedOnlyForDiarizationAndOnce) {
    const UUID id = UUID::random();
    store->setLocalSpeechResourceWaits({{id, ResourceWait{id, LocalSpeechInferenceArbiter::Workload::transcription,
                                                          LocalSpeechResourceAdmission::Reason::memory}}});
    store->context().insert(session());  // would fail the guard if it ran
    EXPECT_NO_THROW(store->persistDiarizationResourceWait(id));
    store->context().rollback();

    store->setLocalSpeechResourceWaits({{id, ResourceWait{id, LocalSpeechInferenceArbiter::Workload::diarization,
                                                          LocalSpeechResourceAdmission::Reason::thermal}}});
    store->persistDiarizationResourceWait(id);
    const auto first = clock->now();
    clock->advance(std::chrono::seconds(30));
    store->persistDiarizationResourceWait(id);
    platform::persistence::ModelContext check(container);
    auto waits = check.fetch<SessionResourceWaitRecord>();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0]->beganAt, first);
    EXPECT_EQ(store->localMutationRevision(), 0);  // not a library mutation
}

TEST_F(Fetches, PerformanceLineCarriesElapsedSecondsWithSixDecimals) {
    auto sink = std::make_shared<platform::log::MemorySink>();
    auto previous = platform::log::currentLogConfiguration();
    platform::log::configureLogging({platform::log::Level::info, false, std::nullopt, 8u << 20, sink});
    const auto start = clock->continuous();
    clock->advance(std::chrono::milliseconds(1500));
    store->logPerformance("reloaded library", start);
    store->logPerformance("started");
    platform::log::configureLogging(previous);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"info tarnwick.Velnor.Performance: reloaded library in 1.500000s",
                                                       "info tarnwick.Velnor.Performance: started"}));
}

}  // namespace
}  // namespace velnor::test
