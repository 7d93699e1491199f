// The store's microphones: the list refresh with its keys and selection, the
// recording's microphone route and the choice of a microphone during capture.

#include "platform/async/sleep.h"
#include "platform/async/testing.h"
#include "platform/audio/audio_hardware.h"
#include "store/recording/microphones.h"
#include "store/recording/recording_control_area.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

using namespace platform::audio;
using platform::async::test::runToCompletion;
using Devices = std::vector<AudioInputDevicePresentation>;

AudioInputDevicePresentation mic(uint32_t id, std::string uid, uint32_t transport = kAudioDeviceTransportTypeBuiltIn,
                                 bool headset = false, bool isDefault = false) {
    return {id, uid, "Mic " + std::to_string(id), isDefault, transport != kAudioDeviceTransportTypeBuiltIn, transport,
            headset};
}

// The route switch of capture health, logged; it takes the transition over
// only when asked to.
class RouteSwitch : public CaptureArea {
public:
    std::vector<uint32_t> switched;
    bool takeOver = false;
    QCoro::Task<bool> performUserMicrophoneRouteSwitch(UUID, uint32_t deviceID, std::string, UUID) override {
        switched.push_back(deviceID);
        co_return takeOver;
    }
};

class Microphones : public StoreFixture {
protected:
    void SetUp() override {
        areas.capture = routeSwitch;
        customize = [this](SessionStoreDependencies& d) {
            d.recordingControl.listInputDevices = [this]() -> QCoro::Task<std::optional<Devices>> {
                ++listings;
                if (onListing) onListing();
                if (hangListing) co_await platform::async::sleepFor(std::chrono::seconds(3), {}, clock);
                std::optional<Devices> answer = listed;
                co_return answer;
            };
        };
        StoreFixture::SetUp();
    }
    AvailableMicrophoneRefresh refresh(bool promote = true, bool update = true, bool during = false) {
        return runToCompletion(refreshAvailableMicrophones(*store, promote, update, during));
    }
    uint32_t dictationDevice() { return factory->dictation->microphoneDeviceID.value_or(0); }

    std::shared_ptr<RouteSwitch> routeSwitch = std::make_shared<RouteSwitch>();
    std::optional<Devices> listed = Devices{};
    bool hangListing = false;
    bool cancelDuringListing = false;
    std::function<void()> onListing;
    int listings = 0;
};

TEST_F(Microphones, TheFirstRefreshReportsEveryDeviceAsNewAndPrefersANewBluetoothMicrophone) {
    listed = Devices{mic(1, "builtin", kAudioDeviceTransportTypeBuiltIn, false, true), mic(7, ""),
                     mic(2, "bt", kAudioDeviceTransportTypeBluetooth, true)};
    store->setSelectedMicrophoneDeviceID(1u);
    const auto first = refresh();
    EXPECT_TRUE(first.refreshed);
    EXPECT_EQ(first.newInputDeviceKeys, (std::set<std::string>{"uid:builtin", "device-id:7", "uid:bt"}));
    EXPECT_EQ(first.newBluetoothDeviceKeys, std::set<std::string>{"uid:bt"});
    EXPECT_EQ(store->availableMicrophones(), *listed);
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 2u);
    EXPECT_EQ(driver->deviceID, 2u);
    EXPECT_EQ(dictationDevice(), 2u);

    // Nothing new: the selection stays and is handed on.
    store->setSelectedMicrophoneDeviceID(1u);
    const auto second = refresh();
    EXPECT_TRUE(second.newInputDeviceKeys.empty());
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 1u);
    EXPECT_EQ(driver->deviceID, 1u);

    // The device without a UID now has one: a new key.
    (*listed)[1].uid = "usb";
    EXPECT_EQ(refresh().newInputDeviceKeys, std::set<std::string>{"uid:usb"});
}

