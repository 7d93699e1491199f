#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/value.h"

namespace platform::defaults {

// Identifies an added observer; pass it to removeObserver.
struct ObserverToken {
    uint64_t id = 0;
    explicit operator bool() const noexcept { return id != 0; }
};

// The platform's preference store interface. A lookup finds the stored
// value first and a registered default second. Typed readers follow the
// platform's conversions: numbers (integers, reals and booleans alike) read
// as any numeric type, strings are never parsed as numbers, and boolValue
// reads a string by the platform's rule (see readBoolean).
//
// Observers are called after a change has been made, on the changing thread
// and outside any lock of the store, with the changed key. Registering
// defaults changes nothing observable and notifies no one.
class UserDefaults {
public:
    using Observer = std::function<void(const std::string& key)>;

    virtual ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The stored value, else the registered default, else none.
    virtual std::optional<Value> object(const std::string& key) const = 0;
    // Registered defaults overlaid with the stored values.
    virtual Dictionary dictionaryRepresentation() const = 0;
    // Stores a value; none removes the key. Every call counts as a change,
    // also when the value is the one already stored. A value the store
    // cannot write (see isValidPropertyListValue) throws std::invalid_argument.
    virtual void set(std::optional<Value> value, const std::string& key) = 0;
    // Merges fallbacks, the new entry winning; not persisted, not published.
    virtual void registerDefaults(const Dictionary& defaults) = 0;

    std::optional<std::string> string(const std::string& key) const;
    std::optional<Array> array(const std::string& key) const;
    // An array whose elements are all strings.
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
    std::optional<Dictionary> dictionary(const std::string& key) const;
    std::optional<Data> data(const std::string& key) const;
    // 0 when missing or not a number; reals are truncated toward zero and
    // clamped to the integer range.
    int64_t integer(const std::string& key) const;
    float floatValue(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    bool boolValue(const std::string& key) const;
    // A stored string that is an absolute URL, else none.
    std::optional<std::string> url(const std::string& key) const;

    void setInteger(int64_t value, const std::string& key) { set(Value(value), key); }
    void setFloat(float value, const std::string& key) { set(Value(value), key); }
    void setDouble(double value, const std::string& key) { set(Value(value), key); }
    void setBool(bool value, const std::string& key) { set(Value(value), key); }
    // Stores the URL text as given; none removes the key.
    void setURL(const std::optional<std::string>& url, const std::string& key);
    void remove(const std::string& key) { set(std::nullopt, key); }

    // Per-key and store-wide observers. Once removeObserver returns, the
    // observer is not running and will not be called again (an observer may
    // remove itself from within its call).
    ObserverToken addObserver(const std::string& key, Observer observer);
    ObserverToken addChangeObserver(Observer observer);
    void removeObserver(ObserverToken token);

    // The platform's reading of a string as a boolean: after leading white
    // space, an optional sign and any zeros, true when the next character is
    // Y, y, T, t or a digit 1 to 9.
    static bool readBoolean(std::string_view text);
    // Minimal absolute URL check: an RFC 3986 scheme, ":" and a non-empty
    // rest of printable ASCII without characters a URL never holds raw.
    static bool isAbsoluteURL(std::string_view text);

protected:
    UserDefaults();
    // Calls the key's observers, then the store-wide ones. Subclasses call it
    // after a change, holding no lock.
    void publishChange(const std::string& key);

private:
    struct Entry;
    ObserverToken insertObserver(std::optional<std::string> key, Observer observer);
    mutable std::mutex observersMutex_;
    uint64_t nextObserverId_ = 1;
    std::map<uint64_t, std::shared_ptr<Entry>> observers_;
};

}  // namespace platform::defaults
