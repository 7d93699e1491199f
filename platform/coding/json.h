#pragma once

// JSON coding of records declared with platform/foundation/fields.h.
//
//   std::string bytes = json::encode(record);                  // default profile
//   std::string key = json::encode(record, Profile::canonical());
//   auto r = json::decode<Record>(bytes);                      // throws DecodingError
//
// Forms: keys are the field names in declaration order; absent optionals are
// left out (null inside arrays); Date as seconds since 2001 (number); UUID as
// upper-case text (either case read); Data as Base64; enumerations as their
// raw values; nested records as objects; std::map<std::string, T> as objects;
// a Value member is copied as it is. A record with its own form provides
//   static json::Value encodeJSON(const R&);  static R decodeJSON(const json::Value&);
//
// Decoding fails for the whole document on a missing required key, a wrong
// type, a number that does not fit the member, or an unknown raw value;
// unknown keys are ignored; a missing key or null reads as an absent optional.

#include <cmath>
#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/coding/base64.h"
#include "platform/coding/coding_support.h"
#include "platform/coding/errors.h"
#include "platform/coding/json_writer.h"
#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"

namespace platform::coding::json {

template <class T>
concept HasJSONHooks = requires(const T& t, const Value& v) {
    { T::encodeJSON(t) } -> std::convertible_to<Value>;
    { T::decodeJSON(v) } -> std::same_as<T>;
};

// Parses text; malformed JSON (including invalid UTF-8) and documents nested
// more than 512 levels deep are dataCorrupted.
Value parse(std::string_view text);

namespace detail {

using coding::detail::alwaysFalse;
using coding::detail::isInteger;
using coding::detail::IsArray;
using coding::detail::IsOptional;
using coding::detail::IsStringMap;

[[noreturn]] void throwMismatch(const CodingPath& path, const char* expected, const Value& found);
[[noreturn]] void throwDecoding(DecodingError::Kind kind, const CodingPath& path, std::string detail);

template <class T>
Value encodeValue(const T& v);

template <class R>
Value encodeRecord(const R& record) {
    Value object = Value::object();
    foundation::forEachField(record, [&](const char* name, const auto& member) {
        using M = std::decay_t<decltype(member)>;
        if constexpr (IsOptional<M>::value) {
            if (member) object[name] = encodeValue(*member);
        } else {
            object[name] = encodeValue(member);
        }
    });
    return object;
}

template <class T>
Value encodeValue(const T& v) {
    if constexpr (HasJSONHooks<T>) {
        return T::encodeJSON(v);
    } else if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, bool>) {
        return Value(v);
    } else if constexpr (isInteger<T>) {
        if constexpr (std::is_signed_v<T>) return Value(static_cast<int64_t>(v));
        else return Value(static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return Value(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, foundation::Date>) {
        return Value(v.timeIntervalSinceReferenceDate());
    } else if constexpr (std::is_same_v<T, foundation::UUID>) {
        return Value(v.uuidString());
    } else if constexpr (std::is_same_v<T, Data>) {
        return Value(base64Encode(v));
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(foundation::hasRawEnum<T>, "enumeration needs a RawEnum specialisation");
        return Value(foundation::RawEnum<T>::toRaw(v));
    } else if constexpr (IsOptional<T>::value) {
        return v ? encodeValue(*v) : Value(nullptr);
    } else if constexpr (IsArray<T>::value) {
        Value array = Value::array();
        for (const auto& element : v) array.push_back(encodeValue(element));
        return array;
    } else if constexpr (IsStringMap<T>::value) {
        Value object = Value::object();
        for (const auto& [k, element] : v) object[k] = encodeValue(element);
        return object;
    } else if constexpr (foundation::hasFields<T>) {
        return encodeRecord(v);
    } else {
        static_assert(alwaysFalse<T>, "type has no JSON form");
    }
}

template <class I>
I decodeInteger(const Value& j, const CodingPath& path) {
    if (j.is_number_unsigned()) {
        const auto u = j.get<uint64_t>();
        if (!std::in_range<I>(u))
            throwDecoding(DecodingError::Kind::valueOutOfRange, path, "number " + std::to_string(u) + " does not fit");
        return static_cast<I>(u);
    }
    if (j.is_number_integer()) {
        const auto s = j.get<int64_t>();
        if (!std::in_range<I>(s))
            throwDecoding(DecodingError::Kind::valueOutOfRange, path, "number " + std::to_string(s) + " does not fit");
        return static_cast<I>(s);
    }
    if (j.is_number_float()) {
        // An integral number written with a fraction or an exponent still counts.
        const double d = j.get<double>();
        const bool integral = std::isfinite(d) && d == std::trunc(d);
        if (integral && d >= 0 && d < 18446744073709551616.0 && std::in_range<I>(static_cast<uint64_t>(d)))
            return static_cast<I>(static_cast<uint64_t>(d));
        if (integral && d < 0 && d >= -9223372036854775808.0 && std::in_range<I>(static_cast<int64_t>(d)))
            return static_cast<I>(static_cast<int64_t>(d));
        throwDecoding(DecodingError::Kind::valueOutOfRange, path, "number " + j.dump() + " does not fit");
    }
    throwMismatch(path, "an integer", j);
}

template <class T>
T decodeValue(const Value& j, const CodingPath& path);

template <class R>
R decodeRecord(const Value& j, const CodingPath& path) {
    if (!j.is_object()) throwMismatch(path, "an object", j);
    R record{};
    foundation::forEachField(record, [&](const char* name, auto& member) {
        using M = std::decay_t<decltype(member)>;
        const CodingPath child = path.child(name);
        const auto it = j.find(name);
        if constexpr (IsOptional<M>::value) {
            if (it == j.end() || it->is_null()) member.reset();
            else member = decodeValue<typename M::value_type>(*it, child);
        } else {
            if (it == j.end())
                throwDecoding(DecodingError::Kind::keyNotFound, child, std::string("no value for key \"") + name + "\"");
            member = decodeValue<M>(*it, child);
        }
    });
    return record;
}

template <class T>
T decodeValue(const Value& j, const CodingPath& path) {
    if constexpr (HasJSONHooks<T>) {
        try {
            return T::decodeJSON(j);
        } catch (const DecodingError& e) {
            throw e.under(path.render());
        }
    } else if constexpr (std::is_same_v<T, Value>) {
        return j;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) throwMismatch(path, "a boolean", j);
        return j.get<bool>();
    } else if constexpr (isInteger<T>) {
        return decodeInteger<T>(j, path);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) throwMismatch(path, "a number", j);
        const double d = j.get<double>();
        if (std::is_same_v<T, float> && std::fabs(d) > std::numeric_limits<float>::max())
            throwDecoding(DecodingError::Kind::valueOutOfRange, path, "number " + j.dump() + " does not fit a float");
        return static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) throwMismatch(path, "a string", j);
        return j.get<std::string>();
    } else if constexpr (std::is_same_v<T, foundation::Date>) {
        if (!j.is_number()) throwMismatch(path, "a number of seconds", j);
        return foundation::Date(j.get<double>());
    } else if constexpr (std::is_same_v<T, foundation::UUID>) {
        if (!j.is_string()) throwMismatch(path, "a UUID string", j);
        auto uuid = foundation::UUID::fromString(j.get_ref<const std::string&>());
        if (!uuid) throwDecoding(DecodingError::Kind::dataCorrupted, path, "\"" + j.get<std::string>() + "\" is not a UUID");
        return *uuid;
    } else if constexpr (std::is_same_v<T, Data>) {
        if (!j.is_string()) throwMismatch(path, "a Base64 string", j);
        auto bytes = base64Decode(j.get_ref<const std::string&>());
        if (!bytes) throwDecoding(DecodingError::Kind::dataCorrupted, path, "string is not valid Base64");
        return std::move(*bytes);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(foundation::hasRawEnum<T>, "enumeration needs a RawEnum specialisation");
        using Raw = typename foundation::RawEnum<T>::Raw;
        const Raw raw = decodeValue<Raw>(j, path);
        auto value = foundation::RawEnum<T>::fromRaw(raw);
        if (!value) {
            std::string shown;
            if constexpr (std::is_same_v<Raw, std::string>) shown = "\"" + raw + "\"";
            else shown = std::to_string(raw);
            throwDecoding(DecodingError::Kind::unknownRawValue, path, "unknown raw value " + shown);
        }
        return *value;
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) return std::nullopt;
        return decodeValue<typename T::value_type>(j, path);
    } else if constexpr (IsArray<T>::value) {
        if (!j.is_array()) throwMismatch(path, "an array", j);
        T out;
        out.reserve(j.size());
        size_t i = 0;
        for (const auto& element : j) {
            out.push_back(decodeValue<typename T::value_type>(element, path.element(i)));
            ++i;
        }
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        if (!j.is_object()) throwMismatch(path, "an object", j);
        T out;
        for (const auto& [k, element] : j.items())
            out.emplace(k, decodeValue<typename T::mapped_type>(element, path.child(k)));
        return out;
    } else if constexpr (foundation::hasFields<T>) {
        return decodeRecord<T>(j, path);
    } else {
        static_assert(alwaysFalse<T>, "type has no JSON form");
    }
}

}  // namespace detail

// The JSON value of v (no checks yet: the writer refuses what has no text form).
template <class T>
Value toJSON(const T& v) {
    return detail::encodeValue(v);
}

template <class T>
std::string encode(const T& v, const Profile& profile = Profile::platformDefault()) {
    return write(detail::encodeValue(v), profile);
}

template <class T>
T fromJSON(const Value& j) {
    return detail::decodeValue<T>(j, CodingPath{});
}

template <class T>
T decode(std::string_view text) {
    return fromJSON<T>(parse(text));
}

}  // namespace platform::coding::json
