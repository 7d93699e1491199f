#include "platform/defaults/dictionary_user_defaults.h"

#include <stdexcept>

#include "platform/defaults/property_list.h"

namespace platform::defaults {

DictionaryUserDefaults::DictionaryUserDefaults(Dictionary initial) : values_(std::move(initial)) {}

std::optional<Value> DictionaryUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return std::nullopt;
}

Dictionary DictionaryUserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    Dictionary merged = values_;
    merged.insert(registered_.begin(), registered_.end());  // keeps stored entries
    return merged;
}

Dictionary DictionaryUserDefaults::persistentValues() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void DictionaryUserDefaults::set(std::optional<Value> value, const std::string& key) {
    // Refused up front: one unwritable value would make every later save fail.
    if (value && !isValidPropertyListValue(*value)) throw std::invalid_argument("not a property-list value");
    if (!isValidPropertyListValue(Value(Dictionary{{key, Value(false)}}))) {
        throw std::invalid_argument("not a property-list key");
    }
    Dictionary snapshot;
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (value) values_.insert_or_assign(key, std::move(*value));
        else values_.erase(key);
        generation = ++generation_;
        snapshot = values_;
    }
    {
        std::lock_guard lock(persistMutex_);
        if (generation > persistedGeneration_) {
            persist(snapshot);
            persistedGeneration_ = generation;
        }
    }
    publishChange(key);
}

void DictionaryUserDefaults::registerDefaults(const Dictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) registered_.insert_or_assign(key, value);
}

}  // namespace platform::defaults
