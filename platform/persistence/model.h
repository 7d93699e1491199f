#pragma once

// How a record struct (platform/foundation/fields.h) maps to a table:
//
//   struct ClientRecord {
//       UUID id;
//       std::string name;
//       std::optional<Date> archivedAt;
//       static constexpr const char* entityName = "ClientRecord";
//       static constexpr std::array<const char*, 1> uniqueAttributes{"id"};
//       static constexpr auto fields() { ... }
//   };
//
// Member types: bool, signed integers (up to 64 bits), unsigned integers (up
// to 32 bits), double/float, std::string, Date, UUID, std::vector<uint8_t>,
// enumerations with a RawEnum mapping (stored as their raw value), and
// std::optional of any of these (a nullable column).
//
// Reading a stored value that does not fit the member (a NULL in a required
// column, a raw value that names no case, a malformed UUID, an integer out of
// the member's range) fails the fetch with PersistenceError(decodingFailed);
// the row is never half-read into an object.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"
#include "platform/persistence/error.h"
#include "platform/persistence/schema.h"

namespace platform::persistence {

using Blob = std::vector<uint8_t>;
// One stored value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

template <class T, class = void>
struct ColumnTraits;

template <>
struct ColumnTraits<bool> {
    static constexpr AttributeType type = AttributeType::boolean;
    static Value encode(bool v) { return int64_t{v ? 1 : 0}; }
    static bool decode(const Value& v, bool& out) {
        auto* i = std::get_if<int64_t>(&v);
        if (!i || (*i != 0 && *i != 1)) return false;
        out = *i == 1;
        return true;
    }
};

template <class T>
struct ColumnTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static_assert(std::is_signed_v<T> || sizeof(T) < 8, "unsigned 64-bit members do not fit an SQLite integer");
    static constexpr AttributeType type = AttributeType::integer;
    static Value encode(T v) { return static_cast<int64_t>(v); }
    static bool decode(const Value& v, T& out) {
        auto* i = std::get_if<int64_t>(&v);
        if (!i) return false;
        if (*i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            *i > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(*i);
        return true;
    }
};

template <class T>
struct ColumnTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr AttributeType type = AttributeType::real;
    static Value encode(T v) { return static_cast<double>(v); }
    static bool decode(const Value& v, T& out) {
        if (auto* d = std::get_if<double>(&v)) { out = static_cast<T>(*d); return true; }
        if (auto* i = std::get_if<int64_t>(&v)) { out = static_cast<T>(*i); return true; }
        return false;
    }
};

template <>
struct ColumnTraits<std::string> {
    static constexpr AttributeType type = AttributeType::string;
    static Value encode(const std::string& v) { return v; }
    static bool decode(const Value& v, std::string& out) {
        auto* s = std::get_if<std::string>(&v);
        if (!s) return false;
        out = *s;
        return true;
    }
};

template <>
struct ColumnTraits<foundation::Date> {
    static constexpr AttributeType type = AttributeType::date;
    static Value encode(const foundation::Date& v) { return v.timeIntervalSinceReferenceDate(); }
    static bool decode(const Value& v, foundation::Date& out) {
        double d = 0;
        if (!ColumnTraits<double>::decode(v, d)) return false;
        out = foundation::Date(d);
        return true;
    }
};

template <>
struct ColumnTraits<foundation::UUID> {
    static constexpr AttributeType type = AttributeType::uuid;
    static Value encode(const foundation::UUID& v) { return v.uuidString(); }
    static bool decode(const Value& v, foundation::UUID& out) {
        auto* s = std::get_if<std::string>(&v);
        if (!s) return false;
        auto parsed = foundation::UUID::fromString(*s);
        if (!parsed) return false;
        out = *parsed;
        return true;
    }
};

template <>
struct ColumnTraits<Blob> {
    static constexpr AttributeType type = AttributeType::data;
    static Value encode(const Blob& v) { return v; }
    static bool decode(const Value& v, Blob& out) {
        auto* b = std::get_if<Blob>(&v);
        if (!b) return false;
        out = *b;
        return true;
    }
};

