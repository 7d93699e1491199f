#include "platform/async/shared_task.h"
#include "platform/async/sleep.h"
#include "platform/coding/json.h"
#include "store/errors.h"
#include "tests/store/library/library_fixture.h"
#include "tests/store/doubles/speech_pipeline_fakes.h"

namespace velnor::test {
namespace {

using platform::async::CancellationError;
using platform::async::CancellationSource;
using Stage = SessionProcessingProgress::Stage;

class PreparationStage : public LibraryFixture {
public:
    void SetUp() override {
        LibraryFixture::SetUp();
        leases = std::make_shared<FakeLeaseCoordinator>(calls, clock);
        token = UUID::random();
        sessionID = seedRecordedSession();
        store->speech().state().transcriptionPipelineTokensBySessionID[sessionID] = token;
        // Each publication of the progress snapshots, in the order of the other calls.
        QObject::connect(store.get(), &SessionStore::propertyChanged, [this](StoreProperty property) {
            if (property == StoreProperty::transcriptionProgressBySessionID) calls->push_back("publish:" + id());
        });
        calls->clear();
    }

    // A session whose recording stopped and waits for transcription.
    UUID seedRecordedSession() {
        SessionRecord session;
        session.id = UUID::random();
        session.stateRaw = rawValue(SessionState::processingTranscription);
        store->context().insert(session);
        SessionAudioAssetRecord asset = finalizedAudio(session.id);
        asset.therapistTrackPath = "s1/mic.caf";
        asset.recordingSegmentsData = segmentsData("s1/mic.caf");
        store->context().insert(asset);
        store->savePersistentChanges(true);
        return session.id;
    }
    static Data segmentsData(const std::string& micPath) {
        const std::string text = platform::coding::json::encode(segments(micPath));
        return Data(text.begin(), text.end());
    }
    static std::vector<RecordingSegmentMetadata> segments(const std::string& micPath) {
        RecordingSegmentMetadata s;
        s.therapistTrackPath = micPath;
        s.clientTrackPath = "s1/system.caf";
        s.startedAt = Date(700000000.0);
        return {s};
    }

    SpeechArea::AudioPreparationStageRun stageRun(bool startsScheduler = true) {
        SpeechArea::AudioPreparationStageRun run;
        run.sessionID = sessionID;
        run.pipelineToken = token;
        run.leaseCoordinator = leases;
        run.leaseOwner = owner();
        run.options.startsTranscriptionScheduler = startsScheduler;
        run.options.transcriptionSchedulerReason = "recording-stopped";
        run.phase = phase;
        return run;
    }
    std::string owner() const { return SpeechPipelineLeaseOwner::audioPreparation(sessionID, token); }
    std::string id() const { return sessionID.uuidString(); }
    void putProgress(Stage stage, bool complete = false, std::optional<UUID> progressToken = std::nullopt) {
        SessionProcessingProgress progress;
        progress.token = progressToken.value_or(token);
        progress.stage = stage;
        progress.isComplete = complete;
        progress.activeStageSeconds = 42;
        store->speech().state().transcriptionProgressStatesBySessionID[sessionID] = progress;
    }
    size_t count(const std::string& entry) const { return std::count(calls->begin(), calls->end(), entry); }