TEST_F(Microphones, TheUsersChoiceFollowsItsDeviceAndIsForgottenWhenItGoes) {
    listed = Devices{mic(1, "builtin", kAudioDeviceTransportTypeBuiltIn, false, true), mic(9, "usb", kAudioDeviceTransportTypeUSB)};
    store->recordingControl().userSelectedMicrophoneDevice = AudioInputDeviceReference{4, "usb", "USB"};
    refresh();
    EXPECT_EQ(store->recordingControl().userSelectedMicrophoneDevice, (AudioInputDeviceReference{9, "usb", "Mic 9"}));
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 9u);
    EXPECT_EQ(dictationDevice(), 9u);

    listed = Devices{mic(1, "builtin", kAudioDeviceTransportTypeBuiltIn, false, true)};
    refresh();
    EXPECT_FALSE(store->recordingControl().userSelectedMicrophoneDevice);
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 1u);
    EXPECT_EQ(driver->deviceID, 1u);
}

TEST_F(Microphones, ARefreshGivesUpWithoutChangingAnything) {
    listed = Devices{mic(1, "a")};
    refresh();
    store->setSelectedMicrophoneDeviceID(1u);
    const auto keys = store->recordingControl().lastInputMicrophoneKeys;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"listing failed", [&] { listed.reset(); }},
        {"listing hangs past 2 s", [&] { hangListing = true; }},
        {"a transition is published",
         [&] { store->setActiveSessionCaptureTransition(ActiveSessionCaptureTransition{UUID::random(), {}}); }},
        {"the caller is cancelled during the listing", [&] { cancelDuringListing = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listed = Devices{mic(5, "new")};
        hangListing = false;
        cancelDuringListing = false;
        store->setActiveSessionCaptureTransition(std::nullopt);
        c.arrange();
        platform::async::CancellationSource caller;
        onListing = [&] {
            if (cancelDuringListing) caller.cancel();
        };
        auto task = refreshAvailableMicrophones(*store, true, true, false, caller.token());
        if (hangListing) {
            platform::async::test::drainEvents();
            clock->advance(std::chrono::seconds(2));
        }
        const auto result = runToCompletion(std::move(task));
        if (hangListing) {
            // The abandoned listing ends later and changes nothing.
            clock->advance(std::chrono::seconds(2));
            platform::async::test::drainEvents();
        }
        EXPECT_EQ(result, AvailableMicrophoneRefresh{});
        EXPECT_EQ(store->availableMicrophones(), Devices{mic(1, "a")});
        EXPECT_EQ(store->selectedMicrophoneDeviceID(), 1u);
        EXPECT_EQ(store->recordingControl().lastInputMicrophoneKeys, keys);
        onListing = nullptr;
    }
    store->setActiveSessionCaptureTransition(std::nullopt);
}

TEST_F(Microphones, WhileARecordingOwnsTheRouteOnlyTheListAndSelectionMove) {
    const UUID session = UUID::random();
    listed = Devices{mic(1, "builtin"), mic(3, "headset", kAudioDeviceTransportTypeUSB, true)};
    refresh();
    driver->deviceID = 1;
    store->recordingControl().activeRecordingSessionID = session;
    store->captureRecovery().activeRecordingMicrophoneRoute = ActiveRecordingMicrophoneRoute{
        session, AudioInputDeviceReference{2, "wired", "Wired"}, AudioInputDeviceReference{1, "builtin", "Mic 1"}, true, true};
    listed->push_back(mic(12, "wired", kAudioDeviceTransportTypeUSB, true));
    refresh();
    const auto& route = *store->captureRecovery().activeRecordingMicrophoneRoute;
    EXPECT_FALSE(route.preferredRecoveryRequiresReconnect) << "the preferred device reconnected";
    EXPECT_TRUE(route.isUsingFallback);
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 1u);
    EXPECT_EQ(driver->deviceID, 1u);
}

