#pragma once

#include <QCoroTask>

#include "store/services/recording_driver.h"

namespace velnor {

enum class MicrophonePermissionState { unknown, notDetermined, denied, restricted, authorized };

// The permission manager of onboarding, as capture starts use it. On Linux
// nothing asks the user: microphone access is granted unless the device
// itself refuses (the recorder's start then fails), and system audio needs no
// grant; these defaults say so. A double may deny.
class PermissionManager {
public:
    virtual ~PermissionManager() = default;
    virtual void handleSystemAudioCaptureEvent(const SystemAudioCaptureEvent& event) = 0;
    // Throws a RecordingStartError for a refused or unknown microphone state.
    virtual QCoro::Task<void> ensureMicrophonePermission() { co_return; }
    virtual QCoro::Task<bool> microphoneAvailable() { co_return true; }
    // The microphone permission without prompting, as ensureMicrophonePermission
    // would find it.
    virtual QCoro::Task<MicrophonePermissionState> readMicrophoneState() {
        co_return MicrophonePermissionState::authorized;
    }
    virtual bool hasActiveSystemCaptures() const { return false; }
    virtual bool hasUnresolvedScreenPreflightDisagreement() const { return false; }
    virtual bool screenCapturePreflightGranted() const { return true; }
    virtual QCoro::Task<void> requestScreenCapture() { co_return; }
    virtual QCoro::Task<void> waitForPendingPrompts() { co_return; }
    virtual QCoro::Task<void> readScreenCaptureState() { co_return; }
};

}  // namespace velnor
