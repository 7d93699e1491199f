#include "model/records.h"
#include "store/errors.h"
#include "tests/store/speech/speech_fixture.h"

namespace velnor::test {
namespace {

using Trigger = SessionDiarizationMemoryDeferralTrigger;
using EventKind = DiarizationControllerEvent::Kind;

class ControllerCallbacks : public SpeechFixture {
protected:
    std::vector<std::shared_ptr<SessionDiarizationDeferralRecord>> storedDeferrals(const UUID& sessionID) {
        platform::persistence::ModelContext c(container);
        platform::persistence::FetchDescriptor<SessionDiarizationDeferralRecord> fd;
        fd.predicate = platform::persistence::Predicate<SessionDiarizationDeferralRecord>::equal(
            &SessionDiarizationDeferralRecord::sessionID, sessionID);
        return c.fetch(fd);
    }
    static DiarizationControllerEvent event(EventKind kind, const UUID& sessionID, bool flag,
                                            std::optional<UUID> generation = std::nullopt) {
        DiarizationControllerEvent e;
        e.kind = kind;
        e.sessionID = sessionID;
        e.flag = flag;
        if (generation) e.generationID = *generation;
        return e;
    }
    void deliver(const DiarizationControllerEvent& e) { run(speech().handleDiarizationEvent(e)); }
};

TEST_F(ControllerCallbacks, TheFirstDeferralOfASessionIsSavedAndLaterOnesKeepIt) {
    const UUID sessionID = seedSession("processing_transcription");
    const Date first = clock->now();
    speech().recordDiarizationMemoryDeferral(sessionID, Trigger::workerMemoryLimit);
    clock->advance(std::chrono::seconds(30));
    speech().recordDiarizationMemoryDeferral(sessionID, Trigger::systemUrgent);

    auto records = storedDeferrals(sessionID);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->triggerRaw, "worker_memory_limit");
    EXPECT_EQ(records[0]->beganAt, first);
    EXPECT_FALSE(records[0]->postStopWaitBeganAt.has_value());
    EXPECT_FALSE(store->context().hasChanges());
}

TEST_F(ControllerCallbacks, AFailedDeferralRollsBackAndRethrows) {
    struct Case {
        const char* name;
        std::function<UUID()> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"deleted session",
         [] { return UUID::random(); },
         "The session is no longer available."},
        {"an earlier change still unsaved",
         [this] {
             const UUID id = seedSession("processing_transcription");
             store->context().insert(session("Unsaved"));
             return id;
         },
         "An earlier change could not be saved. Retry saving that change before continuing."},
        {"the save fails",
         [this] {
             const UUID id = seedSession("processing_transcription");
             commitHook = [](platform::persistence::ModelContext&) { throw std::runtime_error("disk gone"); };
             return id;
         },
         "disk gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commitHook = nullptr;
        const UUID sessionID = c.arrange();
        try {
            speech().recordDiarizationMemoryDeferral(sessionID, Trigger::systemWarning);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(localizedDescription(e), c.message);
        }
        EXPECT_FALSE(store->context().hasChanges()) << "rolled back";
        EXPECT_TRUE(storedDeferrals(sessionID).empty());
    }
    commitHook = nullptr;
}

TEST_F(ControllerCallbacks, EventsMirrorMemoryWaitsAndCurrentRecoveriesIntoThePublishedSets) {
    const UUID s = UUID::random();
    const UUID current = UUID::random();
    controllers->generation = current;
    struct Step {
        const char* name;
        DiarizationControllerEvent event;
        bool waiting;
        bool recovering;
    };
    const std::vector<Step> steps = {
        {"replay changes nothing", event(EventKind::replayingFromZero, s, true), false, false},
        {"memory wait begins", event(EventKind::memoryDeferredWaiting, s, true), true, false},
        {"recovery of the current generation", event(EventKind::recoveryStatus, s, true, current), true, true},
        {"failure ends only the wait", event(EventKind::failed, s, false), false, true},
        {"a status of an older generation is dropped", event(EventKind::recoveryStatus, s, false, UUID::random()),
         false, true},
        {"recovery ends", event(EventKind::recoveryStatus, s, false, current), false, false},
        {"wait begins again", event(EventKind::memoryDeferredWaiting, s, true), true, false},
        {"and ends", event(EventKind::memoryDeferredWaiting, s, false), false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        deliver(step.event);
        EXPECT_EQ(store->diarizationMemoryWaitSessionIDs().count(s) > 0, step.waiting);
        EXPECT_EQ(store->diarizationRecoverySessionIDs().count(s) > 0, step.recovering);
    }
}

TEST_F(ControllerCallbacks, ARecoveryStatusWithoutACurrentRuntimeSessionChangesNothing) {
    const UUID s = UUID::random();
    controllers->generation.reset();
    deliver(event(EventKind::recoveryStatus, s, true, UUID::random()));
    EXPECT_TRUE(store->diarizationRecoverySessionIDs().empty());
    EXPECT_EQ(controllers->calls, std::vector<std::string>{"generation"});
}

TEST(LocalSpeechProcessingRuns, EndRemovesOnlyTheRunOfThatToken) {
    const UUID s = UUID::random(), current = UUID::random();
    struct Case {
        const char* name;
        std::optional<UUID> stored;
        UUID ending;
        bool ended;
    };
    for (const auto& c : {Case{"its own token", current, current, true},
                          Case{"an earlier run's token", current, UUID::random(), false},
                          Case{"no run", std::nullopt, current, false}}) {
        SCOPED_TRACE(c.name);
        LocalSpeechProcessingRunRegistry runs;
        if (c.stored) runs.tokensBySessionID[s] = *c.stored;
        runs.tokensBySessionID[UUID::random()] = current;
        EXPECT_EQ(runs.end(s, c.ending), c.ended);
        EXPECT_EQ(runs.tokensBySessionID.count(s) > 0, c.stored && !c.ended);
        EXPECT_EQ(runs.tokensBySessionID.size(), size_t(c.stored && !c.ended ? 2 : 1));
    }
}

TEST(SessionPipelineErrors, SayWhatHappenedInTheUsersWords) {
    EXPECT_EQ(SessionPipelineError(SessionPipelineError::Kind::sessionUnavailable).message(),
              "The session is no longer available.");
    EXPECT_EQ(SessionPipelineError(SessionPipelineError::Kind::recoveryAudioDeletionPending).message(),
              "The retained recording audio is already committed for deletion.");
    EXPECT_EQ(SessionPipelineError::diarizationRelaunchRequired("memory", "Velnor needs to restart speaker detection.")
                  .message(),
              "Velnor needs to restart speaker detection.");
}

}  // namespace
}  // namespace velnor::test
