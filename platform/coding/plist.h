#pragma once

// Binary property-list coding of records declared with
// platform/foundation/fields.h.
//
//   std::vector<uint8_t> bytes = plist::encodeBinary(record);
//   auto r = plist::decodeBinary<Record>(bytes);   // throws DecodingError
//
// Forms: a record is a dictionary keyed by field names; absent optionals are
// left out; integers are signed 64-bit (unsigned members above INT64_MAX
// fail to encode); Date is a property-list date (see plist_value.h for its
// precision and range); UUID is upper-case text (either case read); Data is
// data; enumerations are their raw values; vectors are arrays and
// std::map<std::string, T> dictionaries. A record with its own form provides
//   static PlistValue encodePlist(const R&);  static R decodePlist(const PlistValue&);
//
// Decoding is strict: a missing required key, a wrong type, an integer that
// does not fit the member, or an unknown raw value fails; unknown keys are
// ignored. Integers are accepted for floating-point members.

#include <cmath>
#include <concepts>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/coding/coding_support.h"
#include "platform/coding/errors.h"
#include "platform/coding/plist_value.h"
#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"

namespace platform::coding::plist {

template <class T>
concept HasPlistHooks = requires(const T& t, const PlistValue& v) {
    { T::encodePlist(t) } -> std::convertible_to<PlistValue>;
    { T::decodePlist(v) } -> std::same_as<T>;
};

namespace detail {

using coding::detail::alwaysFalse;
using coding::detail::isInteger;
using coding::detail::IsArray;
using coding::detail::IsOptional;
using coding::detail::IsStringMap;

[[noreturn]] void throwMismatch(const CodingPath& path, const char* expected, const PlistValue& found);
[[noreturn]] void throwDecoding(DecodingError::Kind kind, const CodingPath& path, std::string detail);
[[noreturn]] void throwEncoding(const CodingPath& path, std::string detail);

template <class T>
PlistValue encodeValue(const T& v, const CodingPath& path);

template <class R>
PlistValue encodeRecord(const R& record, const CodingPath& path) {
    PlistValue::Dictionary dict;
    foundation::forEachField(record, [&](const char* name, const auto& member) {
        using M = std::decay_t<decltype(member)>;
        const CodingPath child = path.child(name);
        if constexpr (IsOptional<M>::value) {
            if (member) dict.insert_or_assign(name, encodeValue(*member, child));
        } else {
            dict.insert_or_assign(name, encodeValue(member, child));
        }
    });
    return PlistValue(std::move(dict));
}

template <class T>
PlistValue encodeValue(const T& v, const CodingPath& path) {
    if constexpr (HasPlistHooks<T>) {
        return T::encodePlist(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return PlistValue(v);
    } else if constexpr (isInteger<T>) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
            if (!std::in_range<int64_t>(v)) throwEncoding(path, "unsigned integer " + std::to_string(v) + " exceeds the signed 64-bit range");
        }
        return PlistValue(static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return PlistValue(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return PlistValue(v);
    } else if constexpr (std::is_same_v<T, foundation::Date>) {
        return PlistValue(v);
    } else if constexpr (std::is_same_v<T, foundation::UUID>) {
        return PlistValue(v.uuidString());
    } else if constexpr (std::is_same_v<T, Data>) {
        return PlistValue(v);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(foundation::hasRawEnum<T>, "enumeration needs a RawEnum specialisation");
        return PlistValue(foundation::RawEnum<T>::toRaw(v));
    } else if constexpr (IsArray<T>::value) {
        static_assert(!IsOptional<typename T::value_type>::value, "property lists have no null for array elements");
        PlistValue::Array array;
        array.reserve(v.size());
        size_t i = 0;
        for (const auto& element : v) array.push_back(encodeValue(element, path.element(i++)));
        return PlistValue(std::move(array));
    } else if constexpr (IsStringMap<T>::value) {
        PlistValue::Dictionary dict;
        for (const auto& [k, element] : v) dict.insert_or_assign(k, encodeValue(element, path.child(k)));
        return PlistValue(std::move(dict));
    } else if constexpr (foundation::hasFields<T>) {
        return encodeRecord(v, path);
    } else {
        static_assert(alwaysFalse<T>, "type has no property-list form");
    }
}

template <class T>
T decodeValue(const PlistValue& p, const CodingPath& path);

template <class R>
R decodeRecord(const PlistValue& p, const CodingPath& path) {
    if (p.type() != PlistValue::Type::dictionary) throwMismatch(path, "a dictionary", p);
    R record{};
    foundation::forEachField(record, [&](const char* name, auto& member) {
        using M = std::decay_t<decltype(member)>;
        const CodingPath child = path.child(name);
        const PlistValue* item = p.find(name);
        if constexpr (IsOptional<M>::value) {
            if (!item) member.reset();
            else member = decodeValue<typename M::value_type>(*item, child);
        } else {
            if (!item)
                throwDecoding(DecodingError::Kind::keyNotFound, child, std::string("no value for key \"") + name + "\"");
            member = decodeValue<M>(*item, child);
        }
    });
    return record;
}

template <class T>
T decodeValue(const PlistValue& p, const CodingPath& path) {
    if constexpr (HasPlistHooks<T>) {
        try {
            return T::decodePlist(p);
        } catch (const DecodingError& e) {
            throw e.under(path.render());
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        const bool* b = p.get_if<bool>();
        if (!b) throwMismatch(path, "a boolean", p);
        return *b;
    } else if constexpr (isInteger<T>) {
        const int64_t* i = p.get_if<int64_t>();
        if (!i) throwMismatch(path, "an integer", p);
        if (!std::in_range<T>(*i))
            throwDecoding(DecodingError::Kind::valueOutOfRange, path, "integer " + std::to_string(*i) + " does not fit");
        return static_cast<T>(*i);
    } else if constexpr (std::is_floating_point_v<T>) {
        double d;
        if (const double* r = p.get_if<double>()) d = *r;
        else if (const int64_t* i = p.get_if<int64_t>()) d = static_cast<double>(*i);
        else throwMismatch(path, "a real number", p);
        if (std::is_same_v<T, float> && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            throwDecoding(DecodingError::Kind::valueOutOfRange, path, "number does not fit a float");
        return static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
        const std::string* s = p.get_if<std::string>();
        if (!s) throwMismatch(path, "a string", p);
        return *s;
    } else if constexpr (std::is_same_v<T, foundation::Date>) {
        const foundation::Date* d = p.get_if<foundation::Date>();
        if (!d) throwMismatch(path, "a date", p);
        return *d;
    } else if constexpr (std::is_same_v<T, foundation::UUID>) {
        const std::string* s = p.get_if<std::string>();
        if (!s) throwMismatch(path, "a UUID string", p);
        auto uuid = foundation::UUID::fromString(*s);
        if (!uuid) throwDecoding(DecodingError::Kind::dataCorrupted, path, "\"" + *s + "\" is not a UUID");
        return *uuid;
    } else if constexpr (std::is_same_v<T, Data>) {
        const Data* d = p.get_if<Data>();
        if (!d) throwMismatch(path, "data", p);
        return *d;
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(foundation::hasRawEnum<T>, "enumeration needs a RawEnum specialisation");
        using Raw = typename foundation::RawEnum<T>::Raw;
        const Raw raw = decodeValue<Raw>(p, path);
        auto value = foundation::RawEnum<T>::fromRaw(raw);
        if (!value) {
            std::string shown;
            if constexpr (std::is_same_v<Raw, std::string>) shown = "\"" + raw + "\"";
            else shown = std::to_string(raw);
            throwDecoding(DecodingError::Kind::unknownRawValue, path, "unknown raw value " + shown);
        }
        return *value;
    } else if constexpr (IsArray<T>::value) {
        const PlistValue::Array* array = p.get_if<PlistValue::Array>();
        if (!array) throwMismatch(path, "an array", p);
        T out;
        out.reserve(array->size());
        for (size_t i = 0; i < array->size(); ++i)
            out.push_back(decodeValue<typename T::value_type>((*array)[i], path.element(i)));
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        const PlistValue::Dictionary* dict = p.get_if<PlistValue::Dictionary>();
        if (!dict) throwMismatch(path, "a dictionary", p);
        T out;
        for (const auto& [k, element] : *dict) out.emplace(k, decodeValue<typename T::mapped_type>(element, path.child(k)));
        return out;
    } else if constexpr (foundation::hasFields<T>) {
        return decodeRecord<T>(p, path);
    } else {
        static_assert(alwaysFalse<T>, "type has no property-list form");
    }
}

}  // namespace detail

template <class T>
PlistValue toPlist(const T& v) {
    return detail::encodeValue(v, CodingPath{});
}

template <class T>
T fromPlist(const PlistValue& p) {
    return detail::decodeValue<T>(p, CodingPath{});
}

// The record as a binary property list; EncodingError names the field at fault.
template <class T>
std::vector<uint8_t> encodeBinary(const T& v) {
    return toPlist(v).toBinary();
}

template <class T>
T decodeBinary(std::span<const uint8_t> bytes) {
    return fromPlist<T>(PlistValue::fromBinary(bytes));
}

}  // namespace platform::coding::plist
