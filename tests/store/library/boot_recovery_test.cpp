#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using BootRecovery = LibraryFixture;

size_t count(const CallLog& calls, const std::string& call) {
    return static_cast<size_t>(std::count(calls->begin(), calls->end(), call));
}

TEST_F(BootRecovery, QuietLibraryEndsReadyAndStartsTheDeferredWork) {
    addClient("Ann");
    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
    EXPECT_FALSE(store->bootRecoveryErrorMessage());
    EXPECT_EQ(store->clients().size(), 1u);
    EXPECT_TRUE(telemetry->events.empty());
    settle();
    const std::vector<std::string> expected = {
        "recoverDictations", "recoverSessions", "recoverDictations",  // the reload's housekeeping
        "restoreRoleConfirmations", "resumeTranscriptions", "phase:recording_recovery:completed",
        "refreshMicrophones", "observeDevices", "phase:analytics_maintenance:completed", "scheduleRetention",
        "recoverPrepJobs", "reconcileNoteJobs"};
    EXPECT_EQ(*calls, expected);
    EXPECT_EQ(store->currentUserProfile().displayName, "Dr Example");
}

// The store file as each kind of interruption leaves it.
TEST_F(BootRecovery, SettlesEachInterruptedState) {
    struct Case {
        const char* name;
        std::function<void(BootRecovery&)> leave;
        SessionStoreBootRecoveryState outcome;
        std::function<void(BootRecovery&)> check;
    };
    const std::vector<Case> cases = {
        {"interrupted replica saves",
         [](BootRecovery& f) { f.store->setReplicaSaveIntegration(std::make_shared<FakeReplicaSaveIntegration>(f.calls)); },
         SessionStoreBootRecoveryState::ready,
         [](BootRecovery& f) { EXPECT_EQ(count(f.calls, "recoverIntents"), 2u); }},
        {"interrupted session recovered",
         [](BootRecovery& f) { f.recoversSession = true; },
         SessionStoreBootRecoveryState::ready,
         [](BootRecovery& f) {
             ASSERT_EQ(f.telemetry->events.size(), 1u);
             EXPECT_EQ(f.telemetry->events[0].first, "interrupted_session_recovered");
         }},
        {"audio deletion interrupted after its commit",
         [](BootRecovery& f) {
             SessionRecord session;
             session.id = UUID::random();
             session.stateRaw = "transcription_failed";
             session.createdAt = session.updatedAt = f.clock->now();
             auto asset = finalizedAudio(session.id);
             asset.therapistTrackStatusRaw = asset.clientTrackStatusRaw = "pendingDeletion";
             f.store->context().insert(session);
             f.store->context().insert(asset);
             f.store->savePersistentChanges(true);
         },
         SessionStoreBootRecoveryState::ready,
         [](BootRecovery& f) {
             ModelContext c(f.container);
             auto asset = c.fetch(FetchDescriptor<SessionAudioAssetRecord>{}).front();
             EXPECT_EQ(asset->therapistTrackStatusRaw, "deleted");
             EXPECT_FALSE(asset->therapistTrackPath);
         }},
        {"dictations that cannot be finished",
         [](BootRecovery& f) { f.capture->failDictations = true; },
         SessionStoreBootRecoveryState::failed,
         [](BootRecovery& f) { EXPECT_EQ(f.store->bootRecoveryErrorMessage(), "dictations could not be recovered"); }},
        {"sessions that cannot be recovered",
         [](BootRecovery& f) { f.failSessionRecovery = true; },
         SessionStoreBootRecoveryState::failed,
         [](BootRecovery& f) {
             EXPECT_EQ(f.store->bootRecoveryErrorMessage(), "interrupted session could not be recovered");
         }},
        {"a library that cannot be read",
         [](BootRecovery& f) { f.failingReadCheck = "ClientRecord"; },
         SessionStoreBootRecoveryState::failed,
         [](BootRecovery& f) {
             EXPECT_EQ(f.store->bootRecoveryErrorMessage(), "read check refused ClientRecord");
             ASSERT_EQ(f.telemetry->events.size(), 1u);
             EXPECT_EQ(f.telemetry->events[0].first, "product_error");
             EXPECT_EQ(f.telemetry->events[0].second.at("code"), "interrupted_session_recovery_failed");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        failingReadCheck.clear();
        failSessionRecovery = recoversSession = false;
        SetUp();
        c.leave(*this);
        run(store->library().runBootRecovery());
        settle();
        EXPECT_EQ(store->bootRecoveryState(), c.outcome);
        c.check(*this);
        const bool ready = c.outcome == SessionStoreBootRecoveryState::ready;
        EXPECT_EQ(count(calls, "scheduleRetention"), ready ? 1u : 0u);
        EXPECT_EQ(count(calls, "reconcileNoteJobs"), ready ? 1u : 0u);
        EXPECT_EQ(count(calls, std::string("phase:recording_recovery:") + (ready ? "completed" : "failed")), 1u);
    }
}

TEST_F(BootRecovery, RetryAfterFailureCanEndReadyWithoutMeasuringAgain) {
    capture->failDictations = true;
    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::failed);
    capture->failDictations = false;
    calls->clear();
    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
    EXPECT_FALSE(store->bootRecoveryErrorMessage());
    EXPECT_EQ(count(calls, "phase:recording_recovery:completed"), 0u);
}

TEST_F(BootRecovery, SecondCallWhileAPassRunsJoinsIt) {
    auto first = store->library().runBootRecovery();
    auto second = store->library().runBootRecovery();
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::recovering);
    platform::async::test::waitFor(first);
    platform::async::test::waitFor(second);
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
    EXPECT_EQ(count(calls, "recoverSessions"), 1u);
    // Once it has finished, a new call runs a new pass.
    run(store->library().runBootRecovery());
    EXPECT_EQ(count(calls, "recoverSessions"), 2u);
}

TEST_F(BootRecovery, FailedAnalyticsMaintenanceStillEndsReadyAndPutsPreferencesBack) {
    const std::string coverage = "tarnwick.Velnor.practiceAnalytics.coverageStartedAt";
    const std::string version = "tarnwick.Velnor.practiceAnalytics.metricVersion";
    defaults->setInteger(3, version);
    analytics->failingStep = PracticeAnalyticsArea::MaintenanceStep::backfillSessionAnalytics;
    analytics->onStep = [&] {
        defaults->setInteger(4, version);
        defaults->set(platform::defaults::Value(clock->now()), coverage);
    };
    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
    EXPECT_EQ(defaults->integer(version), 3);
    EXPECT_FALSE(defaults->object(coverage));
    EXPECT_EQ(count(calls, "phase:analytics_maintenance:failed"), 1u);
}

}  // namespace
}  // namespace velnor::test
