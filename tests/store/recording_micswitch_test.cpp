// The automatic microphone switch of a running recording, on the fake
// recording driver and virtual time: the debounce that lets the newest
// evaluation win, the re-evaluation after a capture transition, the retries
// while the microphone list cannot be read, and when a switch is attempted.

#include <gtest/gtest.h>

#include "capture/driver/capture_metadata.h"
#include "platform/audio/audio_hardware.h"
#include "store/pending_area_states.h"
#include "store/recording/microphone_switch.h"
#include "store/recording/output_route.h"
#include "store/recording/recorded_audio_preparation.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {
namespace {

using namespace platform::audio;
using Reason = capture::AutomaticMicrophoneRouteSwitchReason;
using Devices = std::vector<AudioInputDevicePresentation>;
using std::chrono::milliseconds;

AudioInputDevicePresentation mic(uint32_t id, std::string uid, uint32_t transport = kAudioDeviceTransportTypeBuiltIn) {
    return {id, uid, "Mic " + std::to_string(id), false, transport != kAudioDeviceTransportTypeBuiltIn, transport, false};
}

class MicrophoneSwitch : public RecordingFixture {
protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        customize = [this, base = customize](SessionStoreDependencies& d) {
            base(d);
            d.recordingControl.listInputDevices = [this]() -> QCoro::Task<std::optional<Devices>> {
                ++listings;
                std::optional<Devices> answer = listed;
                co_return answer;
            };
        };
        store = makeStore(container);
        store->setBootRecoveryState(SessionStoreBootRecoveryState::ready);
        store->state().dependencies.areas.capture = std::make_shared<RecordedAudioPreparation>(*store);
        id = seedSession();
        platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::remote));
        ASSERT_TRUE(driver->isRecording());
        platform::async::test::drainEvents();
        // The end of the start transition looked at the microphones again.
        evaluatedAfterStart = waiting();
        output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
        listings = 0;
        // Each capture the route switch starts, by the device it starts on.
        driver->onStarted = [this, base = driver->onStarted](const capture::RecordingFileSet& files) {
            if (base) base(files);
            switched.push_back(driver->microphoneDeviceID().value_or(0));
        };
    }
    // The recording uses the given microphone.
    void usingMicrophone(uint32_t deviceID, std::string uid) {
        ActiveRecordingMicrophoneRoute route;
        route.sessionID = id;
        route.currentDevice = AudioInputDeviceReference{deviceID, uid, "Mic"};
        store->captureRecovery().activeRecordingMicrophoneRoute = route;
    }
    void advance(milliseconds ms) {
        clock->advance(ms);
        settle();
    }
    void evaluate(Reason reason = Reason::deviceChange) {
        microphone_switch::evaluateAutomaticMicrophoneRouteSwitch(*store, id, reason, std::nullopt, std::nullopt);
        settle();
    }
    // A route switch that began runs to its end (its files are written on
    // the thread pool).
    void settle() {
        platform::async::test::drainEvents();
        runUntil([this] { return !store->activeSessionCaptureTransition(); }, "the route switch");
    }
    bool waiting() const { return store->captureRecovery().automaticMicrophoneRouteSwitchEvaluationToken.has_value(); }

    std::vector<uint32_t> switched;
    std::optional<Devices> listed = Devices{mic(1, "builtin")};
    int listings = 0;
    bool evaluatedAfterStart = false;
    UUID id;
};

TEST_F(MicrophoneSwitch, TheEndOfACaptureTransitionLooksAtTheMicrophonesAgain) {
    EXPECT_TRUE(evaluatedAfterStart);
    // A route switch looks again in its own closing step, not through the gate.
    const auto token = store->recording().beginCaptureTransition(SessionCaptureTransitionKind::microphoneRouteSwitch, id);
    ASSERT_TRUE(token);
    store->recording().endCaptureTransition(*token);
    EXPECT_FALSE(waiting());
}

TEST_F(MicrophoneSwitch, TwoChangesWithinTheDebounceActOnceAfterTheSecond) {
    usingMicrophone(1, "builtin");
    evaluate();
    advance(milliseconds(500));
    evaluate();
    advance(milliseconds(749));
    EXPECT_EQ(listings, 0);
    EXPECT_TRUE(waiting());
    advance(milliseconds(1));
    EXPECT_EQ(listings, 1);
    EXPECT_FALSE(waiting());
    EXPECT_TRUE(switched.empty());
}

