// The microphone list and selection, the recording's microphone route and
// the choice of a microphone while audio is captured.

#include "store/recording/microphones.h"

#include <algorithm>

#include <QPointer>

#include "capture/devices/microphone_route_policy.h"
#include "platform/audio/audio_hardware.h"
#include "store/library/bounded_wait.h"
#include "store/pending_area_states.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_control_area_p.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace pa = platform::audio;
using Listing = std::optional<std::vector<AudioInputDevicePresentation>>;

namespace {

constexpr auto kListingTimeout = std::chrono::nanoseconds(2'000'000'000);

bool isBluetooth(uint32_t transport) {
    return transport == pa::kAudioDeviceTransportTypeBluetooth || transport == pa::kAudioDeviceTransportTypeBluetoothLE;
}
bool isVirtual(uint32_t transport) {
    return transport == pa::kAudioDeviceTransportTypeVirtual || transport == pa::kAudioDeviceTransportTypeAggregate;
}
std::string keyOf(const AudioInputDevicePresentation& d) { return capture::microphoneKey(d.id, d.uid); }
AudioInputDeviceReference referenceOf(const AudioInputDevicePresentation& d) { return {d.id, d.uid, d.name}; }
bool sameDevice(const AudioInputDeviceReference& a, const AudioInputDeviceReference& b) {
    return capture::isSameDevice(a.id, a.uid, b.id, b.uid);
}

void pointRecordersAt(SessionStore& store, std::optional<uint32_t> deviceID) {
    store.recordingCoordinator().setMicrophoneDeviceID(deviceID);
    store.dictationRecorder().setMicrophoneDeviceID(deviceID);
}

bool isCaptureIdle(SessionStore& store) {
    return !store.recording().isRecordingInProgress() && !store.recordingCoordinator().isRecording() &&
           store.transcriptDictation().status == ContextDictationStatus::idle &&
           !store.dictation().activeSessionDictationID;
}

}  // namespace

std::optional<AudioInputDevicePresentation> availableMicrophone(const AudioInputDeviceReference& reference,
                                                                const std::vector<AudioInputDevicePresentation>& list) {
    for (const auto& d : list) {
        if (!reference.uid.empty() ? (!d.uid.empty() && d.uid == reference.uid) : (d.uid.empty() && d.id == reference.id))
            return d;
    }
    return std::nullopt;
}

std::optional<AudioInputDevicePresentation> preferredDefaultMicrophone(
    const std::vector<AudioInputDevicePresentation>& list, bool preferBluetooth) {
    if (list.empty()) return std::nullopt;
    std::vector<AudioInputDevicePresentation> usable;
    for (const auto& d : list)
        if (!isVirtual(d.transportType)) usable.push_back(d);
    if (usable.empty()) return list.front();
    auto first = [&](auto pred) -> std::optional<AudioInputDevicePresentation> {
        auto it = std::find_if(usable.begin(), usable.end(), pred);
        if (it == usable.end()) return std::nullopt;
        return *it;
    };
    if (preferBluetooth)
        if (auto d = first([](const auto& d) { return isBluetooth(d.transportType); })) return d;
    if (auto d = first([](const auto& d) { return d.isDefault; })) return d;
    if (auto d = first([](const auto& d) {
            return d.transportType == pa::kAudioDeviceTransportTypeBuiltIn && !d.isHeadsetMicrophone;
        }))
        return d;
    if (auto d = first([](const auto& d) { return d.isHeadsetMicrophone; })) return d;
    return usable.front();
}

std::string microphoneRouteDisplayName(const CaptureRouteMicrophoneSelection& selection) {
    if (selection.reference) return selection.reference->name;
    if (!selection.deviceID) return "System Default Microphone";
    return "Current Microphone";
}

void refreshActiveMicrophoneRoute(SessionStore& store, const UUID& sessionID, bool includesMicrophone,
                                  std::optional<uint32_t> deviceID, bool choosePreferredAfresh) {
    auto& held = store.captureRecovery().activeRecordingMicrophoneRoute;
    // The system-managed back end picks its input itself.
    if (store.recordingCoordinator().usesSystemManagedCapture()) {
        held.reset();
        return;
    }
    ActiveRecordingMicrophoneRoute route{sessionID, std::nullopt, std::nullopt, false, false};
    if (includesMicrophone && deviceID) {
        const auto& list = store.availableMicrophones();
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == *deviceID; });
        if (found != list.end()) {
            const auto reference = referenceOf(*found);
            if (held && held->preferredDevice && !choosePreferredAfresh) {
                route.preferredDevice = held->preferredDevice;
            } else {
                const auto& chosen = store.recordingControl().userSelectedMicrophoneDevice;
                if (chosen && sameDevice(*chosen, reference))
                    route.preferredDevice = reference;
                else if (found->isHeadsetMicrophone && !isVirtual(found->transportType))
                    route.preferredDevice = reference;
            }
            route.currentDevice = reference;
        }
    }
    held = route;
}

