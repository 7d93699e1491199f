// Changes of the fake device table reach the store through the real device
// observer: the microphone list and selection follow them, a running
// recording moves off a microphone that left, and a route watch that stalls
// is reported to the store once its lease expires on virtual time.

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/audio/fake_audio.h"
#include "store/recording/microphones.h"
#include "store/recording/output_route.h"
#include "store/recording/recorded_audio_preparation.h"
#include "tests/store/device_events_support.h"

namespace velnor::test {
namespace {

using namespace platform::audio;
using namespace std::chrono_literals;
using State = CoreAudioOutputRouteMonitoringState;
using Stage = capture::CoreAudioOutputRouteMonitoringFailureStage;

// The fake table, whose reads at one address can be held until released,
// as a device that hangs inside the audio system would.
class StallingTable final : public AudioHardware {
public:
    FakeAudioHardware table;

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const override {
        return table.hasProperty(object, address);
    }
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t& size) const override {
        return table.getPropertyDataSize(object, address, size);
    }
    AudioPropertyRead getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::optional<uint32_t> qualifier = {}) const override {
        stallIfHeld(object, address);
        return table.getPropertyData(object, address, qualifier);
    }
    uint64_t addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 Listener listener) override {
        return table.addPropertyListener(object, address, std::move(listener));
    }
    void removePropertyListener(uint64_t token) override { table.removePropertyListener(token); }

    void hold(AudioObjectID object, uint32_t selector) {
        std::lock_guard lk(mu_);
        held_ = {object, selector};
        stalled_ = false;
    }
    bool waitUntilStalled() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 10s, [&] { return stalled_; });
    }
    void release() {
        std::lock_guard lk(mu_);
        held_.reset();
        cv_.notify_all();
    }

private:
    void stallIfHeld(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
        std::unique_lock lk(mu_);
        if (!held_ || *held_ != std::pair{object, address.selector}) return;
        stalled_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, 10s, [&] { return !held_; });
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<std::pair<AudioObjectID, uint32_t>> held_;
    mutable bool stalled_ = false;
};

constexpr AudioObjectID kSpeakers = 20;
constexpr AudioObjectID kBuiltIn = 30;
constexpr AudioObjectID kUSB = 31;
constexpr AudioObjectID kHeadset = 32;

FakeAudioHardware::Device microphone(AudioObjectID id, std::string uid, uint32_t transport) {
    FakeAudioHardware::Device d;
    d.id = id;
    d.uid = std::move(uid);
    d.name = "Microphone " + std::to_string(id);
    d.transportType = transport;
    d.inputChannels = 1;
    d.inputTerminalTypes = {kAudioStreamTerminalTypeMicrophone};
    return d;
}

class DeviceEventsOnTheFakeTable : public DeviceEventsFixture {
protected:
    void SetUp() override {
        FakeAudioHardware::Device speakers;
        speakers.id = kSpeakers;
        speakers.uid = "speakers";
        speakers.name = "Speakers";
        speakers.outputChannels = 2;
        speakers.outputTerminalTypes = {kAudioStreamTerminalTypeSpeaker};
        speakers.selectedDataSources = std::vector<uint32_t>{kAudioDataSourceInternalSpeakers};
        speakers.dataSourceKinds = {{kAudioDataSourceInternalSpeakers, kAudioDataSourceInternalSpeakers}};
        hw->table.addDevice(speakers);
        hw->table.addDevice(microphone(kBuiltIn, "built-in", kAudioDeviceTransportTypeBuiltIn));
        hw->table.setDefaultOutput(kSpeakers);
        hw->table.setDefaultInput(kBuiltIn);
        // The observer keeps the store's virtual time.
        SetUpOver(hw, clock);
    }

    // Lets the observer's queues and the store's follow-ups run until the
    // condition holds (bounded; the listing runs on the thread pool).
    template <class Condition>
    void settle(Condition condition, const char* what) {
        runUntil(
            [&] {
                observer().waitForQueuedWork();
                return condition();
            },
            what);
    }
    void startObserving() {
        store->audioDeviceObserver()->start();
        settle([&] { return !store->availableMicrophones().empty(); }, "the first listing");
    }

    std::shared_ptr<StallingTable> hw = std::make_shared<StallingTable>();
};