TEST_F(MicrophoneSwitch, ResumingAfterATransitionOnlyWhileTheSessionStillRecords) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool evaluates;
    } cases[] = {
        {"recording", [] {}, true},
        {"stopping", [this] { store->recordingControl().stoppingSessionID = id; }, false},
        {"shutdown asked",
         [this] { store->recordingControl().captureShutdownRequestedSessionIDs.insert(id); }, false},
        {"another session records",
         [this] { store->recordingControl().activeRecordingSessionID = UUID::random(); }, false},
    };
    for (const auto& c : cases) {
        const auto active = store->recordingControl().activeRecordingSessionID;
        c.arrange();
        microphone_switch::resumeDeferredMicrophoneRecovery(*store, id);
        EXPECT_EQ(waiting(), c.evaluates) << c.name;
        output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
        store->recordingControl().stoppingSessionID.reset();
        store->recordingControl().captureShutdownRequestedSessionIDs.clear();
        store->recordingControl().activeRecordingSessionID = active;
    }
}

TEST_F(MicrophoneSwitch, TwoTransitionsEndingCloseTogetherGiveOneAttempt) {
    usingMicrophone(1, "builtin");
    microphone_switch::resumeDeferredMicrophoneRecovery(*store, id);
    advance(milliseconds(300));
    microphone_switch::resumeDeferredMicrophoneRecovery(*store, id);
    advance(milliseconds(749));
    EXPECT_EQ(listings, 0);
    advance(milliseconds(1));
    EXPECT_EQ(listings, 1);
    advance(milliseconds(5000));
    EXPECT_EQ(listings, 1);
}

TEST_F(MicrophoneSwitch, AnUnreadableListIsRetriedThreeTimesWithBackOff) {
    usingMicrophone(1, "builtin");
    listed.reset();
    evaluate();
    advance(milliseconds(750));
    EXPECT_EQ(listings, 1);
    for (const auto& [wait, total] : {std::pair{1000, 2}, {2000, 3}, {4000, 4}}) {
        advance(milliseconds(wait - 1));
        EXPECT_EQ(listings, total - 1) << wait;
        advance(milliseconds(1));
        EXPECT_EQ(listings, total) << wait;
    }
    EXPECT_EQ(store->captureRecovery().microphoneRouteRetryCountBySessionID[id], 3);
    advance(milliseconds(60000));
    EXPECT_EQ(listings, 4);
    // The next device change starts over, and a readable list resets the count.
    listed = Devices{mic(1, "builtin")};
    evaluate();
    advance(milliseconds(750));
    EXPECT_EQ(listings, 5);
    EXPECT_FALSE(store->captureRecovery().microphoneRouteRetryCountBySessionID.count(id));
}

TEST_F(MicrophoneSwitch, WhenASwitchIsAttempted) {
    const struct {
        const char* name;
        uint32_t currentID;
        const char* currentUID;
        Devices devices;
        bool formatChanged;
        std::vector<uint32_t> switched;
    } cases[] = {
        {"device in use still there", 1, "builtin", {mic(1, "builtin")}, false, {}},
        {"device in use is gone: fallback", 7, "usb", {mic(1, "builtin")}, false, {1}},
        {"format change of the device in use: restarted anyway", 1, "builtin", {mic(1, "builtin")}, true, {1}},
        {"a new Bluetooth headset is promoted", 1, "builtin",
         {mic(1, "builtin"), mic(4, "headset", kAudioDeviceTransportTypeBluetooth)}, false, {4}},
    };
    for (const auto& c : cases) {
        switched.clear();
        store->recordingControl().lastInputMicrophoneKeys = {"uid:builtin"};
        store->recordingControl().lastBluetoothMicrophoneKeys.clear();
        listed = c.devices;
        usingMicrophone(c.currentID, c.currentUID);
        auto& pending = store->captureRecovery().pendingMicrophoneFormatRecoveryGenerationBySessionID;
        pending.clear();
        if (c.formatChanged) pending[id] = *driver->captureGeneration();
        evaluate();
        advance(milliseconds(750));
        EXPECT_EQ(switched, c.switched) << c.name;
        // A switch moved the capture, ended its transition and looks again.
        EXPECT_FALSE(store->activeSessionCaptureTransition()) << c.name;
        EXPECT_FALSE(store->pendingMicrophoneDeviceID()) << c.name;
        EXPECT_EQ(waiting(), !c.switched.empty()) << c.name;
        EXPECT_TRUE(driver->isRecording()) << c.name;
        output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
        // The switch's chip is shown and dismissed before the next case.
        for (int round = 0; round < 2; ++round) advance(std::chrono::seconds(4));
    }
}

