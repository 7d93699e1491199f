#include "platform/defaults/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/foundation/error.h"

namespace platform::defaults {

namespace {

using foundation::PlatformError;

// The platform's codes for property lists that cannot be read or written.
constexpr long long kReadCorruptError = 3840;
constexpr long long kWriteInvalidError = 3851;

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The format library keeps dates as 32-bit seconds plus microseconds.
constexpr double kMinDateSeconds = static_cast<double>(std::numeric_limits<int32_t>::min());
constexpr double kMaxDateSeconds = static_cast<double>(std::numeric_limits<int32_t>::max());

bool validText(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == 0) return false;
        if (c < 0x80) { ++i; continue; }
        int extra;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return false;
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool validDate(foundation::Date d) {
    double s = d.timeIntervalSinceReferenceDate();
    return std::isfinite(s) && s >= kMinDateSeconds && s < kMaxDateSeconds;
}

plist_t toNode(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::String:
            return plist_new_string(v.asString()->c_str());
        case Value::Kind::Integer:
            // Written as a signed 64-bit integer when negative.
            return plist_new_uint(static_cast<uint64_t>(*v.asInteger()));
        case Value::Kind::Real:
            return plist_new_real(*v.asReal());
        case Value::Kind::Boolean:
            return plist_new_bool(*v.asBoolean() ? 1 : 0);
        case Value::Kind::Date: {
            double s = v.asDate()->timeIntervalSinceReferenceDate();
            double whole = std::floor(s);
            auto usec = static_cast<int32_t>(std::llround((s - whole) * 1e6));
            auto sec = static_cast<int32_t>(whole);
            if (usec >= 1000000) { usec -= 1000000; ++sec; }
            return plist_new_date(sec, usec);
        }
        case Value::Kind::Data: {
            const Data& d = *v.asData();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Value::Kind::Array: {
            plist_t node = plist_new_array();
            for (const auto& item : *v.asArray()) plist_array_append_item(node, toNode(item));
            return node;
        }
        case Value::Kind::Dictionary: {
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : *v.asDictionary()) plist_dict_set_item(node, key.c_str(), toNode(item));
            return node;
        }
    }
    return nullptr;
}

// The library hands a date back as whole seconds truncated toward zero plus
// the magnitude of the fraction, so the sign of the fraction is lost for
// dates within one second before the reference date; those are read back
// from the stored double itself.
double dateSeconds(plist_t node) {
    int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    if (sec < 0) return static_cast<double>(sec) - static_cast<double>(usec) / 1e6;
    if (sec > 0 || usec == 0) return static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
    PlistPtr copy(plist_copy(node));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(copy.get()), &bytes, &length);
    double value = static_cast<double>(usec) / 1e6;
    // bplist00, then the root object: marker 0x33 and a big-endian double.
    if (bytes && length >= 17 && static_cast<uint8_t>(bytes[8]) == 0x33) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(bytes[9 + i]);
        std::memcpy(&value, &bits, sizeof value);
    }
    if (bytes) plist_to_bin_free(bytes);
    return value;
}

std::optional<Value> fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            std::string text = s ? s : "";
            std::free(s);
            return Value(std::move(text));
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_DATE:
            return Value(foundation::Date(dateSeconds(node)));
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Data d(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
            std::free(bytes);
            return Value(std::move(d));
        }
        case PLIST_ARRAY: {
            Array a;
            uint32_t n = plist_array_get_size(node);
            a.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                if (auto item = fromNode(plist_array_get_item(node, i))) a.push_back(std::move(*item));
            }
            return Value(std::move(a));
        }
        case PLIST_DICT: {
            Dictionary d;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                auto value = fromNode(item);
                if (key && value) d.insert_or_assign(key, std::move(*value));
                std::free(key);
            }
            std::free(it);
            return Value(std::move(d));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

bool isValidPropertyListValue(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::String:
            return validText(*value.asString());
        case Value::Kind::Date:
            return validDate(*value.asDate());
        case Value::Kind::Array:
            for (const auto& item : *value.asArray()) {
                if (!isValidPropertyListValue(item)) return false;
            }
            return true;
        case Value::Kind::Dictionary:
            for (const auto& [key, item] : *value.asDictionary()) {
                if (!validText(key) || !isValidPropertyListValue(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

std::vector<uint8_t> encodeBinaryPropertyList(const Dictionary& root) {
    Value rootValue(root);
    if (!isValidPropertyListValue(rootValue)) {
        throw PlatformError(foundation::kCocoaErrorDomain, kWriteInvalidError, "not a valid property list");
    }
    PlistPtr node(toNode(rootValue));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bytes, &length);
    if (!bytes) throw PlatformError(foundation::kCocoaErrorDomain, kWriteInvalidError, "property list encoding failed");
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
    plist_to_bin_free(bytes);
    return out;
}

Dictionary decodePropertyList(std::span<const uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        throw PlatformError(foundation::kCocoaErrorDomain, kReadCorruptError, "property list too large");
    }
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr node(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT) {
        throw PlatformError(foundation::kCocoaErrorDomain, kReadCorruptError, "not a property list dictionary");
    }
    return *fromNode(raw)->asDictionary();
}

}  // namespace platform::defaults
