#include "tests/store/speech/speech_fixture.h"

namespace velnor::test {
namespace {

using Stage = SessionProcessingProgress::Stage;
constexpr auto kTick = std::chrono::milliseconds(250);

class ProgressTicker : public SpeechFixture {
protected:
    void SetUp() override {
        SpeechFixture::SetUp();
        sessionID = UUID::random();
        token = UUID::random();
        QObject::connect(store.get(), &SessionStore::propertyChanged, [this](StoreProperty property) {
            if (property == StoreProperty::transcriptionProgressBySessionID) ++publications;
        });
    }

    // The store has no teardown: tickers still running are ended here, as
    // clearing the progress would.
    void TearDown() override {
        if (store) {
            store->speech().cancelTranscriptionProgressTasks();
            platform::async::test::drainEvents();
        }
        SpeechFixture::TearDown();
    }

public:
    void begin() {
        speechState().transcriptionPipelineTokensBySessionID[sessionID] = token;
        speech().startTranscriptionProgress(sessionID, token, 600, true);
    }
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            clock->advance(kTick);
            platform::async::test::drainEvents();
        }
    }
    SessionProcessingProgress& progress() { return speechState().transcriptionProgressStatesBySessionID.at(sessionID); }
    bool tickerFinished() { return speechState().transcriptionProgressTasksBySessionID.at(sessionID).isFinished(); }
    std::optional<SessionProcessingProgress::Snapshot> published() {
        const auto& snapshots = store->transcriptionProgressBySessionID();
        auto it = snapshots.find(sessionID);
        if (it == snapshots.end()) return std::nullopt;
        return it->second;
    }

    UUID sessionID;
    UUID token;
    int publications = 0;
};

TEST_F(ProgressTicker, EveryQuarterSecondTheTimePassedMovesTheProgressAndIsPublished) {
    begin();
    tick();
    EXPECT_DOUBLE_EQ(progress().activeStageSeconds, 0.25);
    EXPECT_EQ(publications, 1);
    ASSERT_TRUE(published());
    EXPECT_EQ(*published(), progress().snapshot());

    tick(7);
    EXPECT_DOUBLE_EQ(progress().activeStageSeconds, 2.0);
    EXPECT_GT(progress().displayedPercent, 0);
    EXPECT_EQ(progress().stage, Stage::preparingAudio);
    EXPECT_EQ(publications, 8);
    EXPECT_FALSE(tickerFinished());
    EXPECT_TRUE(std::find(controllers->calls.begin(), controllers->calls.end(), "pendingWork") == controllers->calls.end())
        << "only a transcribing stage asks for the jobs";
}

