#pragma once

// The text a notification chip shows, and when two chip kinds are the same.

#include <string>

#include "store/store_types.h"

namespace velnor {

// The chip's sentence; the three microphone kinds add the device name as
// it is, not trimmed or quoted.
std::string notificationChipMessage(const VelnorNotificationChip& chip);

// The same kind, and for the microphone kinds the same device name.
bool sameNotificationChipKind(const VelnorNotificationChip& a, const VelnorNotificationChip& b);

}  // namespace velnor