TEST_F(DeviceEventsOnTheFakeTable, TheMicrophoneListAndSelectionFollowTheTable) {
    startObserving();
    EXPECT_EQ(listedIDs(), std::vector<uint32_t>{kBuiltIn});
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), kBuiltIn);
    EXPECT_EQ(driver->microphoneDeviceID(), kBuiltIn);
    EXPECT_TRUE(observer().isOutputRouteMonitoringHealthy());
    EXPECT_EQ(store->recordingControl().lastOutputRouteMonitoringState, capture::monitoringHealthy());

    // A USB microphone is plugged in: listed, the selection stays.
    hw->table.addDevice(microphone(kUSB, "usb", kAudioDeviceTransportTypeUSB));
    settle([&] { return listedIDs().size() == 2; }, "the USB microphone");
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), kBuiltIn);
    EXPECT_EQ(store->recordingControl().lastInputMicrophoneKeys, (std::set<std::string>{"uid:built-in", "uid:usb"}));

    // The user picks it; it is unplugged: the choice is forgotten and the
    // default choice takes over, for the driver and the dictation recorder.
    store->recordingControl().userSelectedMicrophoneDevice = AudioInputDeviceReference{kUSB, "usb", "Microphone 31"};
    hw->table.removeDevice(kUSB);
    settle([&] { return listedIDs().size() == 1; }, "the USB microphone to go");
    EXPECT_FALSE(store->recordingControl().userSelectedMicrophoneDevice);
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), kBuiltIn);
    EXPECT_EQ(driver->microphoneDeviceID(), kBuiltIn);
    EXPECT_EQ(components->dictation->microphoneDeviceID, kBuiltIn);

    // A Bluetooth headset connects: it takes over the selection.
    hw->table.addDevice(microphone(kHeadset, "headset", kAudioDeviceTransportTypeBluetooth));
    settle([&] { return store->selectedMicrophoneDeviceID() == kHeadset; }, "the headset to be chosen");
    EXPECT_EQ(driver->microphoneDeviceID(), kHeadset);
    EXPECT_EQ(components->dictation->microphoneDeviceID, kHeadset);
    EXPECT_EQ(store->recordingControl().lastBluetoothMicrophoneKeys, std::set<std::string>{"uid:headset"});

    // Once the observer stops, the table's changes no longer reach the store.
    store->audioDeviceObserver()->stop();
    observer().waitForQueuedWork();
    hw->table.addDevice(microphone(kUSB, "usb", kAudioDeviceTransportTypeUSB));
    platform::async::test::drainEvents();
    EXPECT_EQ(listedIDs().size(), 2u);
}

TEST_F(DeviceEventsOnTheFakeTable, ARecordingMovesOffAMicrophoneThatLeavesTheTable) {
    hw->table.addDevice(microphone(kUSB, "usb", kAudioDeviceTransportTypeUSB));
    startObserving();
    store->state().dependencies.areas.capture = std::make_shared<RecordedAudioPreparation>(*store);
    std::vector<std::optional<uint32_t>> started;
    driver->onStarted = [this, &started, base = driver->onStarted](const capture::RecordingFileSet& files) {
        if (base) base(files);
        started.push_back(driver->microphoneDeviceID());
    };
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::remote));
    ASSERT_TRUE(driver->isRecording());
    runUntil([&] { return !store->activeSessionCaptureTransition(); }, "the start");
    // The look at the microphones after the start finds nothing to change.
    output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
    ASSERT_EQ(started, (std::vector<std::optional<uint32_t>>{kBuiltIn}));
    const auto& route = store->captureRecovery().activeRecordingMicrophoneRoute;
    ASSERT_TRUE(route && route->currentDevice);
    EXPECT_EQ(route->currentDevice->id, kBuiltIn);

    // The built-in microphone leaves; the default input moves to the USB one.
    hw->table.setDefaultInput(kUSB);
    hw->table.removeDevice(kBuiltIn);
    settle([&] { return store->captureRecovery().automaticMicrophoneRouteSwitchEvaluationToken.has_value(); },
           "the automatic switch to be scheduled");
    // Its debounce runs on virtual time.
    clock->advance(750ms);
    settle([&] { return started.size() == 2 && !store->activeSessionCaptureTransition(); }, "the route switch");
    EXPECT_EQ(started.back(), kUSB);
    EXPECT_TRUE(driver->isRecording());
    ASSERT_TRUE(route && route->currentDevice);
    EXPECT_EQ(route->currentDevice->id, kUSB);
    EXPECT_EQ(route->sessionID, id);
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), kUSB);
    output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
}

TEST_F(DeviceEventsOnTheFakeTable, AStalledRouteWatchReachesTheStoreWhenItsLeaseExpires) {
    startObserving();
    ASSERT_EQ(store->recordingControl().lastOutputRouteMonitoringState, capture::monitoringHealthy());

    // The next rebuild hangs reading the speakers' streams.
    hw->hold(kSpeakers, kAudioDevicePropertyStreams);
    hw->table.addDevice(microphone(kUSB, "usb", kAudioDeviceTransportTypeUSB));
    ASSERT_TRUE(hw->waitUntilStalled());

    clock->advance(1499ms);
    platform::async::test::drainEvents();
    EXPECT_EQ(store->recordingControl().lastOutputRouteMonitoringState, capture::monitoringHealthy());
    EXPECT_TRUE(store->audioDeviceObserver()->isOutputRouteMonitoringHealthy());

    clock->advance(1ms);
    const State expired = capture::monitoringUnavailable(Stage::outputRouteListeners);
    runUntil([&] { return store->recordingControl().lastOutputRouteMonitoringState == expired; },
             "the expired lease to reach the store");
    // Meanwhile the store trusts no output route for echo cancellation.
    EXPECT_FALSE(store->audioDeviceObserver()->isOutputRouteMonitoringHealthy());
    EXPECT_TRUE(store->audioDeviceObserver()->isObserving());

    // The hung rebuild finishes: its own verdict follows, and the change it
    // saw reaches the microphone list.
    hw->release();
    settle([&] { return listedIDs().size() == 2; }, "the rebuild to finish");
    EXPECT_EQ(store->recordingControl().lastOutputRouteMonitoringState, capture::monitoringHealthy());
    EXPECT_TRUE(store->audioDeviceObserver()->isOutputRouteMonitoringHealthy());
}

}  // namespace
}  // namespace velnor::test