TEST_F(Microphones, TheActiveRouteFollowsTheDeviceInUse) {
    const UUID session = UUID::random();
    store->setAvailableMicrophones(Devices{mic(1, "builtin"), mic(2, "bt", kAudioDeviceTransportTypeBluetooth, true),
                                           mic(3, "agg", kAudioDeviceTransportTypeAggregate, true), mic(4, "usb", kAudioDeviceTransportTypeUSB)});
    auto& route = store->captureRecovery().activeRecordingMicrophoneRoute;
    const auto ref = [](uint32_t id, std::string uid) {
        return AudioInputDeviceReference{id, uid, "Mic " + std::to_string(id)};
    };
    struct Case {
        const char* name;
        bool microphone;
        std::optional<uint32_t> device;
        std::optional<AudioInputDeviceReference> userChoice;
        std::optional<AudioInputDeviceReference> preferred, current;
    };
    const std::vector<Case> cases = {
        {"no microphone", false, 1u, {}, {}, {}},
        {"no device id", true, std::nullopt, {}, {}, {}},
        {"device vanished", true, 99u, {}, {}, {}},
        {"plain built-in", true, 1u, {}, {}, ref(1, "builtin")},
        {"bluetooth headset", true, 2u, {}, ref(2, "bt"), ref(2, "bt")},
        {"aggregate headset", true, 3u, {}, {}, ref(3, "agg")},
        {"user's choice by UID", true, 4u, AudioInputDeviceReference{40, "usb", "Old"}, ref(4, "usb"), ref(4, "usb")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        route.reset();
        store->recordingControl().userSelectedMicrophoneDevice = c.userChoice;
        refreshActiveMicrophoneRoute(*store, session, c.microphone, c.device, true);
        ASSERT_TRUE(route);
        EXPECT_EQ(*route, (ActiveRecordingMicrophoneRoute{session, c.preferred, c.current, false, false}));
    }
    // A route switch keeps the preferred device; the current one follows.
    store->recordingControl().userSelectedMicrophoneDevice.reset();
    refreshActiveMicrophoneRoute(*store, session, true, 2u, true);
    refreshActiveMicrophoneRoute(*store, session, true, 1u, false);
    EXPECT_EQ(route->preferredDevice, ref(2, "bt"));
    EXPECT_EQ(route->currentDevice, ref(1, "builtin"));

    driver->pipeline = RecordingCapturePipeline::appleManagedPCM;
    refreshActiveMicrophoneRoute(*store, session, true, 1u, true);
    EXPECT_FALSE(route);
}

TEST_F(Microphones, ChoosingAMicrophoneWhileOnlyDictationCapturesSwitchesAtOnce) {
    store->setAvailableMicrophones(Devices{mic(1, "builtin"), mic(4, "usb", kAudioDeviceTransportTypeUSB)});
    EXPECT_FALSE(canSwitchMicrophoneDuringCapture(*store)) << "nothing captures";
    store->dictation().activeSessionDictationID = UUID::random();
    ASSERT_TRUE(canSwitchMicrophoneDuringCapture(*store));
    chooseMicrophoneDuringCapture(*store, 99);
    EXPECT_FALSE(store->recordingControl().userSelectedMicrophoneDevice);
    chooseMicrophoneDuringCapture(*store, 4);
    EXPECT_EQ(store->recordingControl().userSelectedMicrophoneDevice, (AudioInputDeviceReference{4, "usb", "Mic 4"}));
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 4u);
    EXPECT_EQ(driver->deviceID, 4u);
    EXPECT_EQ(dictationDevice(), 4u);
    EXPECT_FALSE(store->activeSessionCaptureTransition());

    // The transcript dictation listening: nothing changes.
    store->setTranscriptDictation(ContextDictationPresentation{UUID::random(), ContextDictationStatus::listening, 0});
    EXPECT_FALSE(canSwitchMicrophoneDuringCapture(*store));
    chooseMicrophoneDuringCapture(*store, 1);
    EXPECT_EQ(store->selectedMicrophoneDeviceID(), 4u);
}