QCoro::Task<AvailableMicrophoneRefresh> refreshAvailableMicrophones(SessionStore& store, bool promoteBluetooth,
                                                                    bool updateKnownDevices, bool duringTransition,
                                                                    platform::async::CancellationToken cancel) {
    const AvailableMicrophoneRefresh gaveUp;
    auto transitionSession = [&store]() -> std::optional<UUID> {
        if (const auto& t = store.activeSessionCaptureTransition()) return t->sessionID;
        return std::nullopt;
    };
    const auto remembered = transitionSession();
    if (!duringTransition && remembered) co_return gaveUp;

    const auto list = store.dependencies().recordingControl.listInputDevices;
    if (!list) co_return gaveUp;
    auto read = [list]() -> QCoro::Task<Listing> {
        try {
            auto devices = co_await list();
            co_return devices;
        } catch (...) {
            co_return Listing{};
        }
    };
    // A listing that hangs counts as failed after 2 s.
    const Listing listed = co_await boundedValue<Listing>(kListingTimeout, Listing{}, store.dependencies().clock, read);

    if (duringTransition ? transitionSession() != remembered : transitionSession().has_value()) co_return gaveUp;
    if (!listed || cancel.isCancelled()) co_return gaveUp;
    const auto& devices = *listed;

    std::set<std::string> keys;
    std::set<std::string> bluetoothKeys;
    for (const auto& d : devices) {
        keys.insert(keyOf(d));
        if (isBluetooth(d.transportType)) bluetoothKeys.insert(keyOf(d));
    }
    auto& control = store.recordingControl();
    AvailableMicrophoneRefresh result;
    result.refreshed = true;
    std::set_difference(keys.begin(), keys.end(), control.lastInputMicrophoneKeys.begin(),
                        control.lastInputMicrophoneKeys.end(),
                        std::inserter(result.newInputDeviceKeys, result.newInputDeviceKeys.end()));
    std::set_difference(bluetoothKeys.begin(), bluetoothKeys.end(), control.lastBluetoothMicrophoneKeys.begin(),
                        control.lastBluetoothMicrophoneKeys.end(),
                        std::inserter(result.newBluetoothDeviceKeys, result.newBluetoothDeviceKeys.end()));
    if (updateKnownDevices) {
        control.lastInputMicrophoneKeys = keys;
        control.lastBluetoothMicrophoneKeys = bluetoothKeys;
    }
    store.setAvailableMicrophones(devices);

    // A recording owns the route: the driver and the dictation recorder stay as they are.
    auto& route = store.captureRecovery().activeRecordingMicrophoneRoute;
    if (control.activeRecordingSessionID && route && route->sessionID == *control.activeRecordingSessionID) {
        if (route->preferredRecoveryRequiresReconnect && route->preferredDevice &&
            result.newInputDeviceKeys.count(capture::microphoneKey(route->preferredDevice->id, route->preferredDevice->uid)))
            route->preferredRecoveryRequiresReconnect = false;
        if (route->currentDevice)
            if (auto current = availableMicrophone(*route->currentDevice, devices))
                store.setSelectedMicrophoneDeviceID(current->id);
        co_return result;
    }

    if (auto& chosen = control.userSelectedMicrophoneDevice) {
        if (auto found = availableMicrophone(*chosen, devices)) {
            // A device that reconnected may carry a new id.
            chosen = referenceOf(*found);
            store.setSelectedMicrophoneDeviceID(found->id);
            pointRecordersAt(store, found->id);
            co_return result;
        }
        chosen.reset();
    }

    const auto selected = store.selectedMicrophoneDeviceID();
    const bool selectedListed =
        selected && std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *selected; });
    if (!devices.empty() && selectedListed && !(promoteBluetooth && !result.newBluetoothDeviceKeys.empty())) {
        pointRecordersAt(store, *selected);
        co_return result;
    }
    const bool preferBluetooth =
        promoteBluetooth && std::any_of(devices.begin(), devices.end(), [](const auto& d) { return isBluetooth(d.transportType); });
    const auto choice = preferredDefaultMicrophone(devices, preferBluetooth);
    const std::optional<uint32_t> id = choice ? std::optional<uint32_t>(choice->id) : std::nullopt;
    store.setSelectedMicrophoneDeviceID(id);
    pointRecordersAt(store, id);
    co_return result;
}

