#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/date.h"

namespace platform::foundation {

// Every component with a timeout takes a Clock, so tests run on virtual time.
//  - now():          wall clock
//  - monotonic():    stops while the machine sleeps (suspending clock)
//  - continuous():   keeps counting through sleep (boot-time clock)
//  - monotonicRaw(): hardware monotonic, not slewed
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    virtual Duration monotonic() const = 0;
    virtual Duration continuous() const = 0;
    virtual Duration monotonicRaw() const = 0;

    // Called (on the advancing thread) whenever the clock moves forward by
    // other means than real time passing; real clocks never call it. Sleepers
    // on virtual time use it to re-check their deadlines. Returns a token
    // for removeAdvanceObserver.
    virtual uint64_t addAdvanceObserver(std::function<void()>) { return 0; }
    virtual void removeAdvanceObserver(uint64_t) {}
    // True for clocks that move only when told to.
    virtual bool isVirtual() const { return false; }
};

class SystemClock final : public Clock {
public:
    static std::shared_ptr<SystemClock> shared();
    Date now() const override;
    Duration monotonic() const override;
    Duration continuous() const override;
    Duration monotonicRaw() const override;
};

// A clock for tests: all four readings move together, only when advanced.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date(700000000.0));
    Date now() const override;
    Duration monotonic() const override;
    Duration continuous() const override;
    Duration monotonicRaw() const override;
    uint64_t addAdvanceObserver(std::function<void()> fn) override;
    void removeAdvanceObserver(uint64_t token) override;
    bool isVirtual() const override { return true; }

    void advance(Duration d);
    // Moves only the wall clock (a user changing the time); monotonic readings stay.
    void setWallClock(Date d);
    // Moves the continuous clock alone (the machine slept).
    void sleepMachine(Duration d);

private:
    void notify();
    mutable std::mutex mu_;
    Date wall_;
    Duration mono_{std::chrono::seconds(1000)};
    Duration cont_{std::chrono::seconds(1000)};
    uint64_t nextToken_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> observers_;
};

}  // namespace platform::foundation
