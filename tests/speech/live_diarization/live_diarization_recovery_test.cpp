// Worker failures, terminal failure, abort fences and resource waits of the
// controller on virtual time over a scripted worker client.

#include <gtest/gtest.h>

#include "platform/audio/audio_file.h"
#include "speech/admission/product_analytics.h"
#include "speech/transcription_service/xpc_transcription_service.h"
#include "tests/speech/live_diarization/live_diarization_support.h"
#include "tests/speech/live_diarization/scripted_client.h"
#include "tests/speech/support/log_capture.h"
#include "tests/speech/support/running.h"
#include "tests/support/test_env.h"

namespace velnor::livetest {
namespace {

namespace fs = std::filesystem;
using speechtest::Running;
using E = SessionDiarizationControllerError;
using ClientError = DiarizationWorkerClientError;
using Case = DiarizationWorkerRecoveryResult::Case;
using Kind = Controller::Event::Kind;
using Trigger = SessionDiarizationMemoryDeferralTrigger;
using platform::async::test::drainEvents;

struct Analytics final : ProductAnalyticsSink {
    std::vector<std::string> lifecycle;
    void track(const std::string&, const Properties& p) override {
        if (p.count("worker_lifecycle_event")) lifecycle.push_back(p.at("worker_lifecycle_event"));
    }
    void submit(const std::string& n, const Properties& p) override { track(n, p); }
};

struct Bench {
    Environment env;
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::shared_ptr<Analytics> analytics = std::make_shared<Analytics>();
    std::vector<Trigger> persisted;
    std::shared_ptr<Controller> controller;
    fs::path folder = fs::path(velnor::test::makeTempDir("live-recovery"));
    UUID sessionID = UUID::random();
    RecordingSegmentMetadata metadata;

    Bench() {
        auto c = env.configuration(client);
        c.silenceCompactionPolicy.reset();
        c.analytics = analytics;
        c.persistMemoryDeferral = [this](UUID, Trigger t) -> QCoro::Task<void> {
            persisted.push_back(t);
            co_return;
        };
        controller = Controller::create(std::move(c));
    }
    ~Bench() {
        Running<void> end(controller->prepareForTermination());
        drainEvents();
    }
    // A finished 12 s recording registered live: the drain begins the worker
    // session and sends what whole chunks hold.
    void startLive() {
        const fs::path path = folder / "m.caf";
        auto writer = platform::audio::CAFFileWriter::create(path.string(), 16000, 1);
        std::vector<int16_t> pcm(12 * 16000, 500);
        writer->write(pcm.data(), uint32_t(pcm.size()));
        writer->close();
        metadata.therapistTrackPath = path.string();
        metadata.therapistFrameCount = int64_t(pcm.size());
        Controller::TrackInput input;
        input.sourceTrack = AudioTrackKind::mic;
        input.audioURL = path;
        Running<void> begun(controller->beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {input}));
        begun.get();
    }
    // The n-th call of that kind fails with error, once.
    void failNth(const std::string& call, int n, std::exception_ptr error) {
        auto counter = std::make_shared<int>(0);
        client->failure = [=](const std::string& c) -> std::exception_ptr {
            if (c != call || ++*counter != n) return nullptr;
            return error;
        };
    }
    int eventsOf(Kind kind) const {
        return int(std::count_if(env.events.begin(), env.events.end(), [&](const auto& e) { return e.kind == kind; }));
    }
    Running<SessionDiarizationFinalResult> finalize() {
        return Running<SessionDiarizationFinalResult>(controller->finalizeSession(
            sessionID, SessionRecordingMode::inPerson, {metadata}, std::nullopt, std::nullopt, std::nullopt, {}));
    }
};

struct Recovery : Bench, ::testing::Test {};

TEST_F(Recovery, ARestartedWorkerReplaysTheSessionFromZeroOnceAndASecondLossEndsIt) {
    client->recovery = DiarizationWorkerRecoveryResult::of(Case::workerRecovered);
    failNth("append", 2, std::make_exception_ptr(ClientError::workerExited(UUID::random())));
    startLive();
    ASSERT_EQ(client->count("begin"), 2);
    EXPECT_NE(client->begins[1].attemptID, client->begins[0].attemptID);
    EXPECT_EQ(client->appends.back().attemptID, client->begins[1].attemptID);
    EXPECT_EQ(client->appends.back().sampleStart, 80000u);  // the replay sent its first chunk again from zero
    EXPECT_EQ(controller->recoverySummary(sessionID).replayCount, 1);
    EXPECT_EQ(eventsOf(Kind::replayingFromZero), 1);
    EXPECT_EQ(eventsOf(Kind::recoveryStatus), 1);  // only "recovering"; the replay announces itself
    EXPECT_EQ(analytics->lifecycle, std::vector<std::string>{"retry_started"});

    // The same loss again: the replay budget is spent.
    failNth("append", 1, std::make_exception_ptr(ClientError::workerExited(UUID::random())));
    auto result = finalize();
    drainEvents();
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { result.get(); }), E(E::Kind::replayBudgetExhausted));
    EXPECT_EQ(env.events.back(),
              Controller::Event::failed(sessionID, "The diarization worker repeatedly lost its session state."));
    EXPECT_EQ(controller->recoverySummary(sessionID).reason, "supervisorInterrupted");
}

