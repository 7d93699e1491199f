#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/task_handle.h"
#include "platform/foundation/uuid.h"

namespace platform::async {

namespace detail {
class RegisteredTask {
public:
    virtual ~RegisteredTask() = default;
    virtual void detach() = 0;
};

template <typename T>
class RegisteredTaskOf final : public RegisteredTask {
public:
    explicit RegisteredTaskOf(TaskHandle<T> h) : handle_(std::move(h)) {}
    void detach() override { handle_.detach(); }

private:
    TaskHandle<T> handle_;  // cancels when destroyed, unless detached
};
}  // namespace detail

// Long-running activities stored per key (a session, say), each with a fresh
// run token. A task checks isCurrent(key, token) before publishing its
// completion and drops it when a newer run has replaced it; only the run
// whose token is stored may clear its slot.
//
// Confined to one thread. Replacing, cancelling or destroying the registry
// cancels the stored tasks; clear() lets a finishing task go without that.
template <typename Key, typename Hash = std::hash<Key>>
class KeyedTaskRegistry {
public:
    using RunToken = foundation::UUID;

    // Stores handle under key with a fresh run token, cancelling any task
    // stored there before.
    template <typename T>
    RunToken store(const Key& key, TaskHandle<T> handle) {
        RunToken token = RunToken::random();
        store(key, token, std::move(handle));
        return token;
    }

    // The same with a token made by the caller, for a task that must know its
    // own token from its first step on.
    template <typename T>
    void store(const Key& key, const RunToken& token, TaskHandle<T> handle) {
        Entry entry{token, std::make_unique<detail::RegisteredTaskOf<T>>(std::move(handle))};
        Entry previous;
        if (auto it = entries_.find(key); it != entries_.end()) {
            previous = std::move(it->second);
            it->second = std::move(entry);
        } else {
            entries_.emplace(key, std::move(entry));
        }
        // previous is destroyed (and cancelled) here, after the map is consistent
    }

    bool isCurrent(const Key& key, const RunToken& token) const {
        auto it = entries_.find(key);
        return it != entries_.end() && it->second.token == token;
    }

    bool contains(const Key& key) const { return entries_.count(key) != 0; }

    // Empties the slot if token is the stored one; the task is not cancelled.
    // Returns false for a stale token and leaves the slot alone.
    bool clear(const Key& key, const RunToken& token) {
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.token != token) return false;
        auto task = std::move(it->second.task);
        entries_.erase(it);
        task->detach();
        return true;
    }

    // Cancels and removes the task stored under key; false if there was none.
    bool cancel(const Key& key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return false;
        auto task = std::move(it->second.task);
        entries_.erase(it);
        task.reset();  // cancels
        return true;
    }

    void cancelAll() {
        auto entries = std::move(entries_);
        entries_.clear();
        entries.clear();  // cancels, with the registry already empty
    }

private:
    struct Entry {
        RunToken token;
        std::unique_ptr<detail::RegisteredTask> task;
    };
    std::unordered_map<Key, Entry, Hash> entries_;
};

}  // namespace platform::async
