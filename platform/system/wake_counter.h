#pragma once

// Counts the system's wakes from sleep: logind's PrepareForSleep(false) on
// the system bus where one answers; otherwise the boot-time clock running
// ahead of the monotonic one (it keeps counting while the machine sleeps),
// noticed when the count is read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/foundation/clock.h"

namespace platform::system {

class WakeCounter {
public:
    // A gap growth of at least this much counts as one sleep.
    static constexpr std::chrono::seconds kMinimumSleep{2};

    // listenOnBus: subscribe to logind (only where a Qt event loop runs the
    // calling thread); without it, or without a bus, the clocks decide.
    WakeCounter(std::shared_ptr<foundation::Clock> clock, bool listenOnBus);
    ~WakeCounter();
    WakeCounter(const WakeCounter&) = delete;
    WakeCounter& operator=(const WakeCounter&) = delete;

    // The process-wide counter on the system clock, made on first use.
    static WakeCounter& shared();

    uint64_t generation();
    // One wake seen (the bus listener calls it).
    void noteWake();
    bool listensOnBus() const noexcept;

private:
    struct Bus;
    std::shared_ptr<foundation::Clock> clock_;
    std::mutex mu_;
    uint64_t generation_ = 0;                    // wakes counted
    foundation::Clock::Duration lastGap_{};      // continuous - monotonic at the last read
    std::unique_ptr<Bus> bus_;
};

}  // namespace platform::system
