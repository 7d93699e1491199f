#include "platform/defaults/user_defaults.h"

#include <cmath>
#include <limits>

namespace platform::defaults {

struct UserDefaults::Entry {
    std::optional<std::string> key;  // none: every key
    Observer observer;
    // Held while the observer runs, so removal waits for a running call;
    // recursive so that an observer can remove itself or trigger a change.
    std::recursive_mutex callMutex;
    bool removed = false;
};

UserDefaults::UserDefaults() = default;
UserDefaults::~UserDefaults() = default;

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = object(key);
    if (v && v->get_if<std::string>()) return *v->get_if<std::string>();
    return std::nullopt;
}

std::optional<Array> UserDefaults::array(const std::string& key) const {
    auto v = object(key);
    if (v && v->get_if<Array>()) return *v->get_if<Array>();
    return std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->get_if<Array>()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->get_if<Array>()->size());
    for (const auto& item : *v->get_if<Array>()) {
        if (!item.get_if<std::string>()) return std::nullopt;
        out.push_back(*item.get_if<std::string>());
    }
    return out;
}

std::optional<Dictionary> UserDefaults::dictionary(const std::string& key) const {
    auto v = object(key);
    if (v && v->get_if<Dictionary>()) return *v->get_if<Dictionary>();
    return std::nullopt;
}

std::optional<Data> UserDefaults::data(const std::string& key) const {
    auto v = object(key);
    if (v && v->get_if<Data>()) return *v->get_if<Data>();
    return std::nullopt;
}

int64_t UserDefaults::integer(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    if (auto* i = v->get_if<int64_t>()) return *i;
    if (auto* b = v->get_if<bool>()) return *b ? 1 : 0;
    if (auto* d = v->get_if<double>()) {
        if (std::isnan(*d)) return 0;
        if (*d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (*d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(*d);
    }
    return 0;
}

double UserDefaults::doubleValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    if (auto* d = v->get_if<double>()) return *d;
    if (auto* i = v->get_if<int64_t>()) return static_cast<double>(*i);
    if (auto* b = v->get_if<bool>()) return *b ? 1.0 : 0.0;
    return 0;
}

float UserDefaults::floatValue(const std::string& key) const { return static_cast<float>(doubleValue(key)); }

bool UserDefaults::boolValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (auto* b = v->get_if<bool>()) return *b;
    if (auto* i = v->get_if<int64_t>()) return *i != 0;
    if (auto* d = v->get_if<double>()) return *d != 0 && !std::isnan(*d);
    if (auto* s = v->get_if<std::string>()) return readBoolean(*s);
    return false;
}

std::optional<std::string> UserDefaults::url(const std::string& key) const {
    auto s = string(key);
    if (s && isAbsoluteURL(*s)) return s;
    return std::nullopt;
}

void UserDefaults::setURL(const std::optional<std::string>& url, const std::string& key) {
    if (url) set(Value(*url), key);
    else set(std::nullopt, key);
}

bool UserDefaults::readBoolean(std::string_view text) {
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool UserDefaults::isAbsoluteURL(std::string_view text) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    if (!alpha(text[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (size_t i = colon + 1; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7F) return false;
        if (c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
            c == '}') {
            return false;
        }
        if (c == '%') {
            auto hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'); };
            if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return false;
        }
    }
    return true;
}

ObserverToken UserDefaults::addObserver(const std::string& key, Observer observer) {
    return insertObserver(key, std::move(observer));
}

ObserverToken UserDefaults::addChangeObserver(Observer observer) {
    return insertObserver(std::nullopt, std::move(observer));
}

ObserverToken UserDefaults::insertObserver(std::optional<std::string> key, Observer observer) {
    auto entry = std::make_shared<Entry>();
    entry->key = std::move(key);
    entry->observer = std::move(observer);
    std::lock_guard lock(observersMutex_);
    uint64_t id = nextObserverId_++;
    observers_.emplace(id, std::move(entry));
    return ObserverToken{id};
}

void UserDefaults::removeObserver(ObserverToken token) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(observersMutex_);
        auto it = observers_.find(token.id);
        if (it == observers_.end()) return;
        entry = std::move(it->second);
        observers_.erase(it);
    }
    std::lock_guard call(entry->callMutex);
    entry->removed = true;
}

void UserDefaults::publishChange(const std::string& key) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [id, entry] : observers_) {
            if (entry->key && *entry->key == key) targets.push_back(entry);
        }
        for (const auto& [id, entry] : observers_) {
            if (!entry->key) targets.push_back(entry);
        }
    }
    for (const auto& entry : targets) {
        std::lock_guard call(entry->callMutex);
        if (!entry->removed) entry->observer(key);
    }
}

}  // namespace platform::defaults
