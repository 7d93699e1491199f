#include "platform/dispatch/dispatch_queue.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

#include "platform/dispatch/queue_core.h"

namespace platform::dispatch {

namespace detail {

namespace {
thread_local std::vector<const QueueCore*> tlsQueues;

// Real-clock waits are capped so a far deadline never overflows the
// condition variable's arithmetic; the loop simply waits again.
constexpr QueueCore::Duration kMaxWait = std::chrono::hours(1);
}  // namespace

void CurrentQueues::push(const QueueCore* q) { tlsQueues.push_back(q); }
void CurrentQueues::pop() { tlsQueues.pop_back(); }
bool CurrentQueues::contains(const QueueCore* q) {
    return std::find(tlsQueues.begin(), tlsQueues.end(), q) != tlsQueues.end();
}

QueueCore::QueueCore(std::string l, std::shared_ptr<foundation::Clock> c)
    : label(std::move(l)), clock(std::move(c)), isVirtual(clock->isVirtual()) {}

bool QueueCore::enqueue(std::function<void()> work) {
    {
        std::lock_guard lk(mu);
        if (closed) return false;  // work is destroyed outside the lock
        fifo.push_back(std::move(work));
    }
    cv.notify_all();
    return true;
}

uint64_t QueueCore::addTimed(TimeBase base, Duration deadline, Duration interval, std::function<void()> onDue) {
    uint64_t id;
    {
        std::lock_guard lk(mu);
        if (closing || closed) return 0;
        id = nextTimedId++;
        timed.push_back(Timed{id, base, deadline, interval, std::move(onDue)});
    }
    cv.notify_all();  // the thread may need a shorter wait
    return id;
}

void QueueCore::removeTimed(uint64_t id) {
    if (id == 0) return;
    std::function<void()> doomed;
    std::lock_guard lk(mu);
    auto it = std::find_if(timed.begin(), timed.end(), [&](const Timed& t) { return t.id == id; });
    if (it == timed.end()) return;
    doomed = std::move(it->onDue);
    timed.erase(it);
}

QueueCore::Duration QueueCore::reading(TimeBase base) const {
    return base == TimeBase::boottime ? clock->continuous() : clock->monotonic();
}

std::vector<std::function<void()>> QueueCore::collectDueLocked() {
    const Duration mono = clock->monotonic();
    const Duration boot = clock->continuous();
    auto lateness = [&](const Timed& t) { return (t.base == TimeBase::boottime ? boot : mono) - t.deadline; };

    std::vector<size_t> due;
    for (size_t i = 0; i < timed.size(); ++i)
        if (lateness(timed[i]) >= Duration::zero()) due.push_back(i);
    // Most overdue first is deadline order, also across the two time bases;
    // ids break ties in submission order.
    std::sort(due.begin(), due.end(), [&](size_t a, size_t b) {
        auto la = lateness(timed[a]), lb = lateness(timed[b]);
        return la != lb ? la > lb : timed[a].id < timed[b].id;
    });

    std::vector<std::function<void()>> actions;
    actions.reserve(due.size());
    for (size_t i : due) {
        Timed& t = timed[i];
        if (t.interval > Duration::zero()) {
            // Missed periods collapse into this one firing.
            auto late = lateness(t);
            t.deadline += t.interval * (late / t.interval + 1);
            actions.push_back(t.onDue);
        } else {
            actions.push_back(std::move(t.onDue));
        }
    }
    std::erase_if(timed, [](const Timed& t) { return t.interval <= Duration::zero() && !t.onDue; });
    return actions;
}

void QueueCore::promoteDue() {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lk(mu);
        if (closed) return;
        actions = collectDueLocked();
    }
    for (auto& a : actions) a();
}

bool QueueCore::isCurrentThread() const { return CurrentQueues::contains(this); }

void QueueCore::run() {
    CurrentQueues::push(this);
    std::unique_lock lk(mu);
    for (;;) {
        if (closed) break;
        if (!fifo.empty()) {
            auto work = std::move(fifo.front());
            fifo.pop_front();
            lk.unlock();
            work();
            work = nullptr;  // captured state goes before the lock is retaken
            lk.lock();
            continue;
        }
        if (closing) {
            closed = true;
            break;
        }
        if (isVirtual || timed.empty()) {
            cv.wait(lk);
            continue;
        }
        auto actions = collectDueLocked();
        if (!actions.empty()) {
            lk.unlock();
            for (auto& a : actions) a();
            actions.clear();
            lk.lock();
            continue;
        }
        Duration wait = kMaxWait;
        const Duration mono = clock->monotonic(), boot = clock->continuous();
        for (const auto& t : timed)
            wait = std::min(wait, t.deadline - (t.base == TimeBase::boottime ? boot : mono));
        cv.wait_for(lk, wait);
    }
    auto leftover = std::move(fifo);
    fifo.clear();
    lk.unlock();
    leftover.clear();
    CurrentQueues::pop();
}

}  // namespace detail

