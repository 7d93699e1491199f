#pragma once

// The store's side of the device table: the microphone listing it awaits at
// every refresh, and the main-thread hand-over of the device observer.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "model/presentation/session_detail.h"
#include "platform/audio/audio_hardware.h"

namespace velnor::capture {

using InputDeviceListing = std::function<QCoro::Task<std::optional<std::vector<AudioInputDevicePresentation>>>()>;

// Lists the table's microphones on the thread pool (a read may block for as
// long as the table takes; the store bounds the wait). A failed probe
// answers none.
InputDeviceListing inputDeviceListing(std::shared_ptr<const platform::audio::AudioHardware> hardware);

// Runs work later on the thread of the application's event loop, in the
// order it was handed over; nothing runs once the application is gone.
void postToApplicationThread(std::function<void()> work);

}  // namespace velnor::capture
