#pragma once

#include <cstdint>
#include <mutex>

#include "platform/defaults/user_defaults.h"

namespace platform::defaults {

// UserDefaults over an in-memory dictionary, thread-safe; subclasses decide
// where each new state goes.
class DictionaryUserDefaults : public UserDefaults {
public:
    std::optional<Value> object(const std::string& key) const override;
    Dictionary dictionaryRepresentation() const override;
    void set(std::optional<Value> value, const std::string& key) override;
    void registerDefaults(const Dictionary& defaults) override;

    // The stored values only, without registered defaults.
    Dictionary persistentValues() const;

protected:
    explicit DictionaryUserDefaults(Dictionary initial = {});
    // Receives the full stored state after each change, before observers
    // hear of it. Calls never overlap, and a state older than one already
    // passed is skipped, so the last call always carries the newest state.
    virtual void persist(const Dictionary& values) = 0;

private:
    mutable std::mutex mutex_;
    Dictionary values_;
    Dictionary registered_;
    uint64_t generation_ = 0;

    std::mutex persistMutex_;
    uint64_t persistedGeneration_ = 0;
};

// A store that keeps everything in memory, for tests.
class InMemoryUserDefaults final : public DictionaryUserDefaults {
public:
    explicit InMemoryUserDefaults(Dictionary initial = {}) : DictionaryUserDefaults(std::move(initial)) {}

private:
    void persist(const Dictionary&) override {}
};

}  // namespace platform::defaults
