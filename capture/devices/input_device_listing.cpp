#include "capture/devices/input_device_listing.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "capture/devices/core_audio_properties.h"
#include "platform/async/pool.h"

namespace velnor::capture {

InputDeviceListing inputDeviceListing(std::shared_ptr<const platform::audio::AudioHardware> hardware) {
    return [hardware]() -> QCoro::Task<std::optional<std::vector<AudioInputDevicePresentation>>> {
        auto probe = [hardware] { return probeInputDevices(*hardware); };
        auto probed = platform::async::runOnPool(std::move(probe));
        const AudioInputDeviceProbeResult result = co_await probed;
        if (result.status != AudioInputDeviceProbeStatus::success) co_return std::nullopt;
        co_return result.devices;
    };
}

void postToApplicationThread(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace velnor::capture
