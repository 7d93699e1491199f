#include "platform/system/wake_counter.h"

#include <systemd/sd-bus.h>

#include <QSocketNotifier>

namespace platform::system {

// The logind subscription, processed from the thread's event loop.
struct WakeCounter::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Bus() {
        notifier.reset();
        if (slot) sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
    }
    void process() {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
    }
};

namespace {
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) >= 0 && !starting) static_cast<WakeCounter*>(userdata)->noteWake();
    return 0;
}
}  // namespace

WakeCounter::WakeCounter(std::shared_ptr<foundation::Clock> clock, bool listenOnBus) : clock_(std::move(clock)) {
    lastGap_ = clock_->continuous() - clock_->monotonic();
    if (!listenOnBus) return;
    auto bus = std::make_unique<Bus>();
    if (sd_bus_open_system(&bus->bus) < 0) return;
    if (sd_bus_match_signal(bus->bus, &bus->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, this) < 0)
        return;
    const int fd = sd_bus_get_fd(bus->bus);
    if (fd < 0) return;
    Bus* raw = bus.get();
    bus->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(bus->notifier.get(), &QSocketNotifier::activated, bus->notifier.get(), [raw] { raw->process(); });
    raw->process();
    bus_ = std::move(bus);
}

WakeCounter::~WakeCounter() = default;

WakeCounter& WakeCounter::shared() {
    static WakeCounter* counter = new WakeCounter(foundation::SystemClock::shared(), true);  // kept for the process
    return *counter;
}

bool WakeCounter::listensOnBus() const noexcept { return bus_ != nullptr; }

void WakeCounter::noteWake() {
    std::lock_guard lock(mu_);
    ++generation_;
}

uint64_t WakeCounter::generation() {
    std::lock_guard lock(mu_);
    if (!bus_) {
        const auto gap = clock_->continuous() - clock_->monotonic();
        if (gap - lastGap_ >= kMinimumSleep) ++generation_;
        lastGap_ = gap;
    }
    return generation_;
}

}  // namespace platform::system
