// Paths of the live diarization controller that earlier suites left open:
// a persisted memory deferral applied to a session that already streamed
// audio, and the budgets and holds of its recoveries.

#include <gtest/gtest.h>

#include "platform/audio/audio_file.h"
#include "tests/speech/live_diarization/live_diarization_support.h"
#include "tests/speech/live_diarization/scripted_client.h"
#include "tests/speech/support/running.h"
#include "tests/support/test_env.h"

namespace velnor::livetest {
namespace {

namespace fs = std::filesystem;
using speechtest::Running;
using Pressure = TranscriptionComputeHeadroom::MemoryPressureState;
using Trigger = SessionDiarizationMemoryDeferralTrigger;
using platform::async::test::drainEvents;

struct Gaps : ::testing::Test {
    Environment env;
    fs::path folder = fs::path(velnor::test::makeTempDir("live-gaps"));
    std::vector<std::pair<UUID, Trigger>> persisted;

    std::shared_ptr<Controller> controller(std::shared_ptr<ScriptedClient> client,
                                           const std::function<void(Controller::Configuration&)>& adjust = {}) {
        auto c = env.configuration(std::move(client));
        c.silenceCompactionPolicy.reset();
        c.persistMemoryDeferral = [this](UUID sessionID, Trigger trigger) -> QCoro::Task<void> {
            persisted.emplace_back(sessionID, trigger);
            co_return;
        };
        if (adjust) adjust(c);
        return Controller::create(std::move(c));
    }
    // A finished 16 kHz recording of that many seconds.
    RecordingSegmentMetadata recording(const std::string& name, double seconds) {
        const fs::path path = folder / name;
        auto writer = platform::audio::CAFFileWriter::create(path.string(), 16000, 1);
        std::vector<int16_t> pcm(size_t(seconds * 16000), 1000);
        writer->write(pcm.data(), uint32_t(pcm.size()));
        writer->close();
        RecordingSegmentMetadata m;
        m.therapistTrackPath = path.string();
        m.therapistFrameCount = int64_t(pcm.size());
        return m;
    }
    // Streams the recording's whole chunks live, as during the recording.
    void streamLive(Controller& c, const UUID& sessionID, const RecordingSegmentMetadata& m) {
        Controller::TrackInput input;
        input.sourceTrack = AudioTrackKind::mic;
        input.audioURL = *m.therapistTrackPath;
        Running<void> begun(c.beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {input}));
        begun.get();
    }
    Running<SessionDiarizationFinalResult> finalize(Controller& c, const UUID& sessionID,
                                                    const RecordingSegmentMetadata& m, std::optional<Trigger> trigger) {
        return Running<SessionDiarizationFinalResult>(c.finalizeSession(
            sessionID, SessionRecordingMode::inPerson, {m}, std::nullopt, trigger,
            trigger ? std::optional<platform::foundation::Date>(env.clock->now()) : std::nullopt, {}));
    }
    void seconds(int n) {
        for (int i = 0; i < n; ++i) env.advance(1.0);
    }
};

// The app applies a deferral it persisted before a relaunch to a session the
// controller already streamed live: the replay starts from frame zero on a
// new attempt, after the open worker attempt is fenced and the old reader
// streams are dropped, instead of failing with an invalid source range.
TEST_F(Gaps, APersistedDeferralAppliedToAStreamedSessionReplaysFromZero) {
    const UUID sessionID = UUID::random();
    const auto m = recording("microphone.caf", 12);
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client);
    streamLive(*c, sessionID, m);
    ASSERT_EQ(client->count("append"), 2);
    const auto before = c->runtimeSession(sessionID);
    ASSERT_TRUE(before && before->clientSessionBegun);
    ASSERT_EQ(before->acceptedCanonicalSampleCount, 160000u);
    const UUID oldAttempt = before->attemptID;

