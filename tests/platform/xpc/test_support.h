#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/connection.h"
#include "platform/xpc/xpc_error.h"
#include "tests/support/test_time.h"

namespace xpctest {

using namespace platform::xpc;

// Generous: a deadline that fails the test instead of hanging it, long
// enough for a child that starts and loads models on a loaded machine.
inline std::chrono::milliseconds deadline() { return velnor::test::scaled(std::chrono::seconds(30)); }

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Counts events raised on other threads and waits for them. Handlers keep
// the count alive: they may run after the test's own copy is gone.
class Counter {
public:
    void bump() { bump(*state_); }
    std::function<void()> handler() {
        return [state = state_] { bump(*state); };
    }
    bool waitFor(int n) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, deadline(), [&] { return state_->count >= n; });
    }
    int count() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
    };
    static void bump(State& state) {
        {
            std::lock_guard lock(state.mutex);
            ++state.count;
        }
        state.changed.notify_all();
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every result a reply handler was given.
class Replies {
public:
    ReplyHandler handler() {
        auto self = state_;
        return [self](XPCResult result) {
            {
                std::lock_guard lock(self->mutex);
                self->results.push_back(std::move(result));
            }
            self->changed.notify_all();
        };
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, deadline(), [&] { return state_->results.size() >= n; });
    }
    std::vector<XPCResult> results() const {
        std::lock_guard lock(state_->mutex);
        return state_->results;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<XPCResult> results;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline XPCResult call(XPCConnection& connection, const std::string& selector, Bytes primary = {},
                      std::optional<Bytes> secondary = std::nullopt) {
    Replies replies;
    connection.send({selector, std::move(primary), std::move(secondary)}, replies.handler());
    if (!replies.waitFor(1)) {
        XPCResult timeout;
        timeout.error.emplace(platform::foundation::PlatformError::posix(ETIMEDOUT, "test call " + selector));
        return timeout;
    }
    return replies.results().front();
}

inline std::string callText(XPCConnection& connection, const std::string& selector) {
    auto result = call(connection, selector);
    return result.ok() ? str(*result.reply) : "error: " + std::string(result.error->what());
}

inline bool hasError(const XPCResult& result, XPCErrorCode code) {
    return !result.ok() && result.error && isXPCError(*result.error, code);
}

// Polls a condition that no event announces, with tiny waits.
inline bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + deadline();
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace xpctest
