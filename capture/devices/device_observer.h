#pragma once

// Watches the audio devices and the route of the default output device on
// the device table, and tells the store on its main thread: after every
// rebuild of its listeners (onChange) and whenever its verdict on the
// output-route watch changes (onMonitoringHealthChange). It is the only
// place that registers listeners with the table.
//
// A rebuild runs on the observer's listener queue and may stall inside the
// table, so each one holds a lease that a watchdog queue checks after 1.5 s;
// a failed rebuild is retried after 1 s. Every piece of scheduled work
// carries the generation of the observation it belongs to and does nothing
// once that observation has ended; nothing is cancelled.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_hardware.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/uuid.h"
#include "store/services/capture_devices.h"

namespace velnor::capture {

enum class CoreAudioOutputRouteMonitoringFailureStage { defaultOutputListener, defaultOutputResolution, outputRouteListeners };

// The store's form of a state: the stage travels by its name.
std::string failureStageName(CoreAudioOutputRouteMonitoringFailureStage stage);
::velnor::CoreAudioOutputRouteMonitoringState monitoringUnavailable(CoreAudioOutputRouteMonitoringFailureStage stage);
::velnor::CoreAudioOutputRouteMonitoringState monitoringHealthy();

// States waiting for the main thread, in the order they were produced; a
// state equal to the last one enqueued is not enqueued again.
struct CoreAudioOutputRouteMonitoringDeliveryBuffer {
    struct Delivery {
        uint64_t generation = 0;
        uint64_t revision = 0;
        ::velnor::CoreAudioOutputRouteMonitoringState state;
        bool operator==(const Delivery&) const = default;
    };
    std::optional<::velnor::CoreAudioOutputRouteMonitoringState> lastEnqueuedState;
    uint64_t revision = 0;
    std::vector<Delivery> deliveries;

    // Whether the state was enqueued.
    bool enqueue(uint64_t generation, const ::velnor::CoreAudioOutputRouteMonitoringState& state);
    // Removes and answers the deliveries of the generation, in order.
    std::vector<Delivery> takeDeliveries(uint64_t generation);
};

class CoreAudioDeviceObserver final : public ::velnor::CoreAudioDeviceObserver,
                                      public std::enable_shared_from_this<CoreAudioDeviceObserver> {
public:
    using MainThreadPost = std::function<void(std::function<void()>)>;
    using HealthCallback = std::function<void(const ::velnor::CoreAudioOutputRouteMonitoringState&)>;

    // postToMain runs its work later on the main thread, in order. The
    // clock times the lease check and the retry.
    static std::shared_ptr<CoreAudioDeviceObserver> make(std::shared_ptr<platform::audio::AudioHardware> hardware,
                                                         std::function<void()> onChange, HealthCallback onHealthChange,
                                                         MainThreadPost postToMain,
                                                         std::shared_ptr<platform::foundation::Clock> clock = nullptr);
    ~CoreAudioDeviceObserver() override;

    void start() override;
    void stop() override;
    bool isObserving() const override;
    bool isOutputRouteMonitoringHealthy() const override;

    // Waits until the work already queued on the observer's own queues has
    // run (tests).
    void waitForQueuedWork();

    static constexpr auto kLeaseDuration = std::chrono::milliseconds(1500);
    static constexpr auto kRetryDelay = std::chrono::milliseconds(1000);

private:
    friend struct ObserverSteps;
    struct Impl;
    explicit CoreAudioDeviceObserver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

}  // namespace velnor::capture