    auto result = finalize(*c, sessionID, m, Trigger::systemUrgent);
    const auto deferred = c->runtimeSession(sessionID);
    ASSERT_TRUE(deferred.has_value());
    EXPECT_NE(deferred->attemptID, oldAttempt) << "a new attempt";
    EXPECT_EQ(deferred->acceptedCanonicalSampleCount, 0u);
    EXPECT_EQ(deferred->memoryDeferralTrigger, Trigger::systemUrgent);
    ASSERT_GE(client->count("abort"), 1) << "the open attempt is fenced";
    EXPECT_EQ(client->aborts.front().attemptID, oldAttempt);

    for (int i = 0; i < 30 && !result.done(); ++i) seconds(1);
    ASSERT_TRUE(result.done());
    const auto final = result.get();  // no "The diarization source range is invalid."
    EXPECT_EQ(final.inputSampleCount, 192000u);
    EXPECT_NE(final.attemptID, oldAttempt);
    const auto replayed = std::find_if(client->appends.begin(), client->appends.end(),
                                       [&](const auto& a) { return a.attemptID != oldAttempt; });
    ASSERT_NE(replayed, client->appends.end());
    EXPECT_EQ(replayed->sampleStart, 0u);
    EXPECT_EQ(client->finalizes.at(0).authoritativeSampleCount, 192000u);
}

// Polled four times a second: a live session defers under a memory warning
// only once the warning has lasted a full second.
TEST_F(Gaps, ALiveWarningMustLastASecondBeforeTheSessionDefers) {
    const UUID sessionID = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client, [](Controller::Configuration& config) { config.pollSeconds = 0.25; });
    streamLive(*c, sessionID, recording("m.caf", 6));
    env.pressure = Pressure::warning;
    double elapsed = 0;
    while (!c->runtimeSession(sessionID)->memoryDeferralTrigger && elapsed < 5) {
        env.advance(0.25);
        elapsed += 0.25;
    }
    ASSERT_EQ(c->runtimeSession(sessionID)->memoryDeferralTrigger, Trigger::systemWarning);
    EXPECT_GE(elapsed, 1.25) << "the first warning poll plus a full second";
    EXPECT_LE(elapsed, 1.5);
}

// A deferred finalization replays only after resources have been healthy for
// two seconds in a row; a relapse starts the hold again.
TEST_F(Gaps, ADeferredReplayWaitsForTwoHealthySecondsInARow) {
    const UUID sessionID = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client, [](Controller::Configuration& config) { config.pollSeconds = 0.25; });
    auto result = finalize(*c, sessionID, recording("m.caf", 6), Trigger::systemUrgent);
    for (int i = 0; i < 6; ++i) env.advance(0.25);  // 1.5 s healthy
    EXPECT_EQ(client->count("begin"), 0);
    env.pressure = Pressure::urgent;
    env.advance(0.25);
    env.pressure = Pressure::normal;
    double healthy = 0;
    while (client->count("begin") == 0 && healthy < 10) {
        env.advance(0.25);
        healthy += 0.25;
    }
    ASSERT_EQ(client->count("begin"), 1);
    EXPECT_GE(healthy, 2.0) << "the hold started again after the relapse";
    EXPECT_LE(healthy, 2.75);
    for (int i = 0; i < 40 && !result.done(); ++i) env.advance(0.25);
    ASSERT_TRUE(result.done());
    EXPECT_EQ(result.get().inputSampleCount, 96000u);
}

