#include "capture/devices/device_observer.h"

#include <map>
#include <set>
#include <tuple>

#include "capture/devices/core_audio_properties.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"

namespace velnor::capture {

namespace pa = platform::audio;
using Stage = CoreAudioOutputRouteMonitoringFailureStage;
using State = ::velnor::CoreAudioOutputRouteMonitoringState;
using platform::foundation::UUID;

std::string failureStageName(Stage stage) {
    switch (stage) {
    case Stage::defaultOutputListener: return "defaultOutputListener";
    case Stage::defaultOutputResolution: return "defaultOutputResolution";
    case Stage::outputRouteListeners: return "outputRouteListeners";
    }
    return "outputRouteListeners";
}

State monitoringUnavailable(Stage stage) { return State{State::Kind::unavailable, failureStageName(stage)}; }
State monitoringHealthy() { return State{State::Kind::healthy, {}}; }

bool CoreAudioOutputRouteMonitoringDeliveryBuffer::enqueue(uint64_t generation, const State& state) {
    if (lastEnqueuedState && *lastEnqueuedState == state) return false;
    ++revision;
    lastEnqueuedState = state;
    deliveries.push_back({generation, revision, state});
    return true;
}

std::vector<CoreAudioOutputRouteMonitoringDeliveryBuffer::Delivery>
CoreAudioOutputRouteMonitoringDeliveryBuffer::takeDeliveries(uint64_t generation) {
    std::vector<Delivery> taken;
    std::vector<Delivery> kept;
    for (auto& delivery : deliveries) (delivery.generation == generation ? taken : kept).push_back(delivery);
    deliveries = std::move(kept);
    return taken;
}

namespace {

struct ListenerRegistration {
    uint32_t objectID = 0;
    uint32_t selector = 0;
    uint32_t scope = 0;
    uint32_t element = 0;
    bool operator==(const ListenerRegistration&) const = default;
    bool operator<(const ListenerRegistration& o) const {
        return std::tie(objectID, selector, scope, element) < std::tie(o.objectID, o.selector, o.scope, o.element);
    }
    pa::AudioObjectPropertyAddress address() const { return {selector, scope, element}; }
};

constexpr uint32_t kSystemSelectors[] = {pa::kAudioHardwarePropertyDevices, pa::kAudioHardwarePropertyDefaultInputDevice,
                                         pa::kAudioHardwarePropertyDefaultOutputDevice};

}  // namespace

struct CoreAudioDeviceObserver::Impl {
    std::shared_ptr<pa::AudioHardware> hardware;
    std::function<void()> onChange;
    HealthCallback onMonitoringHealthChange;
    MainThreadPost postToMain;
    platform::dispatch::DispatchQueue listenerQueue;
    platform::dispatch::DispatchQueue monitoringWatchdogQueue;
    platform::log::Logger logger{"tarnwick.Velnor", "CoreAudio"};

    mutable std::mutex stateLock;
    uint64_t observationGeneration = 0;
    bool observing = false;
    bool monitoringHealthy = false;
    CoreAudioOutputRouteMonitoringDeliveryBuffer monitoringStateDeliveryBuffer;
    bool monitoringStateDrainScheduled = false;
    std::optional<UUID> monitoringRefreshLeaseToken;
    std::optional<Stage> monitoringRefreshLeaseFailureStage;

    // Listener queue only. The table hands out a token per registration,
    // which its removal needs.
    std::map<uint32_t, uint64_t> registeredSelectors;
    std::map<ListenerRegistration, uint64_t> registeredOutputRouteProperties;
    std::optional<uint64_t> retryScheduledGeneration;

    Impl(std::shared_ptr<pa::AudioHardware> hw, std::function<void()> change, HealthCallback health,
         MainThreadPost post, std::shared_ptr<platform::foundation::Clock> clock)
        : hardware(std::move(hw)),
          onChange(std::move(change)),
          onMonitoringHealthChange(std::move(health)),
          postToMain(std::move(post)),
          listenerQueue("tarnwick.Velnor.core-audio-route-observer", clock),
          monitoringWatchdogQueue("tarnwick.Velnor.core-audio-route-observer-watchdog", clock) {}

