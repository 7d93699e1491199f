// Memory deferral on virtual time with a fake memory-pressure reading: a
// deferral persisted in a real store file, restored by a new controller
// after a relaunch and finalized; a deferral whose wait or attempt expires;
// one pre-empted by a newer recording.

#include <gtest/gtest.h>

#include "model/records.h"
#include "model/schema.h"
#include "platform/audio/audio_file.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"
#include "speech/admission/product_analytics.h"
#include "tests/speech/live_diarization/live_diarization_support.h"
#include "tests/speech/live_diarization/scripted_client.h"
#include "tests/speech/support/running.h"
#include "tests/support/test_env.h"

namespace velnor::livetest {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::persistence;
using speechtest::Running;
using E = SessionDiarizationControllerError;
using Pressure = TranscriptionComputeHeadroom::MemoryPressureState;
using Trigger = SessionDiarizationMemoryDeferralTrigger;
using platform::async::test::drainEvents;

struct RecordedAnalytics final : ProductAnalyticsSink {
    std::vector<std::pair<std::string, Properties>> events;
    void track(const std::string& name, const Properties& p) override { events.emplace_back(name, p); }
    void submit(const std::string& name, const Properties& p) override { events.emplace_back(name, p); }
    // The "worker_lifecycle_event" values in order.
    std::vector<std::string> lifecycle() const {
        std::vector<std::string> out;
        for (const auto& [name, p] : events)
            if (name == kLocalModelWorkerLifecycleEvent) out.push_back(p.at("worker_lifecycle_event"));
        return out;
    }
    std::string outcome() const {
        for (const auto& [name, p] : events)
            if (p.count("worker_memory_deferral_outcome")) return p.at("worker_memory_deferral_outcome");
        return "";
    }
};

// The library store file: the deferral record as the store keeps it.
struct Library {
    std::string path;
    explicit Library(const fs::path& folder) : path((folder / "Velnor.store").string()) {}
    std::shared_ptr<pp::ModelContainer> open() const {
        return std::make_shared<pp::ModelContainer>(makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
                                                    pp::ModelConfiguration::atURL("Velnor", path));
    }
    // Inserts the session's record unless it has one, and saves.
    void persist(const UUID& sessionID, Trigger trigger, platform::foundation::Date now) const {
        pp::ModelContext context(open());
        for (const auto& r : context.fetch<SessionDiarizationDeferralRecord>())
            if (r->sessionID == sessionID) return;
        auto record = std::make_shared<SessionDiarizationDeferralRecord>();
        record->sessionID = sessionID;
        record->triggerRaw = rawValue(trigger);
        record->beganAt = now;
        context.insert(record);
        context.save();
    }
    std::vector<std::shared_ptr<SessionDiarizationDeferralRecord>> records() const {
        pp::ModelContext context(open());
        return context.fetch<SessionDiarizationDeferralRecord>();
    }
};

struct Deferral : ::testing::Test {
    Environment env;
    fs::path folder = fs::path(velnor::test::makeTempDir("live-deferral"));
    Library library{folder};
    std::shared_ptr<RecordedAnalytics> analytics = std::make_shared<RecordedAnalytics>();
    ParakeetModelOffloadStatus offload = ParakeetModelOffloadStatus::workerAbsent;