    std::shared_ptr<FakeLeaseCoordinator> leases;
    std::shared_ptr<SpeechPipelinePhaseMarker> phase = [] {
        auto marker = std::make_shared<SpeechPipelinePhaseMarker>();
        marker->set(SpeechPipelinePhaseMarker::started);
        return marker;
    }();
    UUID token;
    UUID sessionID;
};

TEST_F(PreparationStage, PreparedAudioStartsTheSchedulerAndMovesTheRunToTranscribing) {
    putProgress(Stage::preparingAudio);
    // The preparation commits its changed paths through the store's check and commit.
    capture->preparation = [this](const UUID& id, const UUID& runToken) {
        auto binding = store->speech().bindAudioPreparation(runToken, id);
        store->speech().checkAudioPreparationCurrent(binding);
        std::vector<RecordingSegmentMetadata> result;
        store->speech().commitPreparedRecordingSegments(binding, segments("s1/mic.caf"), segments("s1/mic-16k.caf"), result);
    };

    auto outcome = run(store->speech().runAudioPreparationStage(stageRun(), {}));

    EXPECT_FALSE(outcome.speechWorkerRelaunchRequired);
    auto upper = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
        return s;
    };
    EXPECT_EQ(owner(), "audio-preparation:" + upper(sessionID.lowercaseString()) + ":" +
                           upper(token.lowercaseString()));
    EXPECT_EQ(*calls, (std::vector<std::string>{"acquire:" + owner(), "prepare:" + id(),
                                                "scheduler:" + id() + ":recording-stopped", "publish:" + id()}));
    EXPECT_EQ(leases->holds, 1);  // the transcription goes on with the warm worker
    EXPECT_EQ(phase->value(), SpeechPipelinePhaseMarker::audioPrepared);
    const auto& progress = store->speech().state().transcriptionProgressStatesBySessionID.at(sessionID);
    EXPECT_EQ(progress.stage, Stage::transcribing);
    EXPECT_EQ(progress.activeStageSeconds, 0);
    ModelContext c(container);
    FetchDescriptor<SessionAudioAssetRecord> d;
    d.predicate = Predicate<SessionAudioAssetRecord>::equal(&SessionAudioAssetRecord::sessionID, sessionID);
    EXPECT_EQ(c.fetch(d).front()->therapistTrackPath, "s1/mic-16k.caf");
}

TEST_F(PreparationStage, ProgressMovesForwardOnlyForItsOwnUnfinishedRun) {
    struct Case {
        const char* name;
        bool startsScheduler;
        bool warmUpFails;
        std::optional<Stage> progressStage;  // none: no progress kept
        bool complete;
        bool otherToken;
        std::optional<Stage> expected;
    };
    const Case cases[] = {
        {"without the scheduler option", false, false, Stage::preparingAudio, false, false, Stage::transcribing},
        {"warm-up failure does not fail the stage", true, true, Stage::preparingAudio, false, false,
         Stage::transcribing},
        {"later stage is not moved back", true, false, Stage::identifyingSpeakers, false, false,
         Stage::identifyingSpeakers},
        {"finished progress stays", true, false, Stage::preparingAudio, true, false, Stage::preparingAudio},
        {"progress of another run stays", true, false, Stage::preparingAudio, false, true, Stage::preparingAudio},
        {"no progress: the snapshot is still published", true, false, std::nullopt, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        store->speech().state().transcriptionProgressStatesBySessionID.clear();
        if (c.progressStage) putProgress(*c.progressStage, c.complete, c.otherToken ? UUID::random() : token);
        leases->failAcquire = c.warmUpFails;

        auto outcome = run(store->speech().runAudioPreparationStage(stageRun(c.startsScheduler), {}));
        EXPECT_FALSE(outcome.speechWorkerRelaunchRequired);
        EXPECT_EQ(count("scheduler:" + id() + ":recording-stopped"), c.startsScheduler ? 1u : 0u);
        EXPECT_EQ(calls->back(), "publish:" + id());
        EXPECT_EQ(leases->releases, 0);
        auto& states = store->speech().state().transcriptionProgressStatesBySessionID;
        if (c.expected) {
            EXPECT_EQ(states.at(sessionID).stage, *c.expected);
        } else {
            EXPECT_FALSE(states.count(sessionID));
        }
    }
}

TEST_F(PreparationStage, TokenReplacedDuringThePreparationCancelsAndReleasesOnce) {
    putProgress(Stage::preparingAudio);
    capture->preparation = [this](const UUID& id, const UUID&) {
        store->speech().state().transcriptionPipelineTokensBySessionID[id] = UUID::random();
    };
    std::exception_ptr error;
    try {
        run(store->speech().runAudioPreparationStage(stageRun(), {}));
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(sortSpeechPipelineError(error), SpeechPipelineFailurePath::cancelled);
    EXPECT_EQ(count("release:" + owner()), 1u);
    EXPECT_EQ(count("scheduler:" + id() + ":recording-stopped"), 0u);
    EXPECT_EQ(count("publish:" + id()), 0u);
    EXPECT_EQ(store->speech().state().transcriptionProgressStatesBySessionID.at(sessionID).stage, Stage::preparingAudio);
}

TEST_F(PreparationStage, FailingPreparationStopsTheWarmUpReleasesAndNeverSchedules) {
    leases->warmUpTime = std::chrono::hours(1);  // still warming when the preparation fails
    capture->preparation = [](const UUID&, const UUID&) { throw std::runtime_error("audio export failed"); };

    try {
        run(store->speech().runAudioPreparationStage(stageRun(), {}));
        FAIL() << "the stage went on after a failed preparation";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "audio export failed");
        EXPECT_EQ(sortSpeechPipelineError(std::current_exception()), SpeechPipelineFailurePath::failed);
    }
    // The warm-up ended before the owner was released.
    EXPECT_EQ(*calls, (std::vector<std::string>{"acquire:" + owner(), "prepare:" + id(), "acquireCancelled",
                                                "release:" + owner()}));
    EXPECT_EQ(leases->holds, 0);
    EXPECT_EQ(phase->value(), SpeechPipelinePhaseMarker::started);
}

TEST_F(PreparationStage, RunCancelledWhilePreparingReleasesAndEndsCancelled) {
    capture->preparationTime = std::chrono::seconds(10);
    CancellationSource source;
    auto stage = store->speech().runAudioPreparationStage(stageRun(), source.token());
    settle();
    source.cancel();
    clock->advance(std::chrono::seconds(10));
    EXPECT_THROW(platform::async::test::waitFor(stage), CancellationError);
    EXPECT_EQ(count("release:" + owner()), 1u);
    EXPECT_EQ(count("scheduler:" + id() + ":recording-stopped"), 0u);
    EXPECT_EQ(phase->value(), SpeechPipelinePhaseMarker::started);
}

QCoro::Task<void> prewarmLoad(std::shared_ptr<platform::foundation::Clock> clock, CallLog log) {
    co_await platform::async::sleepFor(std::chrono::seconds(5), {}, clock);
    log->push_back("prewarmLoaded");
}

TEST_F(PreparationStage, HandedPrewarmLoadIsAwaitedInsteadOfASecondAcquisition) {
    auto run = stageRun();
    run.prewarmLoading = platform::async::SharedTask<void>(prewarmLoad(clock, calls));
    auto stage = store->speech().runAudioPreparationStage(std::move(run), {});
    settle();
    clock->advance(std::chrono::seconds(5));
    platform::async::test::waitFor(stage);
    EXPECT_EQ(*calls, (std::vector<std::string>{"prepare:" + id(), "prewarmLoaded",
                                                "scheduler:" + id() + ":recording-stopped", "publish:" + id()}));
}

TEST_F(PreparationStage, SchedulerFailureIsHandedOnAfterReleasing) {
    speech->schedulerError = std::make_exception_ptr(
        SessionTranscriptionControllerError(SessionTranscriptionControllerError::Kind::inferenceStalled, "stalled"));
    putProgress(Stage::preparingAudio);
    std::exception_ptr error;
    try {
        run(store->speech().runAudioPreparationStage(stageRun(), {}));
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(sortSpeechPipelineError(error), SpeechPipelineFailurePath::inferenceStalled);
    EXPECT_EQ(count("release:" + owner()), 1u);
    EXPECT_EQ(count("publish:" + id()), 0u);
    EXPECT_EQ(store->speech().state().transcriptionProgressStatesBySessionID.at(sessionID).stage, Stage::preparingAudio);
}

TEST_F(PreparationStage, SessionNeedingARelaunchStillMovesToTranscribing) {
    putProgress(Stage::preparingAudio);
    store->speech().state().speechWorkerRelaunchRequiredSessionIDs.insert(sessionID);
    auto outcome = run(store->speech().runAudioPreparationStage(stageRun(false), {}));
    EXPECT_TRUE(outcome.speechWorkerRelaunchRequired);
    EXPECT_EQ(store->speech().state().transcriptionProgressStatesBySessionID.at(sessionID).stage, Stage::transcribing);
    EXPECT_EQ(calls->back(), "publish:" + id());
    EXPECT_EQ(leases->releases, 0);
}

TEST(SpeechPipelineErrors, AreSortedCancelledThenStalledThenRelaunchThenFailure) {
    using Kind = SessionTranscriptionControllerError::Kind;
    const std::pair<std::exception_ptr, SpeechPipelineFailurePath> cases[] = {
        {std::make_exception_ptr(CancellationError()), SpeechPipelineFailurePath::cancelled},
        {std::make_exception_ptr(SessionTranscriptionControllerError(Kind::inferenceStalled, "stalled")),
         SpeechPipelineFailurePath::inferenceStalled},
        {std::make_exception_ptr(SessionTranscriptionControllerError(Kind::blockedRange, "0-30")),
         SpeechPipelineFailurePath::failed},
        {std::make_exception_ptr(SessionPipelineError::diarizationRelaunchRequired("memory", "Restarting.")),
         SpeechPipelineFailurePath::diarizationRelaunch},
        {std::make_exception_ptr(SessionPipelineError(SessionPipelineError::Kind::sessionUnavailable)),
         SpeechPipelineFailurePath::failed},
        {std::make_exception_ptr(std::runtime_error("disk")), SpeechPipelineFailurePath::failed},
        {std::make_exception_ptr(42), SpeechPipelineFailurePath::failed},
    };
    for (const auto& [error, path] : cases) EXPECT_EQ(sortSpeechPipelineError(error), path);
    EXPECT_EQ(SessionPipelineError::diarizationRelaunchRequired("memory", "Restarting.").message(), "Restarting.");
}

}  // namespace
}  // namespace velnor::test