TEST_F(MicrophoneSwitch, ItsRefreshLetsANewBluetoothMicrophoneTakeOverASelectionNoRouteOwns) {
    store->captureRecovery().activeRecordingMicrophoneRoute.reset();
    store->recordingControl().lastInputMicrophoneKeys = {"uid:builtin"};
    store->recordingControl().lastBluetoothMicrophoneKeys.clear();
    store->setSelectedMicrophoneDeviceID(1u);
    listed = Devices{mic(1, "builtin"), mic(4, "headset", kAudioDeviceTransportTypeBluetooth)};
    evaluate();
    advance(milliseconds(750));
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 4u);
    EXPECT_TRUE(switched.empty()) << "without a route there is nothing to switch";
}

TEST_F(MicrophoneSwitch, NothingIsScheduledUnderTheSystemManagedBackEndOrForAStaleCaller) {
    usingMicrophone(7, "usb");
    microphone_switch::evaluateAutomaticMicrophoneRouteSwitch(*store, id, Reason::deviceChange, std::nullopt,
                                                              UUID::random());
    EXPECT_FALSE(waiting());
    driver->pipeline = RecordingCapturePipeline::appleManagedPostSession;
    evaluate();
    EXPECT_FALSE(waiting());
    advance(milliseconds(5000));
    EXPECT_EQ(listings, 0);
}

TEST_F(MicrophoneSwitch, ALivenessStallActsAtOnce) {
    usingMicrophone(7, "usb");
    evaluate(Reason::livenessStall);
    EXPECT_EQ(listings, 2);  // the evaluation's and the switch's own
    EXPECT_EQ(switched, std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace velnor::test

namespace velnor::test {
namespace {

// What an evaluation keeps of the microphone trouble noted for the session:
// only what belongs to the running capture.
TEST_F(MicrophoneSwitch, AnEvaluationForgetsTroubleOfAnEarlierCapture) {
    usingMicrophone(1, "builtin");
    const UUID running = *driver->captureGeneration(), earlier = UUID::random();
    auto& recovery = store->captureRecovery();
    auto noted = [&](const UUID& generation) {
        auto interruption = std::make_shared<MicrophoneCaptureInterruption>();
        interruption->captureGeneration = generation;
        return interruption;
    };
    const UUID other = UUID::random();  // another session's notes are not touched
    recovery.activeMicrophoneInterruptionGenerationBySessionID = {{id, earlier}, {other, earlier}};
    recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID = {{id, running}};
    recovery.pendingMicrophoneCaptureInterruptionsBySessionID = {{id, noted(earlier)}, {other, noted(earlier)}};
    evaluate();
    EXPECT_FALSE(recovery.activeMicrophoneInterruptionGenerationBySessionID.count(id));
    EXPECT_TRUE(recovery.activeMicrophoneInterruptionGenerationBySessionID.count(other));
    EXPECT_EQ(recovery.pendingMicrophoneFormatRecoveryGenerationBySessionID.at(id), running);
    EXPECT_FALSE(recovery.pendingMicrophoneCaptureInterruptionsBySessionID.count(id));
    EXPECT_TRUE(recovery.pendingMicrophoneCaptureInterruptionsBySessionID.count(other));

    recovery.activeMicrophoneInterruptionGenerationBySessionID = {{id, running}};
    recovery.pendingMicrophoneCaptureInterruptionsBySessionID = {{id, noted(running)}};
    store->dependencies().areas.capture->handleMicrophoneCaptureInterruption(id);
    EXPECT_TRUE(recovery.activeMicrophoneInterruptionGenerationBySessionID.count(id));
    EXPECT_TRUE(recovery.pendingMicrophoneCaptureInterruptionsBySessionID.count(id));
    output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
}

}  // namespace
}  // namespace velnor::test
