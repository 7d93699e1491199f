#include "tests/store/library/library_fixture.h"
#include "store/errors.h"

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
        "refreshMicrophones", "observeDevices", "phase:analytics_maintenance:completed",
        "recoverPrepJobs", "reconcileNoteJobs"};
    EXPECT_EQ(*calls, expected);
    EXPECT_TRUE(store->retention().isDataRetentionCleanupScheduled());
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
             EXPECT_EQ(f.telemetry->events[0].second.at("error_code"), "interrupted_session_recovery_failed");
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
        EXPECT_EQ(store->retention().isDataRetentionCleanupScheduled(), ready);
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

namespace velnor::test {
namespace {

// Stand-ins that settle their interruption from the store's own data, through
// the store's context and commit, as the services they stand for do.
class StoreIntentRecovery : public FakeReplicaSaveIntegration {
public:
    using FakeReplicaSaveIntegration::FakeReplicaSaveIntegration;
    SessionStore* store = nullptr;
    void recoverBootRecoveryIntents() override {
        FakeReplicaSaveIntegration::recoverBootRecoveryIntents();
        store->ensureNoPendingChanges();
        auto intents = store->context().fetch(FetchDescriptor<ReplicaBootRecoveryIntentRecord>{});
        if (intents.empty()) return;
        store->commitChange([&] {
            for (const auto& intent : intents) store->context().remove(intent);
        });
    }
};

class StoreDictationRecovery : public FakeCapture {
public:
    using FakeCapture::FakeCapture;
    SessionStore* store = nullptr;
    QCoro::Task<void> recoverInterruptedDictations() override {
        co_await FakeCapture::recoverInterruptedDictations();
        FetchDescriptor<SessionDictationRecord> open;
        open.predicate = Predicate<SessionDictationRecord>::equal(&SessionDictationRecord::stateRaw, std::string("recording"));
        auto dictations = store->context().fetch(open);
        if (dictations.empty()) co_return;
        store->commitChange([&] {
            for (const auto& d : dictations) {
                d->stateRaw = "interrupted";
                d->endedAt = d->startedAt;
            }
        });
    }
};

using RealStoreBootRecovery = LibraryFixture;

// The interrupted states are rows of a real store file: a recording that
// never stopped, a dictation that never ended and a replicated save that
// never finished. One pass settles each and publishes the settled library.
TEST_F(RealStoreBootRecovery, SettlesInterruptionsLeftInTheStoreFile) {
    SessionRecord recording;
    recording.id = UUID::random();
    recording.title = "Interrupted";
    recording.stateRaw = "recording";
    recording.startedAt = clock->now();
    recording.createdAt = recording.updatedAt = clock->now();
    SessionDictationRecord dictation;
    dictation.id = UUID::random();
    dictation.sessionID = recording.id;
    dictation.stateRaw = "recording";
    dictation.previousSessionStateRaw = "draft";
    dictation.startedAt = clock->now();
    ReplicaBootRecoveryIntentRecord intent;
    intent.sessionID = recording.id;
    intent.id = recording.id.lowercaseString();
    intent.firstQueuedAt = clock->now();
    intent.queuedProcessToken = "earlier run";
    {
        ModelContext earlierRun(container);
        earlierRun.insert(recording);
        earlierRun.insert(dictation);
        earlierRun.insert(intent);
        earlierRun.save();
    }

    auto dictations = std::make_shared<StoreDictationRecovery>(calls);
    auto intents = std::make_shared<StoreIntentRecovery>(calls);
    store->state().dependencies.areas.capture = dictations;
    dictations->store = store.get();
    intents->store = store.get();
    store->setReplicaSaveIntegration(intents);
    store->state().dependencies.interruptedSessionRecovery = [this]() -> QCoro::Task<bool> {
        FetchDescriptor<SessionRecord> open;
        open.predicate = Predicate<SessionRecord>::equal(&SessionRecord::stateRaw, std::string("recording"));
        auto sessions = store->context().fetch(open);
        store->commitChange([&] {
            for (const auto& s : sessions) {
                s->stateRaw = "paused";
                s->recordingPausedAt = clock->now();
            }
        });
        co_return !sessions.empty();
    };

    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
    EXPECT_FALSE(store->context().hasChanges());

    ModelContext after(container);
    EXPECT_TRUE(after.fetch(FetchDescriptor<ReplicaBootRecoveryIntentRecord>{}).empty());
    EXPECT_EQ(after.fetch(FetchDescriptor<SessionDictationRecord>{}).front()->stateRaw, "interrupted");
    EXPECT_EQ(after.fetch(FetchDescriptor<SessionRecord>{}).front()->stateRaw, "paused");
    ASSERT_EQ(store->sessions().size(), 1u);
    EXPECT_EQ(store->sessions()[0].state, SessionState::paused);
    ASSERT_EQ(telemetry->events.size(), 1u);
    EXPECT_EQ(telemetry->events[0].first, "interrupted_session_recovered");

    // A second pass finds nothing left to settle.
    telemetry->events.clear();
    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
    EXPECT_TRUE(telemetry->events.empty());
}

// A change an earlier failure left unsaved in the context stops the pass
// before anything is written; once it is discarded the retry succeeds.
TEST_F(RealStoreBootRecovery, AnUnsavedChangeLeftInTheContextFailsThePassWithoutWriting) {
    const UUID client = addClient("Ann");
    auto intents = std::make_shared<StoreIntentRecovery>(calls);
    intents->store = store.get();
    store->setReplicaSaveIntegration(intents);
    store->fetchClientRecord(client)->name = "unsaved";

    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::failed);
    EXPECT_EQ(store->bootRecoveryErrorMessage(), localizedDescription(StorePersistenceError(StorePersistenceError::Kind::pendingChanges)));
    {
        ModelContext after(container);
        EXPECT_EQ(after.fetch(FetchDescriptor<ClientRecord>{}).front()->name, "Ann");
    }

    store->discardFailedChanges();
    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
    EXPECT_EQ(store->clients().front().name, "Ann");
}

// A maintenance step that wrote into the context and then failed leaves the
// store file as it was, and the pass still ends ready.
TEST_F(RealStoreBootRecovery, FailedMaintenanceWritesNothingToTheStoreFile) {
    const UUID client = addClient("Ann");
    analytics->onStep = [&] {
        if (auto record = store->fetchClientRecord(client)) record->name = "half-maintained";
    };
    analytics->failingStep = PracticeAnalyticsArea::MaintenanceStep::backfillSessionAnalytics;
    run(store->library().runBootRecovery());
    EXPECT_EQ(store->bootRecoveryState(), SessionStoreBootRecoveryState::ready);
    EXPECT_FALSE(store->context().hasChanges());
    ModelContext after(container);
    EXPECT_EQ(after.fetch(FetchDescriptor<ClientRecord>{}).front()->name, "Ann");
}

}  // namespace
}  // namespace velnor::test
