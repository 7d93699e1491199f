#pragma once

// The two audio sources of the main window's toolbar, drawn from the
// presentation of the foreground audio meters: a compact button per source
// (a four-bar meter, or a red blocked symbol when permission is missing or
// the audio is unavailable, and the source's name), a popover per source
// with its status and the actions that fix it, and a reader that tells
// whether the window is really in front of the user. Main thread only; the
// buttons and popovers redraw on every published presentation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/devices/foreground_audio_types.h"
#include "model/presentation/session_detail.h"

class QWidget;

namespace velnor {
class SessionStore;
}
namespace velnor::capture {
class ForegroundAudioMeters;
}

namespace velnor::ui {

// What the microphone popover lists and offers.
struct ForegroundMicrophonePopoverData {
    capture::MicrophonePermissionState permission = capture::MicrophonePermissionState::authorized;
    std::vector<AudioInputDevicePresentation> microphones;
    std::optional<uint32_t> selectedID;
    std::optional<uint32_t> pendingID;  // a switch to it is under way
    bool selectionEnabled = true;
    std::optional<std::string> selectionExplanation;
};

// The main window's data and actions for the popovers; each is read or
// called when a popover opens or a row or button is pressed.
struct ForegroundAudioToolbarActions {
    std::function<ForegroundMicrophonePopoverData()> microphoneData;
    std::function<capture::ScreenCaptureKitPermissionState()> systemPermission;
    std::function<void(uint32_t deviceID)> selectMicrophone;
    std::function<void()> enableMicrophone;
    std::function<void()> enableSystemAudio;
};

// Fixed at its ideal size: 10 points of padding, the 18 × 16 icon, 6
// points, the name in 13-point medium type, 10 points. The name is drawn
// white in a dark colour scheme, black otherwise; absent `dark` follows the
// palette's window colour.
std::unique_ptr<QWidget> makeForegroundAudioToolbarButton(capture::ForegroundAudioMeters& meters,
                                                          capture::ForegroundAudioSource source,
                                                          std::function<void()> action,
                                                          std::optional<bool> dark = std::nullopt);
// 300 points wide.
std::unique_ptr<QWidget> makeForegroundMicrophonePopover(capture::ForegroundAudioMeters& meters,
                                                         ForegroundMicrophonePopoverData data,
                                                         std::function<void(uint32_t)> select,
                                                         std::function<void()> enable);
std::unique_ptr<QWidget> makeForegroundSystemAudioPopover(capture::ForegroundAudioMeters& meters,
                                                          capture::ScreenCaptureKitPermissionState permission,
                                                          std::function<void()> enable);
// Both buttons in a row; each presents its source's popover below it.
std::unique_ptr<QWidget> makeForegroundAudioToolbar(capture::ForegroundAudioMeters& meters,
                                                    ForegroundAudioToolbarActions actions);
// The popover a toolbar presents now, if any (for tests and the window).
QWidget* presentedForegroundAudioPopover(QWidget& toolbar);

// Reports whether its window is visible to the user (application active,
// window shown, not minimised, not fully covered): the first evaluation
// always, later ones on change.
std::unique_ptr<QWidget> makeForegroundAudioMeterVisibilityReader(std::function<void(bool)> changed);

// The store's side of the toolbar, as the main window wires it: the demand
// for the store's capture state and selected microphone (on this platform
// microphone access is granted and system audio needs no grant), and the
// popovers' data and actions (the store's microphones; a choice while audio
// is captured goes through the store's live switch, otherwise it becomes
// the selected microphone; the permission requests of its permission
// manager).
capture::ForegroundAudioMeterDemand foregroundAudioMeterDemand(SessionStore& store, bool visible);
ForegroundAudioToolbarActions storeForegroundAudioToolbarActions(SessionStore& store);

}  // namespace velnor::ui