    std::shared_ptr<Controller> controller(std::shared_ptr<ScriptedClient> client) {
        auto c = env.configuration(std::move(client));
        c.silenceCompactionPolicy.reset();
        c.analytics = analytics;
        c.parakeetModelOffloadStatus = [this]() -> QCoro::Task<ParakeetModelOffloadStatus> { co_return offload; };
        c.persistMemoryDeferral = [this](UUID sessionID, Trigger trigger) -> QCoro::Task<void> {
            library.persist(sessionID, trigger, env.clock->now());
            co_return;
        };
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
    Running<SessionDiarizationFinalResult> finalize(Controller& c, const UUID& sessionID,
                                                    const RecordingSegmentMetadata& m, std::optional<Trigger> trigger,
                                                    std::optional<platform::foundation::Date> began) {
        return Running<SessionDiarizationFinalResult>(c.finalizeSession(sessionID, SessionRecordingMode::inPerson, {m},
                                                                        std::nullopt, trigger, began, {}));
    }
    void seconds(int n) {
        for (int i = 0; i < n; ++i) env.advance(1.0);
    }
};

TEST_F(Deferral, ASessionDeferredUnderPressureIsRestoredAfterARelaunchAndFinalized) {
    const UUID sessionID = UUID::random();
    const auto m = recording("microphone.caf", 12);
    {
        auto client = std::make_shared<ScriptedClient>();
        auto first = controller(client);
        Controller::TrackInput input;
        input.sourceTrack = AudioTrackKind::mic;
        input.audioURL = *m.therapistTrackPath;
        Running<void> begun(first->beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {input}));
        begun.get();
        ASSERT_EQ(client->count("append"), 2);  // two whole chunks of the open segment

        env.pressure = Pressure::urgent;
        seconds(1);
        const auto deferred = first->runtimeSession(sessionID);
        ASSERT_EQ(deferred->memoryDeferralTrigger, Trigger::systemUrgent);
        EXPECT_FALSE(deferred->clientSessionBegun);
        EXPECT_EQ(deferred->acceptedCanonicalSampleCount, 0u);  // it will replay from zero
        EXPECT_EQ(client->count("abort"), 1);
        EXPECT_EQ(client->count("retire"), 1);
        EXPECT_EQ(first->recoverySummary(sessionID).reason, "system_urgent");
        Running<void> quit(first->prepareForTermination());
        drainEvents();
    }
    const auto records = library.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->triggerRaw, "system_urgent");

    // Relaunched: a new controller over the same store finalizes the session
    // from its recorded segment, waits for memory, then replays from zero.
    env.events.clear();
    auto client = std::make_shared<ScriptedClient>();
    auto second = controller(client);
    const auto trigger = sessionDiarizationMemoryDeferralTrigger(records[0]->triggerRaw);
    auto result = finalize(*second, sessionID, m, trigger, records[0]->beganAt);
    ASSERT_FALSE(env.events.empty());
    EXPECT_EQ(env.events.front(), Controller::Event::memoryDeferredWaiting(sessionID, true));
    seconds(5);
    EXPECT_FALSE(result.done());
    EXPECT_EQ(client->count("begin"), 0);

    env.pressure = Pressure::normal;
    seconds(4);
    ASSERT_TRUE(result.done());
    const auto final = result.get();
    EXPECT_EQ(final.inputSampleCount, 192000u);
    EXPECT_EQ(client->count("begin"), 1);
    EXPECT_EQ(client->finalizes.at(0).authoritativeSampleCount, 192000u);
    EXPECT_EQ(client->appends.front().sampleStart, 0u);
    EXPECT_NE(std::find(env.events.begin(), env.events.end(), Controller::Event::memoryDeferredWaiting(sessionID, false)),
              env.events.end());
    const auto summary = second->recoverySummary(sessionID);
    EXPECT_EQ(summary.reason, "system_urgent");
    EXPECT_EQ(summary.resourceReplayCount, 1);
    EXPECT_EQ(analytics->lifecycle(), (std::vector<std::string>{"memory_deferred", "memory_deferred_completed"}));
    EXPECT_EQ(analytics->outcome(), "completed");
}

TEST_F(Deferral, ADeferralWhoseWaitRunsOutFailsWithTheResourceLimit) {
    const UUID sessionID = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client);
    env.pressure = Pressure::urgent;
    auto result = finalize(*c, sessionID, recording("m.caf", 2), Trigger::workerMemoryLimit, env.clock->now());
    seconds(59);
    EXPECT_FALSE(result.done());
    seconds(2);
    ASSERT_TRUE(result.done());
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { result.get(); }), E(E::Kind::resourceRecoveryExhausted));
    EXPECT_EQ(client->count("begin"), 0);
    const std::vector<Controller::Event> tail(env.events.end() - 3, env.events.end());
    EXPECT_EQ(tail, (std::vector<Controller::Event>{
                        Controller::Event::memoryDeferredWaiting(sessionID, false),
                        Controller::Event::recoveryStatus(sessionID, *c->currentGenerationID(sessionID), false),
                        Controller::Event::failed(sessionID,
                                                  "Speaker processing could not recover within the resource limit.")}));
    EXPECT_EQ(analytics->lifecycle(),
              (std::vector<std::string>{"memory_deferred_wait_expired", "memory_deferred_exhausted"}));
    EXPECT_EQ(analytics->outcome(), "wait_expired");
    EXPECT_TRUE(c->recoverySummary(sessionID).cleanupConfirmed);
}