bool canSwitchMicrophoneDuringCapture(SessionStore& store) {
    if (isCaptureIdle(store)) return false;
    if (store.transcriptDictation().status != ContextDictationStatus::idle) return false;
    const auto& control = store.recordingControl();
    if (control.stoppingSessionID) return false;
    if (store.activeSessionCaptureTransition()) return false;
    if (!store.recording().isRecordingInProgress()) return true;
    const auto& session = control.activeRecordingSessionID;
    const auto& route = store.captureRecovery().activeRecordingMicrophoneRoute;
    return session && store.recordingCoordinator().isRecording() && route && route->sessionID == *session &&
           route->currentDevice && !control.captureShutdownRequestedSessionIDs.count(*session);
}

void chooseMicrophoneDuringCapture(SessionStore& store, uint32_t deviceID) {
    auto& control = store.recordingControl();
    if (control.sessionCaptureTransitionGate.isApplicationTerminationRequested) return;
    if (store.activeSessionCaptureTransition() || !canSwitchMicrophoneDuringCapture(store)) return;
    const auto& list = store.availableMicrophones();
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == deviceID; });
    if (found == list.end()) return;
    const auto chosen = referenceOf(*found);

    if (!store.recording().isRecordingInProgress()) {
        // Only the session dictation recorder captures: switch it at once.
        if (store.transcriptDictation().status != ContextDictationStatus::idle) return;
        control.userSelectedMicrophoneDevice = chosen;
        store.setSelectedMicrophoneDeviceID(deviceID);
        pointRecordersAt(store, deviceID);
        return;
    }
    if (!canSwitchMicrophoneDuringCapture(store)) return;
    const auto sessionID = control.activeRecordingSessionID;
    if (!sessionID) return;
    auto& route = store.captureRecovery().activeRecordingMicrophoneRoute;
    if (!route || !route->currentDevice) return;
    if (sameDevice(chosen, *route->currentDevice)) {
        control.userSelectedMicrophoneDevice = chosen;
        route->preferredDevice = chosen;
        route->isUsingFallback = false;
        route->preferredRecoveryRequiresReconnect = false;
        return;
    }
    const auto token = store.recording().beginCaptureTransition(SessionCaptureTransitionKind::microphoneRouteSwitch,
                                                                *sessionID);
    if (!token) return;
    store.setPendingMicrophoneDeviceID(deviceID);
    auto& recovery = store.captureRecovery();
    if (recovery.automaticMicrophoneRouteSwitchTask) recovery.automaticMicrophoneRouteSwitchTask->cancel();
    recovery.automaticMicrophoneRouteSwitchTask.reset();
    recovery.automaticMicrophoneRouteSwitchEvaluationToken.reset();
    auto& scheduler = recovery.echoCancellationRouteEvaluationScheduler;
    if (scheduler.pendingTask) scheduler.pendingTask->cancel();
    scheduler.pendingTask.reset();
    scheduler.pendingToken.reset();

    auto capture = store.dependencies().areas.capture;
    QPointer<SessionStore> weak(&store);
    const UUID session = *sessionID;
    const UUID transition = *token;
    // The factory is kept alive while the task runs.
    store.recording().state().detached.push_back(StoreTask<>::start(
        [weak, capture, session, chosen, transition](platform::async::CancellationToken) -> QCoro::Task<void> {
            bool tookOver = false;
            if (capture) {
                auto switched = capture->performUserMicrophoneRouteSwitch(session, chosen.id, chosen.uid, transition);
                tookOver = co_await switched;
            }
            if (tookOver || !weak) co_return;
            // No switch could be made: the recording stays on its microphone.
            weak->setPendingMicrophoneDeviceID(std::nullopt);
            weak->recording().endCaptureTransition(transition);
        }));
}

}  // namespace velnor
