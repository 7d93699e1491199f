#pragma once

#include "store/services/recording_driver.h"

namespace velnor {

// The permission manager of onboarding; the store forwards system-audio
// capture events to it.
class PermissionManager {
public:
    virtual ~PermissionManager() = default;
    virtual void handleSystemAudioCaptureEvent(const SystemAudioCaptureEvent& event) = 0;
};

}  // namespace velnor
