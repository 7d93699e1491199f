// Microphones loaded and unloaded on the test sound server reach the store
// through the real device observer: the store's microphone list follows,
// and a recording whose microphone is unloaded moves to the one left. The
// server's events arrive in real time (bounded waits); the store's own
// timers stay on virtual time.

#include "capture/devices/core_audio_properties.h"
#include "platform/audio/pulse_audio.h"
#include "store/recording/output_route.h"
#include "store/recording/recorded_audio_preparation.h"
#include "tests/store/device_events_support.h"
#include "tests/support/pulse_harness.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;

// A microphone on the USB bus over the test microphone's input, so that the
// store lists it (sources without hardware are virtual and left out of the
// menus).
class LoadedMicrophone {
public:
    explicit LoadedMicrophone(std::string name) : name_(std::move(name)) {
        auto index = pactl({"load-module", "module-remap-source", std::string("master=") + kTestMicrophoneSink + ".monitor",
                            "source_name=" + name_, "channels=1",
                            "source_properties='device.bus=usb device.description=" + name_ + "'"});
        if (!index) return;
        index_ = *index;
        while (!index_.empty() && (index_.back() == '\n' || index_.back() == ' ')) index_.pop_back();
    }
    ~LoadedMicrophone() { unload(); }
    bool loaded() const { return !index_.empty(); }
    const std::string& uid() const { return name_; }
    bool unload() {
        if (index_.empty()) return true;
        const bool done = pactl({"unload-module", index_}).has_value();
        index_.clear();
        return done;
    }

private:
    std::string name_;
    std::string index_;
};

class DeviceEventsOnTheSoundServer : public DeviceEventsFixture {
protected:
    void SetUp() override {
        const std::string why = ensurePulseHarness();
        ASSERT_TRUE(why.empty()) << "no test sound server: " << why;
        // The observer's lease and retry keep real time, like the server.
        SetUpOver(platform::audio::pulseAudioHardware(), nullptr);
        store->audioDeviceObserver()->start();
        runUntil([&] { return store->recordingControl().lastOutputRouteMonitoringState.has_value(); },
                 "the observer's first verdict");
    }
};

TEST_F(DeviceEventsOnTheSoundServer, AMicrophoneLoadedAndUnloadedComesAndGoesInTheStoresList) {
    EXPECT_EQ(store->recordingControl().lastOutputRouteMonitoringState, capture::monitoringHealthy());
    LoadedMicrophone usb("velnor_test_events_usb");
    ASSERT_TRUE(usb.loaded());
    runUntil([&] { return lists(usb.uid()); }, "the loaded microphone in the store's list");
    const auto id = idOf(usb.uid());
    if (listedIDs().size() == 1) {
        EXPECT_EQ(store->selectedMicrophoneDeviceID(), id) << "the only usable microphone is chosen";
        EXPECT_EQ(driver->microphoneDeviceID(), id);
    }
    EXPECT_TRUE(store->recordingControl().lastInputMicrophoneKeys.count("uid:" + usb.uid()));

    ASSERT_TRUE(usb.unload());
    runUntil([&] { return !lists(usb.uid()); }, "the unloaded microphone to leave the store's list");
    EXPECT_FALSE(store->selectedMicrophoneDeviceID() == id);
    EXPECT_FALSE(driver->microphoneDeviceID() == id);
    EXPECT_TRUE(store->audioDeviceObserver()->isOutputRouteMonitoringHealthy());
}

TEST_F(DeviceEventsOnTheSoundServer, ARecordingWhoseMicrophoneIsUnloadedMovesToTheOneLeft) {
    LoadedMicrophone first("velnor_test_events_first");
    LoadedMicrophone second("velnor_test_events_second");
    ASSERT_TRUE(first.loaded() && second.loaded());
    runUntil([&] { return lists(first.uid()) && lists(second.uid()); }, "both microphones in the store's list");
    const uint32_t firstID = *idOf(first.uid());
    const uint32_t secondID = *idOf(second.uid());
    store->setSelectedMicrophoneDeviceID(firstID);
    driver->setMicrophoneDeviceID(firstID);

    store->state().dependencies.areas.capture = std::make_shared<RecordedAudioPreparation>(*store);
    std::vector<std::optional<uint32_t>> started;
    driver->onStarted = [this, &started, base = driver->onStarted](const capture::RecordingFileSet& files) {
        if (base) base(files);
        started.push_back(driver->microphoneDeviceID());
    };
    const UUID id = seedSession();
    platform::async::test::runToCompletion(store->recording().startTranscription(id, SessionRecordingMode::inPerson));
    ASSERT_TRUE(driver->isRecording());
    runUntil([&] { return !store->activeSessionCaptureTransition(); }, "the start");
    output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
    ASSERT_EQ(started, (std::vector<std::optional<uint32_t>>{firstID}));

    ASSERT_TRUE(first.unload());
    // Each evaluation the device change schedules waits out its debounce on
    // virtual time; the listing it makes reads the server.
    std::optional<UUID> advancedFor;
    runUntil(
        [&] {
            if (started.size() >= 2 && !store->activeSessionCaptureTransition()) return true;
            const auto& pending = store->captureRecovery().automaticMicrophoneRouteSwitchEvaluationToken;
            if (pending && pending != advancedFor && !store->activeSessionCaptureTransition()) {
                advancedFor = pending;
                clock->advance(750ms);
            }
            return false;
        },
        "the recording to move to the microphone left");
    EXPECT_EQ(started.back(), secondID);
    EXPECT_TRUE(driver->isRecording());
    const auto& route = store->captureRecovery().activeRecordingMicrophoneRoute;
    ASSERT_TRUE(route && route->currentDevice);
    EXPECT_EQ(route->currentDevice->uid, second.uid());
    output_route::cancelAutomaticMicrophoneRouteSwitch(*store);
}

}  // namespace
}  // namespace velnor::test