TEST_F(Recovery, EachRecoveryAnswerLeadsToItsOwnNextStep) {
    struct Row {
        const char* name;
        DiarizationWorkerRecoveryResult answer;
        std::exception_ptr error;
        int recoverCalls, begins, resets, aborts;
        bool failed;
        std::optional<Trigger> trigger;
    };
    const auto exited = std::make_exception_ptr(ClientError::workerExited(UUID::random()));
    const std::vector<Row> rows{
        {"reset and replay", DiarizationWorkerRecoveryResult::of(Case::resetAndReplay), exited, 1, 1, 1, 0, false, {}},
        {"unrecoverable", DiarizationWorkerRecoveryResult::of(Case::unrecoverable), exited, 1, 1, 0, 1, true, {}},
        {"memory limit exit", DiarizationWorkerRecoveryResult::memoryDeferral(Trigger::workerMemoryLimit), exited, 1, 1,
         0, 0, false, Trigger::workerMemoryLimit},
        {"retired for memory", DiarizationWorkerRecoveryResult::of(Case::unrecoverable),
         std::make_exception_ptr(ClientError::resourceRetired(LocalSpeechResourceAdmissionReason::memory, std::nullopt)),
         0, 1, 0, 0, false, Trigger::workerMemoryLimit},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bench t;
        t.client->recovery = row.answer;
        t.failNth("append", 2, row.error);
        t.startLive();
        drainEvents();
        EXPECT_EQ(t.client->count("recover"), row.recoverCalls);
        EXPECT_EQ(t.client->count("begin"), row.begins);
        EXPECT_EQ(t.client->count("reset"), row.resets);
        EXPECT_EQ(t.client->count("abort"), row.aborts);
        const auto s = t.controller->runtimeSession(t.sessionID);
        EXPECT_EQ(bool(s->terminalError), row.failed);
        EXPECT_EQ(s->memoryDeferralTrigger, row.trigger);
        if (row.trigger) {
            EXPECT_EQ(t.persisted, std::vector<Trigger>{*row.trigger});
            EXPECT_EQ(t.client->count("retire"), 0);  // the worker is already gone
        }
        if (row.resets) {
            EXPECT_EQ(t.client->resets[0].currentAttemptID, t.client->begins[0].attemptID);
            EXPECT_EQ(t.client->appends.back().attemptID, t.client->resets[0].replacementAttemptID);
            EXPECT_EQ(t.controller->recoverySummary(t.sessionID).replayCount, 1);
        }
        if (row.recoverCalls == 0) { EXPECT_EQ(t.eventsOf(Kind::recoveryStatus), 0); }
    }
}

TEST_F(Recovery, AnExitedWorkerRestartsTheAttemptAfterTenSecondsOfRecovering) {
    client->recovery = DiarizationWorkerRecoveryResult::of(Case::safeguardExit);
    failNth("append", 2, std::make_exception_ptr(ClientError::workerExited(UUID::random())));
    startLive();
    EXPECT_EQ(client->count("begin"), 1);
    EXPECT_EQ(controller->runtimeSession(sessionID)->resourceRestartCount, 1);
    EXPECT_EQ(controller->recoverySummary(sessionID).confirmation, DiarizationRecoveryConfirmation::supervisorReap);
    for (int i = 0; i < 9; ++i) env.advance(1.0);
    EXPECT_EQ(client->count("begin"), 1);
    env.advance(2.0);
    EXPECT_EQ(client->count("begin"), 2);
    // A second resource restart is refused.
    failNth("append", 1, std::make_exception_ptr(ClientError::workerExited(UUID::random())));
    auto result = finalize();
    drainEvents();
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { result.get(); }), E(E::Kind::resourceRecoveryExhausted));
    EXPECT_TRUE(controller->recoverySummary(sessionID).cleanupConfirmed);
}

TEST_F(Recovery, AFenceThatFindsTheWorkerBusyIsLoggedAndReleasesTheOwnerAllTheSame) {
    speechtest::LogCapture log;
    client->retirement = SessionDiarizationWorkerRetirementOutcome::deferredBusy;
    startLive();
    ASSERT_TRUE(controller->holdsWorkerOwnership());
    Running<void> aborted(controller->abortSession(sessionID));
    Running<void> again(controller->abortSession(sessionID));
    drainEvents();
    EXPECT_EQ(client->count("abort"), 1);
    EXPECT_EQ(log.count("Nemotron retirement remained busy after terminal abort session=" + sessionID.uuidString() +
                        "; future admission is closed"),
              1);
    EXPECT_FALSE(controller->holdsWorkerOwnership());
    EXPECT_FALSE(controller->runtimeSession(sessionID));
    EXPECT_FALSE(controller->hasPollTask());
}

