#pragma once

// The values the audio toolbar's meters exchange with the main window and
// the store: what the window asks for (the demand) and what the toolbar
// shows (the presentation). Light on purpose: the store and the views
// include it.

#include <array>
#include <cstdint>
#include <optional>

#include "platform/foundation/uuid.h"

namespace velnor::capture {

enum class MicrophonePermissionState { unknown, notDetermined, denied, restricted, authorized };
enum class ScreenCaptureKitPermissionState { unknown, notGranted, granted };

enum class ForegroundAudioSource { microphone, system };

enum class ForegroundAudioSourceStatus { idle, unknown, permissionRequired, starting, active, unavailable };

struct ForegroundAudioSourcePresentation {
    ForegroundAudioSourceStatus status = ForegroundAudioSourceStatus::idle;
    // Oldest first; multiples of 1/32 within 0...1.
    std::array<double, 4> bars{};
    bool operator==(const ForegroundAudioSourcePresentation&) const = default;
};

struct ForegroundAudioMetersPresentation {
    ForegroundAudioSourcePresentation microphone;
    ForegroundAudioSourcePresentation system;
    bool operator==(const ForegroundAudioMetersPresentation&) const = default;
};

// What the meters follow.
struct ForegroundAudioCapture {
    enum class Kind { recording, preview, transition, dictation };
    Kind kind = Kind::preview;
    // Meaningful for `recording` only: its capture generation and tracks.
    platform::foundation::UUID generation;
    bool microphone = false;
    bool system = false;

    bool operator==(const ForegroundAudioCapture& other) const {
        if (kind != other.kind) return false;
        return kind != Kind::recording ||
               (generation == other.generation && microphone == other.microphone && system == other.system);
    }
    bool isRecordingWithMicrophone() const { return kind == Kind::recording && microphone; }
    bool isRecordingWithSystemAudio() const { return kind == Kind::recording && system; }
};

struct ForegroundAudioMeterDemand {
    bool visible = false;
    MicrophonePermissionState microphonePermission = MicrophonePermissionState::unknown;
    ScreenCaptureKitPermissionState systemPermission = ScreenCaptureKitPermissionState::unknown;
    std::optional<uint32_t> microphoneDeviceID;
    ForegroundAudioCapture capture;
    bool operator==(const ForegroundAudioMeterDemand&) const = default;
};

// The toolbar's names and texts of the sources and statuses.
const char* foregroundAudioSourceName(ForegroundAudioSource source);
const char* foregroundAudioStatusText(ForegroundAudioSourceStatus status);

}  // namespace velnor::capture
