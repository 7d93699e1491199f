#pragma once

// The store's microphones: the list the menus show and the selected input,
// the microphone route of a running recording, and the user's choice of a
// microphone while audio is captured. Main thread only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "model/presentation/session_detail.h"
#include "platform/async/cancellation.h"
#include "store/services/recording_control.h"
#include "store/store_types.h"

namespace velnor {

class SessionStore;

struct AvailableMicrophoneRefresh {
    std::set<std::string> newInputDeviceKeys;
    std::set<std::string> newBluetoothDeviceKeys;
    bool refreshed = false;  // false: gave up and changed nothing
    bool operator==(const AvailableMicrophoneRefresh&) const = default;
};

// The listed device a reference denotes: by UID when it has one, else the
// first entry without a UID with its id.
std::optional<AudioInputDevicePresentation> availableMicrophone(const AudioInputDeviceReference& reference,
                                                                const std::vector<AudioInputDevicePresentation>& list);
std::optional<AudioInputDevicePresentation> preferredDefaultMicrophone(
    const std::vector<AudioInputDevicePresentation>& list, bool preferBluetooth);
// The name a route switch logs: the reference's name, else "System Default
// Microphone" without a device id, else "Current Microphone".
std::string microphoneRouteDisplayName(const CaptureRouteMicrophoneSelection& selection);

// Rebuilds the recording's microphone route from the input it uses.
void refreshActiveMicrophoneRoute(SessionStore& store, const UUID& sessionID, bool includesMicrophone,
                                  std::optional<uint32_t> deviceID, bool choosePreferredAfresh);

// Re-reads the microphones (2 s at most) and brings the published list,
// the selection, the driver and the dictation recorder up to date. A caller
// cancelled during the listing gets a refresh that gave up.
QCoro::Task<AvailableMicrophoneRefresh> refreshAvailableMicrophones(SessionStore& store, bool promoteBluetooth,
                                                                    bool updateKnownDevices, bool duringTransition,
                                                                    platform::async::CancellationToken cancel = {});

bool canSwitchMicrophoneDuringCapture(SessionStore& store);
// The user picked a microphone while audio is captured; refusals are silent.
void chooseMicrophoneDuringCapture(SessionStore& store, uint32_t deviceID);

}  // namespace velnor
