#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/foundation/clock.h"

namespace platform::dispatch {

namespace detail {
struct QueueCore;
}

// A point in time on a queue clock's monotonic reading (stops while the
// machine sleeps, like the platform's dispatch time).
struct DispatchTime {
    foundation::Clock::Duration uptime{};

    friend auto operator<=>(const DispatchTime&, const DispatchTime&) = default;
    friend DispatchTime operator+(DispatchTime t, foundation::Clock::Duration d) { return {t.uptime + d}; }
};

// A serial queue: work runs one item at a time, in submission order, on the
// queue's own thread. Deadlines (asyncAfter, DispatchTimer) are read from
// the injected clock; with a virtual clock they come due when the clock is
// advanced, in deadline order.
//
// Destruction drains: every item already submitted with async (or sync)
// runs before the destructor returns, including items those submit in turn.
// asyncAfter items and timers that have not come due are cancelled, and
// nothing submitted afterwards runs. If the queue is destroyed by one of its
// own work items, the remaining items are dropped instead, since waiting for
// them there would deadlock.
//
// Work passed to async/asyncAfter must not throw.
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label, std::shared_ptr<foundation::Clock> clock = nullptr);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;
    const std::shared_ptr<foundation::Clock>& clock() const;
    // The current time on the queue clock, for asyncAfter deadlines.
    DispatchTime now() const;

    void async(std::function<void()> work);
    void asyncAfter(DispatchTime deadline, std::function<void()> work);

    // Runs fn as an item of this queue (after everything submitted before)
    // and returns its result; fn's exceptions reach the caller. Calling it
    // while already on this queue would deadlock and throws std::logic_error.
    template <class F>
    std::invoke_result_t<F&> sync(F&& fn) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncImpl([&] { fn(); });
        } else {
            std::optional<R> result;
            syncImpl([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

    // True on the queue's thread while it runs an item, and inside sync on it
    // (also nested: inside other.sync called from this queue's item).
    bool isCurrent() const;

private:
    friend class DispatchTimer;
    void syncImpl(const std::function<void()>& fn);

    std::shared_ptr<detail::QueueCore> core_;
    std::thread thread_;
};

}  // namespace platform::dispatch
