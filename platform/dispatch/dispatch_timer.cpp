#include "platform/dispatch/dispatch_timer.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/dispatch/queue_core.h"
#include "platform/foundation/error.h"

namespace platform::dispatch {

namespace detail {

struct TimerState : std::enable_shared_from_this<TimerState> {
    using Duration = foundation::Clock::Duration;

    std::shared_ptr<QueueCore> queue;
    std::function<void()> handler;
    TimeBase base = TimeBase::monotonic;

    mutable std::mutex mu;
    int fd = -1;               // real clocks
    uint64_t reactorId = 0;    // real clocks
    uint64_t timedId = 0;      // virtual clocks
    uint64_t generation = 0;   // bumped by schedule and cancel; stale firings see a different one
    bool pending = false;      // a firing is queued and has not started
    bool cancelled = false;

    // Lock order: TimerState::mu before QueueCore::mu and the reactor's.
    void post(uint64_t gen);
    void fire(uint64_t gen);
    void onReadable();
};

namespace {

// One thread waits on every real timer's descriptor and posts firings to
// their queues. It lives for the whole process.
class TimerReactor {
public:
    static TimerReactor& shared() {
        static TimerReactor* reactor = new TimerReactor();  // never destroyed: timers may outlive statics
        return *reactor;
    }

    uint64_t add(int fd, std::weak_ptr<TimerState> state) {
        std::lock_guard lk(mu_);
        uint64_t id = nextId_++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) throw foundation::PlatformError::posix(errno, "epoll_ctl");
        timers_.emplace(id, std::move(state));
        return id;
    }

    void remove(uint64_t id, int fd) {
        std::lock_guard lk(mu_);
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        timers_.erase(id);
    }

private:
    TimerReactor() {
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epfd_ < 0) throw foundation::PlatformError::posix(errno, "epoll_create1");
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        ::pthread_setname_np(::pthread_self(), "dispatch-timers");
        epoll_event events[32];
        for (;;) {
            int n = ::epoll_wait(epfd_, events, 32, -1);
            if (n < 0) continue;  // EINTR
            for (int i = 0; i < n; ++i) {
                // epoll_event is packed: its data field may be misaligned, so
                // it is copied out rather than bound to a reference.
                uint64_t id = 0;
                std::memcpy(&id, reinterpret_cast<const char*>(&events[i]) + offsetof(epoll_event, data), sizeof id);
                std::shared_ptr<TimerState> state;
                {
                    std::lock_guard lk(mu_);
                    auto it = timers_.find(id);
                    if (it != timers_.end()) state = it->second.lock();
                }
                if (state) state->onReadable();
            }
        }
    }

    int epfd_ = -1;
    std::mutex mu_;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, std::weak_ptr<TimerState>> timers_;
};

timespec toTimespec(foundation::Clock::Duration d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

}  // namespace

void TimerState::post(uint64_t gen) {
    {
        std::lock_guard lk(mu);
        if (cancelled || gen != generation || pending) return;
        pending = true;
    }
    std::weak_ptr<TimerState> weak = shared_from_this();
    queue->enqueue([weak, gen] {
        if (auto self = weak.lock()) self->fire(gen);
    });
}

void TimerState::fire(uint64_t gen) {
    {
        // Checked and cleared under the lock that cancel() takes, so a
        // cancel that returned first always wins.
        std::lock_guard lk(mu);
        if (gen != generation) return;
        pending = false;
        if (cancelled) return;
    }
    handler();
}

void TimerState::onReadable() {
    uint64_t gen;
    {
        std::lock_guard lk(mu);
        if (cancelled || fd < 0) return;
        uint64_t expirations = 0;
        // Nothing to read means schedule() re-armed it after the wake-up.
        if (::read(fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
        gen = generation;
    }
    post(gen);
}

}  // namespace detail

DispatchTimer::DispatchTimer(DispatchQueue& queue, std::function<void()> handler, Clock clock)
    : state_(std::make_shared<detail::TimerState>()) {
    state_->queue = queue.core_;
    state_->handler = std::move(handler);
    state_->base = clock == Clock::boottime ? detail::TimeBase::boottime : detail::TimeBase::monotonic;
    if (!state_->queue->isVirtual) {
        const clockid_t id = clock == Clock::boottime ? CLOCK_BOOTTIME : CLOCK_MONOTONIC;
        state_->fd = ::timerfd_create(id, TFD_NONBLOCK | TFD_CLOEXEC);
        if (state_->fd < 0) throw foundation::PlatformError::posix(errno, "timerfd_create");
        try {
            state_->reactorId = detail::TimerReactor::shared().add(state_->fd, state_);
        } catch (...) {
            ::close(state_->fd);
            throw;
        }
    }
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::schedule(foundation::Clock::Duration delay,
                             std::optional<foundation::Clock::Duration> interval) {
    using Duration = foundation::Clock::Duration;
    if (interval && *interval <= Duration::zero())
        throw std::invalid_argument("timer interval must be positive");
    auto& s = *state_;
    const Duration repeat = interval.value_or(Duration::zero());

    uint64_t gen;
    bool fireNow = false;
    {
        std::lock_guard lk(s.mu);
        if (s.cancelled) return;
        gen = ++s.generation;
        s.pending = false;
        if (s.fd >= 0) {
            itimerspec setting{};
            // A zero it_value would disarm the timerfd; one nanosecond fires at once.
            setting.it_value = detail::toTimespec(std::max(delay, Duration(1)));
            setting.it_interval = detail::toTimespec(repeat);
            if (::timerfd_settime(s.fd, 0, &setting, nullptr) != 0)
                throw foundation::PlatformError::posix(errno, "timerfd_settime");
        } else {
            s.queue->removeTimed(s.timedId);
            s.timedId = 0;
            const Duration now = s.queue->reading(s.base);
            std::weak_ptr<detail::TimerState> weak = state_;
            auto onDue = [weak, gen] {
                if (auto st = weak.lock()) st->post(gen);
            };
            if (delay <= Duration::zero()) {
                fireNow = true;
                if (interval) s.timedId = s.queue->addTimed(s.base, now + repeat, repeat, onDue);
            } else {
                s.timedId = s.queue->addTimed(s.base, now + delay, repeat, onDue);
            }
        }
    }
    if (fireNow) s.post(gen);
}

void DispatchTimer::cancel() {
    auto& s = *state_;
    std::lock_guard lk(s.mu);
    if (s.cancelled) return;
    s.cancelled = true;
    ++s.generation;
    if (s.fd >= 0) {
        detail::TimerReactor::shared().remove(s.reactorId, s.fd);
        ::close(s.fd);
        s.fd = -1;
    } else {
        s.queue->removeTimed(s.timedId);
        s.timedId = 0;
    }
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard lk(state_->mu);
    return state_->cancelled;
}

}  // namespace platform::dispatch
