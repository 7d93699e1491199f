#include "platform/foundation/clock.h"

#include <time.h>

namespace platform::foundation {

namespace {
Clock::Duration read(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

std::shared_ptr<SystemClock> SystemClock::shared() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

Date SystemClock::now() const {
    auto d = read(CLOCK_REALTIME);
    return Date::fromUnixSeconds(std::chrono::duration<double>(d).count());
}
Clock::Duration SystemClock::monotonic() const { return read(CLOCK_MONOTONIC); }
Clock::Duration SystemClock::continuous() const { return read(CLOCK_BOOTTIME); }
Clock::Duration SystemClock::monotonicRaw() const { return read(CLOCK_MONOTONIC_RAW); }

ManualClock::ManualClock(Date start) : wall_(start) {}

Date ManualClock::now() const {
    std::lock_guard lk(mu_);
    return wall_;
}
Clock::Duration ManualClock::monotonic() const {
    std::lock_guard lk(mu_);
    return mono_;
}
Clock::Duration ManualClock::continuous() const {
    std::lock_guard lk(mu_);
    return cont_;
}
Clock::Duration ManualClock::monotonicRaw() const { return monotonic(); }

uint64_t ManualClock::addAdvanceObserver(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t t = nextToken_++;
    observers_.emplace_back(t, std::move(fn));
    return t;
}

void ManualClock::removeAdvanceObserver(uint64_t token) {
    std::lock_guard lk(mu_);
    std::erase_if(observers_, [&](auto& p) { return p.first == token; });
}

void ManualClock::advance(Duration d) {
    {
        std::lock_guard lk(mu_);
        wall_ = wall_.addingTimeInterval(std::chrono::duration<double>(d).count());
        mono_ += d;
        cont_ += d;
    }
    notify();
}

void ManualClock::setWallClock(Date d) {
    {
        std::lock_guard lk(mu_);
        wall_ = d;
    }
    notify();
}

void ManualClock::sleepMachine(Duration d) {
    {
        std::lock_guard lk(mu_);
        wall_ = wall_.addingTimeInterval(std::chrono::duration<double>(d).count());
        cont_ += d;
    }
    notify();
}

void ManualClock::notify() {
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard lk(mu_);
        for (auto& [t, f] : observers_) fns.push_back(f);
    }
    for (auto& f : fns) f();
}

}  // namespace platform::foundation
