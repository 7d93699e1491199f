// The follow-up of an audio device change: recorded for later during a
// capture transition, the route checks while a recording runs, the
// microphone list otherwise.

#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

class DeviceChangeTest : public LibraryFixture {
protected:
    void followUp() {
        calls->clear();
        run(store->library().followUpAudioDeviceChange());
    }
    void record(const UUID& sessionID, const UUID& generation) {
        store->recordingControl().activeRecordingSessionID = sessionID;
        fakeDriver().recording = true;
        fakeDriver().generation = generation;
    }
    FakeRecordingDriver& fakeDriver() { return static_cast<FakeRecordingDriver&>(store->recordingCoordinator()); }
    FakeDeviceObserver& observer() { return *factory->observer; }
};

TEST_F(DeviceChangeTest, DuringACaptureTransitionTheSessionWaitsForItsRouteEvaluation) {
    const UUID session = UUID::random();
    record(session, UUID::random());
    ActiveSessionCaptureTransition transition;
    transition.sessionID = session;
    store->setActiveSessionCaptureTransition(transition);
    followUp();
    EXPECT_TRUE(store->captureRecovery().pendingEchoCancellationOutputRouteEvaluationSessionIDs.count(session));
    EXPECT_TRUE(calls->empty()) << "nothing else happens";
}

TEST_F(DeviceChangeTest, WithoutARunningRecordingTheMicrophoneListIsRefreshed) {
    followUp();
    EXPECT_EQ(*calls, (std::vector<std::string>{"refreshMicrophones"}));
    store->recordingControl().activeRecordingSessionID = UUID::random();
    followUp();
    EXPECT_EQ(*calls, (std::vector<std::string>{"refreshMicrophones"})) << "the driver is not recording";
}

TEST_F(DeviceChangeTest, WhileRecordingTheRoutesAreReviewedWithTheReasonOfTheCurrentCapture) {
    const UUID session = UUID::random();
    const UUID generation = UUID::random();
    record(session, generation);
    auto& recovery = store->captureRecovery();
    struct Case {
        const char* name;
        std::optional<UUID> formatRecovery;
        std::optional<UUID> interruption;
        bool healthy;
        RecordingEchoCancellationMode mode;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing pending, monitoring healthy", {}, {}, true, RecordingEchoCancellationMode::disabled,
         {"interruption:" + session.uuidString(), "cancelRouteEvaluation", "routeSwitch:" + session.uuidString() + ":0"}},
        {"monitoring unhealthy", {}, {}, false, RecordingEchoCancellationMode::disabled,
         {"interruption:" + session.uuidString(), "scheduleRoute:" + session.uuidString(),
          "routeSwitch:" + session.uuidString() + ":0"}},
        {"echo cancellation active", {}, {}, true, RecordingEchoCancellationMode::active,
         {"interruption:" + session.uuidString(), "scheduleRoute:" + session.uuidString(),
          "routeSwitch:" + session.uuidString() + ":0"}},
        {"format recovery of this capture", generation, generation, true, RecordingEchoCancellationMode::disabled,
         {"interruption:" + session.uuidString(), "cancelRouteEvaluation", "routeSwitch:" + session.uuidString() + ":1"}},
        {"interruption of this capture", UUID::random(), generation, true, RecordingEchoCancellationMode::disabled,
         {"interruption:" + session.uuidString(), "cancelRouteEvaluation", "routeSwitch:" + session.uuidString() + ":2"}},
        {"of an earlier capture", UUID::random(), UUID::random(), true, RecordingEchoCancellationMode::disabled,
         {"interruption:" + session.uuidString(), "cancelRouteEvaluation", "routeSwitch:" + session.uuidString() + ":0"}},
    };
    for (const auto& c : cases) {
        recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID.clear();
        recovery.activeMicrophoneInterruptionGenerationBySessionID.clear();
        if (c.formatRecovery) recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID[session] = *c.formatRecovery;
        if (c.interruption) recovery.activeMicrophoneInterruptionGenerationBySessionID[session] = *c.interruption;
        observer().observing = true;
        observer().monitoringHealthy = c.healthy;
        fakeDriver().mode = c.mode;
        recovery.echoCancellationRouteEvaluationScheduler.pendingToken = UUID::random();
        followUp();
        std::vector<std::string> seen = *calls;
        if (!recovery.echoCancellationRouteEvaluationScheduler.pendingToken)
            seen.insert(seen.begin() + 1, "cancelRouteEvaluation");
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST_F(DeviceChangeTest, AnObserverThatIsNotObservingCountsAsUnhealthy) {
    const UUID session = UUID::random();
    record(session, UUID::random());
    observer().observing = false;
    observer().monitoringHealthy = true;
    followUp();
    ASSERT_GE(calls->size(), 2u);
    EXPECT_EQ((*calls)[1], "scheduleRoute:" + session.uuidString());
}

TEST_F(DeviceChangeTest, AReportedChangeStartsTheFollowUpOnTheMainThreadLater) {
    calls->clear();
    observer().onChange();
    EXPECT_TRUE(calls->empty()) << "not run inside the observer's call";
    settle();
    EXPECT_EQ(*calls, (std::vector<std::string>{"refreshMicrophones"}));
}

}  // namespace
}  // namespace velnor::test