template <class E>
struct ColumnTraits<E, std::enable_if_t<std::is_enum_v<E> && foundation::hasRawEnum<E>>> {
    using Raw = typename foundation::RawEnum<E>::Raw;
    static constexpr AttributeType type = ColumnTraits<Raw>::type;
    static Value encode(E v) { return ColumnTraits<Raw>::encode(foundation::RawEnum<E>::toRaw(v)); }
    static bool decode(const Value& v, E& out) {
        Raw raw{};
        if (!ColumnTraits<Raw>::decode(v, raw)) return false;
        auto e = foundation::RawEnum<E>::fromRaw(raw);
        if (!e) return false;
        out = *e;
        return true;
    }
};

template <class T>
struct ColumnTraits<std::optional<T>> {
    static constexpr AttributeType type = ColumnTraits<T>::type;
    static Value encode(const std::optional<T>& v) { return v ? ColumnTraits<T>::encode(*v) : Value{}; }
    static bool decode(const Value& v, std::optional<T>& out) {
        if (std::holds_alternative<std::monostate>(v)) { out.reset(); return true; }
        T inner{};
        if (!ColumnTraits<T>::decode(v, inner)) return false;
        out = std::move(inner);
        return true;
    }
};

template <class T>
inline constexpr bool isOptionalMember = false;
template <class T>
inline constexpr bool isOptionalMember<std::optional<T>> = true;

template <class R>
concept PersistentModel = foundation::hasFields<R> && std::is_default_constructible_v<R> && requires {
    { R::entityName } -> std::convertible_to<const char*>;
};

template <class R>
concept HasUniqueAttributes = requires { R::uniqueAttributes; };

// A record may name attributes whose schema default is the value a
// default-constructed record holds:
//   static constexpr auto defaultedAttributes = std::to_array<const char*>({"enabled"});
template <class R>
concept HasDefaultedAttributes = requires { R::defaultedAttributes; };

namespace detail {
inline std::optional<AttributeDefault> storedDefault(const Value& v) {
    if (auto* i = std::get_if<int64_t>(&v)) return AttributeDefault{*i};
    if (auto* d = std::get_if<double>(&v)) return AttributeDefault{*d};
    if (auto* s = std::get_if<std::string>(&v)) return AttributeDefault{*s};
    return std::nullopt;
}
}  // namespace detail

// The description the store keeps for a record type.
template <PersistentModel R>
EntityDescription entityDescription() {
    EntityDescription e;
    e.name = R::entityName;
    std::apply(
        [&](auto&&... f) {
            (e.attributes.push_back(AttributeDescription{
                 f.name, ColumnTraits<typename std::decay_t<decltype(f)>::Member>::type,
                 isOptionalMember<typename std::decay_t<decltype(f)>::Member>}),
             ...);
        },
        R::fields());
    if constexpr (HasUniqueAttributes<R>)
        for (const char* u : R::uniqueAttributes) e.uniqueAttributes.emplace_back(u);
    if constexpr (HasDefaultedAttributes<R>) {
        const R prototype{};
        for (std::string_view name : R::defaultedAttributes) {
            bool found = false;
            std::apply(
                [&](auto&&... f) {
                    auto take = [&](auto&& fd, size_t index) {
                        if (found || name != fd.name) return;
                        using M = typename std::decay_t<decltype(fd)>::Member;
                        auto stored = ColumnTraits<M>::encode(prototype.*(fd.member));
                        e.attributes[index].defaultValue = detail::storedDefault(stored);
                        found = e.attributes[index].defaultValue.has_value();
                    };
                    size_t index = 0;
                    (take(f, index++), ...);
                },
                R::fields());
            if (!found)
                throw PersistenceError(PersistenceError::Kind::invalidModel,
                                       "default of " + std::string(name) + " in " + R::entityName +
                                           " names no attribute or has no column value");
        }
    }
    return e;
}

