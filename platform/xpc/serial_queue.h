#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::xpc::detail {

// One worker thread running posted jobs one at a time, in order. The last
// owner may be a job on the queue's own thread, so the thread never needs the
// queue object itself: it runs on shared state and is detached in that case.
class SerialQueue {
public:
    SerialQueue() : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_] { run(*state); });
    }
    ~SerialQueue() {
        finish();
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Returns false when the queue is finishing and the job was dropped.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finishing) return false;
            state_->jobs.push_back(std::move(job));
        }
        state_->wake.notify_one();
        return true;
    }

    // Jobs already posted still run; later posts are dropped.
    void finish() {
        {
            std::lock_guard lock(state_->mutex);
            state_->finishing = true;
        }
        state_->wake.notify_one();
    }

    // Finishes and waits for the posted jobs. Not from the queue's own thread.
    void drainAndStop() {
        finish();
        if (thread_.joinable()) thread_.join();
    }

    bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool finishing = false;
    };

    static void run(State& state) {
        std::unique_lock lock(state.mutex);
        for (;;) {
            state.wake.wait(lock, [&] { return state.finishing || !state.jobs.empty(); });
            if (state.jobs.empty()) return;
            auto job = std::move(state.jobs.front());
            state.jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // captured state is released outside the lock
            lock.lock();
        }
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace platform::xpc::detail