TEST_F(ProgressTicker, EndsWithoutTouchingTheProgressOnceItBelongsToNoCurrentRun) {
    struct Case {
        const char* name;
        std::function<void(ProgressTicker&)> change;
        bool entryStays;
    };
    const std::vector<Case> cases = {
        {"progress left from an older run", [](ProgressTicker& f) { f.progress().token = UUID::random(); }, true},
        {"a new pipeline run", [](ProgressTicker& f) {
             f.speechState().transcriptionPipelineTokensBySessionID[f.sessionID] = UUID::random();
         }, true},
        {"the progress removed", [](ProgressTicker& f) {
             f.speechState().transcriptionProgressStatesBySessionID.erase(f.sessionID);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        publications = 0;
        c.change(*this);
        const auto before = speechState().transcriptionProgressStatesBySessionID;
        tick();
        EXPECT_TRUE(tickerFinished());
        EXPECT_EQ(speechState().transcriptionProgressStatesBySessionID, before);
        EXPECT_EQ(publications, 0);
        EXPECT_EQ(speechState().transcriptionProgressStatesBySessionID.count(sessionID) > 0, c.entryStays);
    }
}

TEST_F(ProgressTicker, WhileTranscribingOnlyTheFinalDrainMeasuresTheFinishedJobs) {
    struct Case {
        const char* name;
        std::optional<TranscriptionPendingWork> work;
        double measured;
    };
    const std::vector<Case> cases = {
        {"no run known", std::nullopt, 0},
        {"jobs still planned while recording", TranscriptionPendingWork{3, 4, 0, false}, 0},
        {"final drain without jobs", TranscriptionPendingWork{0, 0, 0, true}, 0},
        {"final drain", TranscriptionPendingWork{3, 4, 0, true}, 0.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controllers->calls.clear();
        controllers->pendingWork = c.work;
        begin();
        speech().advanceTranscriptionProgress(sessionID, Stage::transcribing, token);
        tick();
        EXPECT_EQ(controllers->calls, std::vector<std::string>{"pendingWork"});
        EXPECT_DOUBLE_EQ(progress().measuredFraction, c.measured);
        EXPECT_DOUBLE_EQ(progress().activeStageSeconds, 0.25) << "time moves it either way";
    }
}

TEST_F(ProgressTicker, ASessionWaitingForSomethingDoesNotAdvanceButTheClockOfTheTicksGoesOn) {
    struct Case {
        const char* name;
        std::function<void(ProgressTicker&, bool)> wait;
    };
    auto setOf = [](SessionIDSet ids, const UUID& id, bool in) {
        if (in) ids.insert(id);
        else ids.erase(id);
        return ids;
    };
    const std::vector<Case> cases = {
        {"a memory wait", [&](ProgressTicker& f, bool on) {
             f.store->setDiarizationMemoryWaitSessionIDs(setOf(f.store->diarizationMemoryWaitSessionIDs(), f.sessionID, on));
         }},
        {"a diarization recovery", [&](ProgressTicker& f, bool on) {
             f.store->setDiarizationRecoverySessionIDs(setOf(f.store->diarizationRecoverySessionIDs(), f.sessionID, on));
         }},
        {"a local speech resource", [](ProgressTicker& f, bool on) {
             ResourceWaitMap waits;
             if (on) waits[UUID::random()] = ResourceWait{f.sessionID};
             f.store->setLocalSpeechResourceWaits(waits);
         }},
        {"a speaker role confirmation", [](ProgressTicker& f, bool on) {
             auto& waiting = f.speechState().speakerRoleConfirmationContinuations;
             if (on) waiting[f.sessionID] = std::make_shared<int>(0);
             else waiting.erase(f.sessionID);
         }},
        {"an in-person therapist confirmation", [](ProgressTicker& f, bool on) {
             auto& waiting = f.speechState().inPersonTherapistRoleConfirmationContinuations;
             if (on) waiting[f.sessionID] = std::make_shared<int>(0);
             else waiting.erase(f.sessionID);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        publications = 0;
        c.wait(*this, true);
        tick(2);
        EXPECT_DOUBLE_EQ(progress().activeStageSeconds, 0);
        EXPECT_EQ(publications, 2) << "a waiting session is still published";
        c.wait(*this, false);
        tick();
        EXPECT_DOUBLE_EQ(progress().activeStageSeconds, 0.25) << "waited time is not made up later";
    }
}

TEST_F(ProgressTicker, AStageChangeDuringTheJobQueryWinsOverTheTick) {
    controllers->pendingWork = TranscriptionPendingWork{1, 2, 0, true};
    begin();
    speech().advanceTranscriptionProgress(sessionID, Stage::transcribing, token);
    controllers->holdPendingWork = hold();
    tick();
    ASSERT_EQ(controllers->calls, std::vector<std::string>{"pendingWork"});
    speech().advanceTranscriptionProgress(sessionID, Stage::identifyingSpeakers, token);
    const auto moved = progress();
    release(controllers->holdPendingWork);
    controllers->holdPendingWork.reset();
    platform::async::test::drainEvents();
    EXPECT_EQ(progress(), moved);
    EXPECT_DOUBLE_EQ(progress().measuredFraction, 0);

    tick();
    EXPECT_EQ(progress().stage, Stage::identifyingSpeakers);
    EXPECT_DOUBLE_EQ(progress().activeStageSeconds, 0.25) << "the skipped tick's time is dropped";
}

TEST_F(ProgressTicker, AdvancingMovesOnlyForwardAndOnlyForTheCurrentRun) {
    begin();
    speech().advanceTranscriptionProgress(sessionID, Stage::identifyingSpeakers, token);
    ASSERT_EQ(progress().stage, Stage::identifyingSpeakers);
    struct Case {
        const char* name;
        Stage target;
        bool currentToken;
        Stage expected;
        int publications;
    };
    for (const auto& c : {Case{"an earlier stage is still republished", Stage::transcribing, true,
                               Stage::identifyingSpeakers, 1},
                          Case{"a run no longer current", Stage::savingTranscript, false, Stage::identifyingSpeakers, 0},
                          Case{"a later stage", Stage::labellingSpeakers, true,
                               Stage::labellingSpeakers, 1}}) {
        SCOPED_TRACE(c.name);
        publications = 0;
        speech().advanceTranscriptionProgress(sessionID, c.target, c.currentToken ? token : UUID::random());
        EXPECT_EQ(progress().stage, c.expected);
        EXPECT_EQ(publications, c.publications);
    }
}

TEST_F(ProgressTicker, ClearingCancelsTheTickerAndRemovesProgressSnapshotAndRecoveryMark) {
    begin();
    tick();
    store->setDiarizationRecoverySessionIDs({sessionID});
    auto& task = speechState().transcriptionProgressTasksBySessionID.at(sessionID);
    auto ticker = task;
    speech().clearTranscriptionProgress(sessionID);
    platform::async::test::drainEvents();
    EXPECT_TRUE(ticker.isFinished());
    EXPECT_FALSE(speechState().transcriptionProgressTasksBySessionID.count(sessionID));
    EXPECT_FALSE(speechState().transcriptionProgressStatesBySessionID.count(sessionID));
    EXPECT_FALSE(published());
    EXPECT_TRUE(store->diarizationRecoverySessionIDs().empty());
}

TEST_F(ProgressTicker, ARestartedProgressReplacesTheEarlierTicker) {
    begin();
    auto first = speechState().transcriptionProgressTasksBySessionID.at(sessionID);
    token = UUID::random();
    begin();
    platform::async::test::drainEvents();
    EXPECT_TRUE(first.isFinished());
    tick();
    EXPECT_DOUBLE_EQ(progress().activeStageSeconds, 0.25) << "one ticker moves the progress";
    EXPECT_EQ(progress().token, token);
}

TEST_F(ProgressTicker, AStoreGoneWhileTheTickerSleepsEndsIt) {
    begin();
    store.reset();
    tick(2);
    SUCCEED();
}

}  // namespace
}  // namespace velnor::test