// The descriptions of several record types, in order (a version's models).
template <PersistentModel... R>
std::vector<EntityDescription> models() {
    return {entityDescription<R>()...};
}

// The attribute name of a member, or nullptr when the member is not a field.
template <class R, class M>
const char* attributeName(M R::*member) {
    const char* found = nullptr;
    std::apply(
        [&](auto&&... f) {
            auto check = [&](auto&& fd) {
                if constexpr (std::is_same_v<typename std::decay_t<decltype(fd)>::Member, M>)
                    if (!found && fd.member == member) found = fd.name;
            };
            (check(f), ...);
        },
        R::fields());
    return found;
}

namespace detail {

// Type-erased access to one record type, so the context keeps objects of
// every type in one identity map.
struct EntityOps {
    EntityDescription description;
    std::vector<Value> (*encode)(const void* object);
    // Decodes values into a fresh record and moves it into object; returns
    // the index of the first value that does not fit, or -1.
    int (*decode)(void* object, const std::vector<Value>& values);
    std::shared_ptr<void> (*make)();
    std::shared_ptr<void> (*clone)(const void* object);
    // A copy on the heap that the caller owns, and its deletion.
    void* (*newCopy)(const void* object);
    void (*deleteRecord)(void* object);
    void (*assign)(void* target, const void* source);
    // Field by field; cheaper than encoding both.
    bool (*equal)(const void* a, const void* b);
    // The value of one attribute, by its index in the description.
    Value (*encodeAttribute)(const void* object, size_t index);
};

template <PersistentModel R>
Value encodeRecordAttribute(const void* object, size_t index) {
    const R& r = *static_cast<const R*>(object);
    Value out;
    size_t i = 0;
    foundation::forEachField(r, [&](const char*, const auto& m) {
        if (i++ == index) out = ColumnTraits<std::decay_t<decltype(m)>>::encode(m);
    });
    return out;
}

template <PersistentModel R>
std::vector<Value> encodeRecord(const void* object) {
    const R& r = *static_cast<const R*>(object);
    std::vector<Value> values;
    values.reserve(std::tuple_size_v<decltype(R::fields())>);
    foundation::forEachField(r, [&](const char*, const auto& m) {
        values.push_back(ColumnTraits<std::decay_t<decltype(m)>>::encode(m));
    });
    return values;
}

template <PersistentModel R>
int decodeRecord(void* object, const std::vector<Value>& values) {
    R fresh{};
    int index = 0;
    int bad = -1;
    foundation::forEachField(fresh, [&](const char*, auto& m) {
        if (bad < 0 && (static_cast<size_t>(index) >= values.size() ||
                        !ColumnTraits<std::decay_t<decltype(m)>>::decode(values[static_cast<size_t>(index)], m)))
            bad = index;
        ++index;
    });
    if (bad < 0) *static_cast<R*>(object) = std::move(fresh);
    return bad;
}

template <PersistentModel R>
bool recordsEqual(const void* a, const void* b) {
    const R& x = *static_cast<const R*>(a);
    const R& y = *static_cast<const R*>(b);
    return std::apply([&](auto&&... f) { return ((x.*(f.member) == y.*(f.member)) && ...); }, R::fields());
}

template <PersistentModel R>
const EntityOps& entityOps() {
    static const EntityOps ops{
        entityDescription<R>(),
        &encodeRecord<R>,
        &decodeRecord<R>,
        [] { return std::static_pointer_cast<void>(std::make_shared<R>()); },
        [](const void* o) { return std::static_pointer_cast<void>(std::make_shared<R>(*static_cast<const R*>(o))); },
        [](const void* o) -> void* { return new R(*static_cast<const R*>(o)); },
        [](void* o) { delete static_cast<R*>(o); },
        [](void* t, const void* s) { *static_cast<R*>(t) = *static_cast<const R*>(s); },
        &recordsEqual<R>,
        &encodeRecordAttribute<R>,
    };
    return ops;
}

}  // namespace detail

}  // namespace platform::persistence