TEST_F(Deferral, ADeferralRestoredPastItsAttemptWindowExpires) {
    const UUID sessionID = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client);
    // The deferral began 200 s before the relaunch: both windows are over.
    auto result = finalize(*c, sessionID, recording("m.caf", 2), Trigger::systemWarning,
                           env.clock->now().addingTimeInterval(-200));
    seconds(1);
    ASSERT_TRUE(result.done());
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { result.get(); }), E(E::Kind::resourceRecoveryExhausted));
    EXPECT_EQ(analytics->outcome(), "attempt_expired");
    EXPECT_EQ(client->count("begin"), 0);
}

TEST_F(Deferral, ANewRecordingPreemptsOtherDeferredFinalizationsButNotItself) {
    const UUID waiting = UUID::random(), starting = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client);
    env.pressure = Pressure::urgent;
    auto first = finalize(*c, waiting, recording("a.caf", 2), Trigger::systemUrgent, env.clock->now());
    auto own = finalize(*c, starting, recording("b.caf", 2), Trigger::systemUrgent, env.clock->now());
    seconds(1);
    Running<bool> preempted(c->preemptMemoryDeferrals(starting));
    drainEvents();
    EXPECT_TRUE(preempted.get());
    ASSERT_TRUE(first.done());
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { first.get(); }), E(E::Kind::resourceRecoveryExhausted));
    EXPECT_EQ(analytics->outcome(), "capture_preempted");
    EXPECT_FALSE(own.done());
    EXPECT_FALSE(c->runtimeSession(starting)->terminalError);
    Running<void> quit(c->abortSession(starting));
    drainEvents();
    EXPECT_TRUE(own.done());
}

TEST_F(Deferral, AReplayWaitsForTheTranscriptionModelToLeaveMemoryAndEndsUnderRenewedPressure) {
    const UUID sessionID = UUID::random();
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client);
    offload = ParakeetModelOffloadStatus::unconfirmed;
    auto result = finalize(*c, sessionID, recording("m.caf", 12), Trigger::systemWarning, env.clock->now());
    seconds(5);
    EXPECT_FALSE(c->runtimeSession(sessionID)->memoryDeferralReady);  // healthy, but the model may still be loaded
    EXPECT_EQ(client->count("begin"), 0);

    offload = ParakeetModelOffloadStatus::modelUnloaded;
    platform::async::Promise<void> gate;
    client->appendGate = gate;
    seconds(1);
    ASSERT_EQ(client->count("begin"), 1);  // the replay began and its first append is in flight
    env.pressure = Pressure::unknown;       // strained headroom during the replay
    gate.continuation().resume();
    drainEvents();
    ASSERT_TRUE(result.done());
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { result.get(); }), E(E::Kind::resourceRecoveryExhausted));
    EXPECT_EQ(analytics->outcome(), "renewed_pressure");
    EXPECT_EQ(client->count("retire"), 1);
    EXPECT_EQ(client->count("finalize"), 0);
}

TEST_F(Deferral, LivePressureDefersOnlyAfterASustainedWarningOrAtOnceWhenUrgent) {
    auto client = std::make_shared<ScriptedClient>();
    auto c = controller(client);
    const auto m = recording("m.caf", 6);
    Controller::TrackInput input;
    input.sourceTrack = AudioTrackKind::mic;
    input.audioURL = *m.therapistTrackPath;
    const UUID sessionID = UUID::random();
    Running<void> begun(c->beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {input}));
    begun.get();
    env.pressure = Pressure::warning;
    seconds(1);
    EXPECT_FALSE(c->runtimeSession(sessionID)->memoryDeferralTrigger);
    env.pressure = Pressure::normal;  // clears the timer
    seconds(1);
    env.pressure = Pressure::warning;
    seconds(1);
    EXPECT_FALSE(c->runtimeSession(sessionID)->memoryDeferralTrigger);
    seconds(1);
    EXPECT_EQ(c->runtimeSession(sessionID)->memoryDeferralTrigger, Trigger::systemWarning);
    EXPECT_EQ(library.records().at(0)->triggerRaw, "system_warning");
}

}  // namespace
}  // namespace velnor::livetest
