#pragma once

// A store whose device observer is the real one over a device table, and
// whose microphone listing reads that table, as the application wires them.

#include "capture/devices/device_observer.h"
#include "capture/devices/input_device_listing.h"
#include "tests/store/recording/recording_fixture.h"

namespace velnor::test {

class ObservingComponents final : public FakeComponentFactory {
public:
    ObservingComponents(CallLog log, std::shared_ptr<platform::audio::AudioHardware> table,
                        std::shared_ptr<platform::foundation::Clock> clock)
        : FakeComponentFactory(std::move(log)), table_(std::move(table)), clock_(std::move(clock)) {}

    std::shared_ptr<capture::CoreAudioDeviceObserver> real;

    std::shared_ptr<CoreAudioDeviceObserver> makeDeviceObserver(
        std::function<void()> onChange,
        std::function<void(const CoreAudioOutputRouteMonitoringState&)> onHealth) override {
        real = capture::CoreAudioDeviceObserver::make(table_, std::move(onChange), std::move(onHealth),
                                                      capture::postToApplicationThread, clock_);
        return real;
    }

private:
    std::shared_ptr<platform::audio::AudioHardware> table_;
    std::shared_ptr<platform::foundation::Clock> clock_;
};

// observerClock: the observer's lease and retry clock; none for real time.
class DeviceEventsFixture : public RecordingFixture {
protected:
    void SetUpOver(std::shared_ptr<platform::audio::AudioHardware> table,
                   std::shared_ptr<platform::foundation::Clock> observerClock) {
        moreDependencies = [this, table, observerClock](SessionStoreDependencies& d) {
            components = std::make_shared<ObservingComponents>(calls, table, observerClock);
            d.components = components;
            d.recordingControl.listInputDevices = capture::inputDeviceListing(table);
        };
        RecordingFixture::SetUp();
    }
    void TearDown() override {
        // The owner stops the observer before letting it go.
        if (components && components->real) {
            components->real->stop();
            components->real->waitForQueuedWork();
        }
        RecordingFixture::TearDown();
    }

    capture::CoreAudioDeviceObserver& observer() { return *components->real; }
    std::vector<uint32_t> listedIDs() const {
        std::vector<uint32_t> ids;
        for (const auto& d : store->availableMicrophones()) ids.push_back(d.id);
        return ids;
    }
    bool lists(const std::string& uid) const {
        for (const auto& d : store->availableMicrophones())
            if (d.uid == uid) return true;
        return false;
    }
    std::optional<uint32_t> idOf(const std::string& uid) const {
        for (const auto& d : store->availableMicrophones())
            if (d.uid == uid) return d.id;
        return std::nullopt;
    }

    std::shared_ptr<ObservingComponents> components;
};

}  // namespace velnor::test