DispatchQueue::DispatchQueue(std::string label, std::shared_ptr<foundation::Clock> clock) {
    if (!clock) clock = foundation::SystemClock::shared();
    core_ = std::make_shared<detail::QueueCore>(std::move(label), std::move(clock));
    if (core_->isVirtual) {
        // Deadlines come due on the advancing thread, before advance() returns,
        // so a test's next sync already sees the work in order.
        std::weak_ptr<detail::QueueCore> weak = core_;
        core_->observerToken = core_->clock->addAdvanceObserver([weak] {
            if (auto core = weak.lock()) core->promoteDue();
        });
    }
    thread_ = std::thread([core = core_] {
        // Thread names hold 15 characters: use the label's last component,
        // the distinctive part of "tarnwick.Velnor.<name>".
        auto dot = core->label.rfind('.');
        std::string name = core->label.substr(dot == std::string::npos ? 0 : dot + 1, 15);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        core->run();
    });
}

DispatchQueue::~DispatchQueue() {
    if (core_->observerToken) core_->clock->removeAdvanceObserver(core_->observerToken);
    const bool onQueue = isCurrent();
    std::vector<detail::QueueCore::Timed> cancelled;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lk(core_->mu);
        core_->closing = true;
        cancelled.swap(core_->timed);
        if (onQueue) {
            core_->closed = true;
            dropped.swap(core_->fifo);
        }
    }
    core_->cv.notify_all();
    cancelled.clear();
    dropped.clear();
    if (onQueue)
        thread_.detach();  // it ends after the running item returns
    else
        thread_.join();
}

const std::string& DispatchQueue::label() const { return core_->label; }
const std::shared_ptr<foundation::Clock>& DispatchQueue::clock() const { return core_->clock; }
DispatchTime DispatchQueue::now() const { return {core_->clock->monotonic()}; }

void DispatchQueue::async(std::function<void()> work) { core_->enqueue(std::move(work)); }

void DispatchQueue::asyncAfter(DispatchTime deadline, std::function<void()> work) {
    if (core_->isVirtual && deadline.uptime <= core_->clock->monotonic()) {
        core_->enqueue(std::move(work));
        return;
    }
    std::weak_ptr<detail::QueueCore> weak = core_;
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    core_->addTimed(detail::TimeBase::monotonic, deadline.uptime, foundation::Clock::Duration::zero(),
                    [weak, shared] {
                        if (auto core = weak.lock()) core->enqueue(std::move(*shared));
                    });
}

bool DispatchQueue::isCurrent() const { return core_->isCurrentThread(); }

void DispatchQueue::syncImpl(const std::function<void()>& fn) {
    if (isCurrent())
        throw std::logic_error("sync on queue \"" + core_->label + "\" from work already running on it");

    // The queue's thread parks on this barrier while fn runs on the caller's
    // thread, so fn is serialised with the queue's other work.
    struct Barrier {
        std::mutex mu;
        std::condition_variable cv;
        bool granted = false;
        bool done = false;
    };
    auto barrier = std::make_shared<Barrier>();
    const bool queued = core_->enqueue([barrier] {
        std::unique_lock lk(barrier->mu);
        barrier->granted = true;
        barrier->cv.notify_all();
        barrier->cv.wait(lk, [&] { return barrier->done; });
    });
    if (!queued) throw std::logic_error("sync on queue \"" + core_->label + "\" after it closed");
    {
        std::unique_lock lk(barrier->mu);
        barrier->cv.wait(lk, [&] { return barrier->granted; });
    }
    detail::CurrentQueues::push(core_.get());
    std::exception_ptr error;
    try {
        fn();
    } catch (...) {
        error = std::current_exception();
    }
    detail::CurrentQueues::pop();
    {
        std::lock_guard lk(barrier->mu);
        barrier->done = true;
    }
    barrier->cv.notify_all();
    if (error) std::rethrow_exception(error);
}

}  // namespace platform::dispatch