    bool isCurrentLocked(uint64_t generation) const { return observing && observationGeneration == generation; }
};

std::shared_ptr<CoreAudioDeviceObserver> CoreAudioDeviceObserver::make(
    std::shared_ptr<pa::AudioHardware> hardware, std::function<void()> onChange, HealthCallback onHealthChange,
    MainThreadPost postToMain, std::shared_ptr<platform::foundation::Clock> clock) {
    return std::shared_ptr<CoreAudioDeviceObserver>(new CoreAudioDeviceObserver(std::make_unique<Impl>(
        std::move(hardware), std::move(onChange), std::move(onHealthChange), std::move(postToMain), std::move(clock))));
}

CoreAudioDeviceObserver::CoreAudioDeviceObserver(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

// Listeners are not removed here: the owner stops the observer first. Work
// still queued finds the observer gone.
CoreAudioDeviceObserver::~CoreAudioDeviceObserver() = default;

// The steps run with the observer held strongly by their caller.
struct ObserverSteps {
    using Impl = CoreAudioDeviceObserver::Impl;

    static pa::AudioHardware::Listener listenerFor(const std::shared_ptr<CoreAudioDeviceObserver>& self) {
        std::weak_ptr<CoreAudioDeviceObserver> weak = self;
        // The table calls on a thread of its own; the work belongs on the
        // listener queue.
        return [weak] {
            auto strong = weak.lock();
            if (!strong) return;
            strong->d_->listenerQueue.async([weak] {
                if (auto observer = weak.lock()) listenerCallback(observer);
            });
        };
    }

    static void listenerCallback(const std::shared_ptr<CoreAudioDeviceObserver>& self) {
        auto& d = *self->d_;
        uint64_t generation;
        {
            std::lock_guard lk(d.stateLock);
            if (!d.observing) return;
            generation = d.observationGeneration;
        }
        refresh(self, generation);
        notifyChange(self, generation);
    }

    static std::optional<UUID> beginLease(const std::shared_ptr<CoreAudioDeviceObserver>& self, uint64_t generation,
                                          Stage stage) {
        auto& d = *self->d_;
        UUID token;
        {
            std::lock_guard lk(d.stateLock);
            if (!d.isCurrentLocked(generation)) return std::nullopt;
            token = UUID::random();
            d.monitoringRefreshLeaseToken = token;
            d.monitoringRefreshLeaseFailureStage = stage;
        }
        std::weak_ptr<CoreAudioDeviceObserver> weak = self;
        d.monitoringWatchdogQueue.asyncAfter(d.monitoringWatchdogQueue.now() + CoreAudioDeviceObserver::kLeaseDuration,
                                             [weak, generation, token] {
                                                 if (auto observer = weak.lock()) leaseCheck(observer, generation, token);
                                             });
        return token;
    }

    static void advanceLease(Impl& d, uint64_t generation, const UUID& token, Stage stage) {
        std::lock_guard lk(d.stateLock);
        if (d.isCurrentLocked(generation) && d.monitoringRefreshLeaseToken == token)
            d.monitoringRefreshLeaseFailureStage = stage;
    }

    static void endLease(Impl& d, uint64_t generation, const UUID& token) {
        std::lock_guard lk(d.stateLock);
        if (d.isCurrentLocked(generation) && d.monitoringRefreshLeaseToken == token) {
            d.monitoringRefreshLeaseToken.reset();
            d.monitoringRefreshLeaseFailureStage.reset();
        }
    }

    // A stalled refresh is not stopped; when it finishes it publishes its
    // own result after this one.
    static void leaseCheck(const std::shared_ptr<CoreAudioDeviceObserver>& self, uint64_t generation, const UUID& token) {
        auto& d = *self->d_;
        Stage stage;
        {
            std::lock_guard lk(d.stateLock);
            if (!d.isCurrentLocked(generation) || d.monitoringRefreshLeaseToken != token) return;
            stage = d.monitoringRefreshLeaseFailureStage.value_or(Stage::outputRouteListeners);
        }
        d.logger.error("CoreAudio output-route monitoring refresh exceeded its lease");
        publish(self, generation, monitoringUnavailable(stage));
    }

    static void addSystemListeners(const std::shared_ptr<CoreAudioDeviceObserver>& self) {
        auto& d = *self->d_;
        for (uint32_t selector : kSystemSelectors) {
            if (d.registeredSelectors.count(selector)) continue;
            const uint64_t token = d.hardware->addPropertyListener(
                pa::kAudioObjectSystemObject,
                {selector, pa::kAudioObjectPropertyScopeGlobal, pa::kAudioObjectPropertyElementMain}, listenerFor(self));
            if (token != 0) {
                d.registeredSelectors[selector] = token;
            } else {
                d.logger.error("CoreAudio device observer could not register selector={} status={}", selector,
                               pa::kAudioHardwareUnspecifiedError);
            }
        }
    }

    static void refresh(const std::shared_ptr<CoreAudioDeviceObserver>& self, uint64_t generation) {
        auto& d = *self->d_;
        {
            std::lock_guard lk(d.stateLock);
            if (!d.isCurrentLocked(generation)) return;
        }
        const auto token = beginLease(self, generation, Stage::defaultOutputListener);
        if (!token) return;
        auto fail = [&](Stage stage) {
            endLease(d, generation, *token);
            publish(self, generation, monitoringUnavailable(stage));
            scheduleRetry(self, generation);
        };

        addSystemListeners(self);
        if (!d.registeredSelectors.count(pa::kAudioHardwarePropertyDefaultOutputDevice))
            return fail(Stage::defaultOutputListener);

        advanceLease(d, generation, *token, Stage::defaultOutputResolution);
        AudioObjectID device = 0;
        try {
            device = defaultOutputDeviceID(*d.hardware);
        } catch (const std::exception& e) {
            d.logger.error("CoreAudio output-route observer could not resolve the default output device error={}",
                           platform::log::pub(std::string(e.what())));
            return fail(Stage::defaultOutputResolution);
        }

        advanceLease(d, generation, *token, Stage::outputRouteListeners);
        std::vector<ListenerRegistration> wanted;
        auto want = [&](AudioObjectID object, uint32_t selector, uint32_t scope) {
            const ListenerRegistration r{object, selector, scope, pa::kAudioObjectPropertyElementMain};
            if (d.hardware->hasProperty(object, r.address())) wanted.push_back(r);
        };
        want(device, pa::kAudioDevicePropertyDeviceHasChanged, pa::kAudioObjectPropertyScopeGlobal);
        want(device, pa::kAudioDevicePropertyDataSource, pa::kAudioObjectPropertyScopeOutput);
        want(device, pa::kAudioDevicePropertyStreams, pa::kAudioObjectPropertyScopeOutput);
        std::vector<uint32_t> streams;
        try {
            streams = readAudioObjectArrayProperty(
                *d.hardware, device, {pa::kAudioDevicePropertyStreams, pa::kAudioObjectPropertyScopeOutput});
        } catch (const std::exception& e) {
            d.logger.error("CoreAudio output-route observer could not resolve output-route listener properties error={}",
                           platform::log::pub(std::string(e.what())));
            return fail(Stage::outputRouteListeners);
        }
        for (uint32_t stream : streams)
            want(stream, pa::kAudioStreamPropertyTerminalType, pa::kAudioObjectPropertyScopeGlobal);

        {
            std::lock_guard lk(d.stateLock);
            if (!d.isCurrentLocked(generation)) {
                if (d.monitoringRefreshLeaseToken == *token) {
                    d.monitoringRefreshLeaseToken.reset();
                    d.monitoringRefreshLeaseFailureStage.reset();
                }
                return;
            }
        }

        for (const auto& r : wanted) {
            if (d.registeredOutputRouteProperties.count(r)) continue;
            const uint64_t listenerToken = d.hardware->addPropertyListener(r.objectID, r.address(), listenerFor(self));
            if (listenerToken != 0) {
                d.registeredOutputRouteProperties[r] = listenerToken;
            } else {
                d.logger.error("CoreAudio output-route observer could not register object={} selector={} status={}",
                               r.objectID, r.selector, pa::kAudioHardwareUnspecifiedError);
            }
        }

        bool complete = d.registeredSelectors.count(pa::kAudioHardwarePropertyDefaultOutputDevice) && !wanted.empty();
        for (const auto& r : wanted) complete = complete && d.registeredOutputRouteProperties.count(r);
        if (!complete) return fail(Stage::outputRouteListeners);

        // The new device's listeners are in place before the old ones go.
        const std::set<ListenerRegistration> keep(wanted.begin(), wanted.end());
        for (auto it = d.registeredOutputRouteProperties.begin(); it != d.registeredOutputRouteProperties.end();) {
            if (keep.count(it->first)) {
                ++it;
                continue;
            }
            d.hardware->removePropertyListener(it->second);
            it = d.registeredOutputRouteProperties.erase(it);
        }
        endLease(d, generation, *token);
        publish(self, generation, monitoringHealthy());
    }

    static void scheduleRetry(const std::shared_ptr<CoreAudioDeviceObserver>& self, uint64_t generation) {
        auto& d = *self->d_;
        {
            std::lock_guard lk(d.stateLock);
            if (!d.isCurrentLocked(generation)) return;
        }
        if (d.retryScheduledGeneration == generation) return;
        d.retryScheduledGeneration = generation;
        std::weak_ptr<CoreAudioDeviceObserver> weak = self;
        d.listenerQueue.asyncAfter(d.listenerQueue.now() + CoreAudioDeviceObserver::kRetryDelay, [weak, generation] {
            auto observer = weak.lock();
            if (!observer) return;
            auto& od = *observer->d_;
            {
                std::lock_guard lk(od.stateLock);
                if (!od.isCurrentLocked(generation)) return;
            }
            od.retryScheduledGeneration.reset();
            refresh(observer, generation);
            notifyChange(observer, generation);
        });
    }

    static void publish(const std::shared_ptr<CoreAudioDeviceObserver>& self, uint64_t generation, const State& state) {
        auto& d = *self->d_;
        bool scheduleDrain = false;
        {
            std::lock_guard lk(d.stateLock);
            if (!d.isCurrentLocked(generation)) return;
            d.monitoringHealthy = state.kind == State::Kind::healthy;
            if (d.monitoringStateDeliveryBuffer.enqueue(generation, state) && !d.monitoringStateDrainScheduled) {
                d.monitoringStateDrainScheduled = true;
                scheduleDrain = true;
            }
        }
        if (!scheduleDrain) return;
        std::weak_ptr<CoreAudioDeviceObserver> weak = self;
        d.postToMain([weak, generation] {
            if (auto observer = weak.lock()) drain(observer, generation);
        });
    }

    static void drain(const std::shared_ptr<CoreAudioDeviceObserver>& self, uint64_t generation) {
        auto& d = *self->d_;
        std::unique_lock lk(d.stateLock);
        while (d.isCurrentLocked(generation)) {
            auto deliveries = d.monitoringStateDeliveryBuffer.takeDeliveries(generation);
            if (deliveries.empty()) {
                d.monitoringStateDrainScheduled = false;
                break;
            }
            lk.unlock();
            for (const auto& delivery : deliveries)
                if (d.onMonitoringHealthChange) d.onMonitoringHealthChange(delivery.state);
            lk.lock();
        }
    }

    static void notifyChange(const std::shared_ptr<CoreAudioDeviceObserver>& self, uint64_t generation) {
        auto& d = *self->d_;
        {
            std::lock_guard lk(d.stateLock);
            if (!d.isCurrentLocked(generation)) return;
        }
        std::weak_ptr<CoreAudioDeviceObserver> weak = self;
        d.postToMain([weak, generation] {
            auto observer = weak.lock();
            if (!observer) return;
            {
                std::lock_guard lk(observer->d_->stateLock);
                if (!observer->d_->isCurrentLocked(generation)) return;
            }
            if (observer->d_->onChange) observer->d_->onChange();
        });
    }

    static void removeAll(Impl& d) {
        d.retryScheduledGeneration.reset();
        for (const auto& [r, token] : d.registeredOutputRouteProperties) d.hardware->removePropertyListener(token);
        d.registeredOutputRouteProperties.clear();
        for (const auto& [selector, token] : d.registeredSelectors) d.hardware->removePropertyListener(token);
        d.registeredSelectors.clear();
    }
};

void CoreAudioDeviceObserver::start() {
    uint64_t generation;
    {
        std::lock_guard lk(d_->stateLock);
        if (d_->observing) return;
        generation = ++d_->observationGeneration;
        d_->observing = true;
        d_->monitoringHealthy = false;
        d_->monitoringStateDeliveryBuffer = {};
        d_->monitoringStateDrainScheduled = false;
    }
    std::weak_ptr<CoreAudioDeviceObserver> weak = shared_from_this();
    d_->listenerQueue.async([weak, generation] {
        auto observer = weak.lock();
        if (!observer) return;
        {
            std::lock_guard lk(observer->d_->stateLock);
            if (!observer->d_->isCurrentLocked(generation)) return;
        }
        ObserverSteps::refresh(observer, generation);
        ObserverSteps::notifyChange(observer, generation);
    });
}

void CoreAudioDeviceObserver::stop() {
    {
        std::lock_guard lk(d_->stateLock);
        if (!d_->observing) return;
        d_->observing = false;
        d_->monitoringHealthy = false;
        d_->monitoringStateDeliveryBuffer = {};
        d_->monitoringStateDrainScheduled = false;
        d_->monitoringRefreshLeaseToken.reset();
        d_->monitoringRefreshLeaseFailureStage.reset();
        ++d_->observationGeneration;
    }
    std::weak_ptr<CoreAudioDeviceObserver> weak = shared_from_this();
    d_->listenerQueue.async([weak] {
        if (auto observer = weak.lock()) ObserverSteps::removeAll(*observer->d_);
    });
}

bool CoreAudioDeviceObserver::isObserving() const {
    std::lock_guard lk(d_->stateLock);
    return d_->observing;
}

bool CoreAudioDeviceObserver::isOutputRouteMonitoringHealthy() const {
    std::lock_guard lk(d_->stateLock);
    return d_->observing && d_->monitoringHealthy;
}

void CoreAudioDeviceObserver::waitForQueuedWork() {
    d_->monitoringWatchdogQueue.sync([] {});
    d_->listenerQueue.sync([] {});
}

}  // namespace velnor::capture