TEST_F(Microphones, ChoosingAMicrophoneDuringARecording) {
    const UUID session = UUID::random();
    store->setAvailableMicrophones(Devices{mic(1, "builtin"), mic(4, "usb", kAudioDeviceTransportTypeUSB), mic(5, "builtin")});
    store->recordingControl().activeRecordingSessionID = session;
    driver->recording = true;
    store->captureRecovery().activeRecordingMicrophoneRoute = ActiveRecordingMicrophoneRoute{
        session, AudioInputDeviceReference{4, "usb", "USB"}, AudioInputDeviceReference{1, "builtin", "Mic 1"}, true, true};
    ASSERT_TRUE(canSwitchMicrophoneDuringCapture(*store));

    // The same device under another id: the preference moves, no transition.
    chooseMicrophoneDuringCapture(*store, 5);
    auto& route = *store->captureRecovery().activeRecordingMicrophoneRoute;
    EXPECT_EQ(route.preferredDevice, (AudioInputDeviceReference{5, "builtin", "Mic 5"}));
    EXPECT_FALSE(route.isUsingFallback);
    EXPECT_FALSE(route.preferredRecoveryRequiresReconnect);
    EXPECT_FALSE(store->activeSessionCaptureTransition());

    // Another device: a route-switch transition, the pending device shown.
    routeSwitch->takeOver = true;
    chooseMicrophoneDuringCapture(*store, 4);
    ASSERT_TRUE(store->activeSessionCaptureTransition());
    EXPECT_EQ(store->activeSessionCaptureTransition()->kind, SessionCaptureTransitionKind::microphoneRouteSwitch);
    EXPECT_EQ(store->pendingMicrophoneDeviceID(), 4u);
    EXPECT_FALSE(canSwitchMicrophoneDuringCapture(*store));
    chooseMicrophoneDuringCapture(*store, 1);
    platform::async::test::drainEvents();
    EXPECT_EQ(routeSwitch->switched, std::vector<uint32_t>{4});
    EXPECT_EQ(store->pendingMicrophoneDeviceID(), 4u);
}

TEST_F(Microphones, ARouteSwitchNobodyCanMakeEndsItsTransition) {
    const UUID session = UUID::random();
    store->setAvailableMicrophones(Devices{mic(1, "builtin"), mic(4, "usb", kAudioDeviceTransportTypeUSB)});
    store->recordingControl().activeRecordingSessionID = session;
    driver->recording = true;
    store->captureRecovery().activeRecordingMicrophoneRoute =
        ActiveRecordingMicrophoneRoute{session, std::nullopt, AudioInputDeviceReference{1, "builtin", "Mic 1"}, false, false};
    chooseMicrophoneDuringCapture(*store, 4);
    platform::async::test::drainEvents();
    EXPECT_EQ(routeSwitch->switched, std::vector<uint32_t>{4});
    EXPECT_FALSE(store->activeSessionCaptureTransition());
    EXPECT_FALSE(store->pendingMicrophoneDeviceID());
    EXPECT_EQ(store->captureRecovery().activeRecordingMicrophoneRoute->currentDevice,
              (AudioInputDeviceReference{1, "builtin", "Mic 1"}));
}

TEST(MicrophoneHelpers, DisplayNamesAndDefaultChoice) {
    EXPECT_EQ(microphoneRouteDisplayName({std::nullopt, std::nullopt}), "System Default Microphone");
    EXPECT_EQ(microphoneRouteDisplayName({7u, std::nullopt}), "Current Microphone");
    EXPECT_EQ(microphoneRouteDisplayName({7u, AudioInputDeviceReference{7, "u", "Desk Mic"}}), "Desk Mic");

    const auto virt = mic(1, "v", kAudioDeviceTransportTypeVirtual, false, true);
    const auto headset = mic(2, "h", kAudioDeviceTransportTypeUSB, true);
    const auto builtIn = mic(3, "b");
    const auto bt = mic(4, "bt", kAudioDeviceTransportTypeBluetoothLE);
    EXPECT_EQ(preferredDefaultMicrophone({}, true), std::nullopt);
    EXPECT_EQ(preferredDefaultMicrophone({virt}, false), virt);
    EXPECT_EQ(preferredDefaultMicrophone({virt, headset, builtIn, bt}, true), bt);
    EXPECT_EQ(preferredDefaultMicrophone({virt, headset, builtIn, bt}, false), builtIn);
    EXPECT_EQ(preferredDefaultMicrophone({virt, headset, bt}, false), headset);
    EXPECT_EQ(availableMicrophone({9, "h", ""}, {builtIn, headset}), headset);
    EXPECT_EQ(availableMicrophone({3, "", ""}, {builtIn}), std::nullopt);
}

}  // namespace
}  // namespace velnor::test