TEST_F(Recovery, NoOperationStartsWhileAnAbortFenceIsInFlight) {
    platform::async::Promise<void> gate;
    client->abortGate = gate;
    startLive();
    Running<void> aborted(controller->abortSession(sessionID));
    drainEvents();
    ASSERT_TRUE(controller->holdsWorkerOwnership());  // the fence is pending

    // Another recording with audio waiting gets nothing from the worker yet.
    const UUID other = UUID::random();
    Controller::TrackInput input;
    input.sourceTrack = AudioTrackKind::mic;
    input.audioURL = *metadata.therapistTrackPath;
    Running<void> begun(controller->beginLiveSession(other, 0, SessionRecordingMode::inPerson, {input}));
    drainEvents();
    EXPECT_EQ(client->count("begin"), 1);
    gate.continuation().resume();
    drainEvents();
    ASSERT_EQ(client->count("begin"), 2);
    EXPECT_EQ(client->begins[1].sessionID, other);
    EXPECT_EQ(client->count("retire"), 1);
}

TEST_F(Recovery, AFailedCleanUpAfterFinalizationIsRecoveredAndRetriedOnARestartedWorker) {
    client->recovery = DiarizationWorkerRecoveryResult::of(Case::workerRecovered);
    failNth("retire", 1, std::make_exception_ptr(ClientError::terminationUnconfirmed(std::nullopt)));
    startLive();
    auto result = finalize();
    drainEvents();
    EXPECT_EQ(result.get().inputSampleCount, 192000u);
    EXPECT_EQ(client->count("retire"), 2);
    const auto summary = controller->recoverySummary(sessionID);
    EXPECT_EQ(summary.reason, "retirementUnconfirmed");
    EXPECT_EQ(summary.operation, DiarizationRecoveryOperation::retirement);
    EXPECT_TRUE(summary.cleanupConfirmed);
}

TEST_F(Recovery, AStoppedSessionWaitsForResourcesSixtySecondsThenEndsAndItsWorkerIsRetired) {
    startLive();
    env.thermal = TranscriptionComputeHeadroom::ThermalState::serious;
    auto result = finalize();
    for (int i = 0; i < 59; ++i) env.advance(1.0);
    EXPECT_FALSE(result.done());
    for (int i = 0; i < 3; ++i) env.advance(1.0);
    ASSERT_TRUE(result.done());
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { result.get(); }), E(E::Kind::resourceRecoveryExhausted));
    EXPECT_EQ(client->count("retire"), 1);
    EXPECT_TRUE(controller->recoverySummary(sessionID).cleanupConfirmed);
    EXPECT_FALSE(controller->holdsWorkerOwnership());
}

}  // namespace
}  // namespace velnor::livetest

namespace velnor::livetest {
namespace {

// A capture start in progress until the test lets it finish.
struct HeldCaptureStart final : CaptureStartupPriorityWaiting {
    platform::async::Promise<void> done;
    int waits = 0;
    QCoro::Task<void> waitForCaptureStartupPriority(platform::async::CancellationToken) override {
        ++waits;
        auto finished = done;
        co_await finished;
    }
};

TEST(LiveDiarizationGate, ACaptureStartGoesBeforeTheWorkerIsAskedAnything) {
    Environment env;
    auto client = std::make_shared<ScriptedClient>();
    auto gate = std::make_shared<HeldCaptureStart>();
    auto c = env.configuration(client);
    c.captureStartupPriorityGate = gate;
    auto controller = Controller::create(std::move(c));
    const fs::path folder = fs::path(velnor::test::makeTempDir("live-gate"));
    auto writer = platform::audio::CAFFileWriter::create((folder / "m.caf").string(), 16000, 1);
    std::vector<int16_t> pcm(16000, 10);
    writer->write(pcm.data(), 16000);
    Controller::TrackInput input;
    input.sourceTrack = AudioTrackKind::mic;
    input.audioURL = folder / "m.caf";
    Running<void> begun(controller->beginLiveSession(UUID::random(), 0, SessionRecordingMode::inPerson, {input}));
    drainEvents();
    EXPECT_EQ(gate->waits, 1);
    EXPECT_EQ(client->count("begin"), 0);
    gate->done.continuation().resume();
    drainEvents();
    EXPECT_EQ(gate->waits, 2);  // before the permit and again holding it
    EXPECT_EQ(client->count("begin"), 1);
    Running<void> end(controller->prepareForTermination());
    drainEvents();
}

}  // namespace
}  // namespace velnor::livetest