// A worker that asks for a reset and replay gets one per session: the second
// such loss ends the session instead of replaying again.
TEST_F(Gaps, AResetAndReplayIsGrantedOncePerSession) {
    const UUID sessionID = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    client->recovery = DiarizationWorkerRecoveryResult::of(DiarizationWorkerRecoveryResult::Case::resetAndReplay);
    const auto failNth = [&](int n) {
        auto counter = std::make_shared<int>(0);
        client->failure = [counter, n](const std::string& call) -> std::exception_ptr {
            if (call != "append" || ++*counter != n) return nullptr;
            return std::make_exception_ptr(DiarizationWorkerClientError::workerExited(UUID::random()));
        };
    };
    auto c = controller(client);
    const auto m = recording("m.caf", 12);
    failNth(2);
    streamLive(*c, sessionID, m);
    drainEvents();
    ASSERT_EQ(client->count("reset"), 1);
    EXPECT_EQ(c->recoverySummary(sessionID).replayCount, 1);

    failNth(1);
    auto result = finalize(*c, sessionID, m, std::nullopt);
    for (int i = 0; i < 10 && !result.done(); ++i) seconds(1);
    ASSERT_TRUE(result.done());
    EXPECT_EQ(*speechtest::thrownErrorOf<SessionDiarizationControllerError>([&] { result.get(); }),
              SessionDiarizationControllerError(SessionDiarizationControllerError::Kind::replayBudgetExhausted));
    EXPECT_EQ(client->count("reset"), 1) << "no second replay";
}

// A finished session waiting for resources ends when its wait's calendar
// deadline passes, even when the machine's monotonic clock did not move (it
// slept): the wall-clock guard.
TEST_F(Gaps, TheResourceWaitEndsAtItsWallClockDeadline) {
    const UUID sessionID = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client);
    const auto m = recording("m.caf", 12);
    streamLive(*c, sessionID, m);
    env.thermal = TranscriptionComputeHeadroom::ThermalState::serious;
    auto result = finalize(*c, sessionID, m, std::nullopt);
    seconds(10);
    ASSERT_FALSE(result.done());
    env.clock->setWallClock(env.clock->now().addingTimeInterval(55));  // 65 s by the calendar, 10 s monotonic
    seconds(1);
    ASSERT_TRUE(result.done()) << "ended by the calendar deadline, 49 s before the monotonic one";
    EXPECT_EQ(*speechtest::thrownErrorOf<SessionDiarizationControllerError>([&] { result.get(); }),
              SessionDiarizationControllerError(SessionDiarizationControllerError::Kind::resourceRecoveryExhausted));
}

// Held back for memory for 30 s with its worker session begun, a finishing
// session retires the worker and starts a new attempt from zero once
// resources return; only one such restart.
TEST_F(Gaps, ALongMemoryWaitRetiresTheWorkerAndRestartsTheAttemptOnce) {
    const UUID sessionID = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    // The controller's own pressure reading is unknown (no deferral); the
    // admission sees urgent memory and holds the work back.
    auto c = controller(client, [](Controller::Configuration& config) { config.memoryPressure = nullptr; });
    const auto m = recording("m.caf", 12);
    streamLive(*c, sessionID, m);
    ASSERT_EQ(client->count("begin"), 1);
    const UUID firstAttempt = client->begins[0].attemptID;
    env.pressure = Pressure::urgent;
    auto result = finalize(*c, sessionID, m, std::nullopt);
    seconds(29);
    EXPECT_EQ(client->count("retire"), 0);
    seconds(2);
    EXPECT_EQ(client->count("retire"), 1) << "retired after 30 s held back for memory";
    const auto restarted = c->runtimeSession(sessionID);
    ASSERT_TRUE(restarted.has_value());
    EXPECT_NE(restarted->attemptID, firstAttempt);
    EXPECT_EQ(restarted->resourceRestartCount, 1);
    EXPECT_FALSE(restarted->clientSessionBegun);

    env.pressure = Pressure::normal;
    for (int i = 0; i < 20 && !result.done(); ++i) seconds(1);
    ASSERT_TRUE(result.done());
    const auto final = result.get();
    EXPECT_EQ(final.inputSampleCount, 192000u);
    ASSERT_EQ(client->count("begin"), 2);
    EXPECT_EQ(client->begins[1].attemptID, restarted->attemptID);
    const auto replay = std::find_if(client->appends.begin(), client->appends.end(),
                                     [&](const auto& a) { return a.attemptID == restarted->attemptID; });
    ASSERT_NE(replay, client->appends.end());
    EXPECT_EQ(replay->sampleStart, 0u);
}

}  // namespace
}  // namespace velnor::livetest
