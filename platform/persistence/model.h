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

// What a context keeps of a record as last read from or written to the
// store: a copy, except that a text or data value of at least
// kFingerprintedValueBytes (a transcript, a document) is kept as its length
// and a 128-bit digest, so that a record in use costs little more than the
// record itself. Unique attributes are always copied.
inline constexpr size_t kFingerprintedValueBytes = 1024;

struct ValueFingerprint {
    uint64_t size = 0;
    uint64_t low = 0;
    uint64_t high = 0;
    bool operator==(const ValueFingerprint&) const = default;
};
ValueFingerprint fingerprintBytes(const void* data, size_t size) noexcept;

struct StoredRecord {
    std::shared_ptr<void> record;  // the fingerprinted members left empty
    std::vector<std::pair<size_t, ValueFingerprint>> fingerprints;  // by attribute index, ascending
};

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
    // A record on the heap that the caller owns, made by moving object's
    // values out; and its deletion.
    void* (*moveToNew)(void* object);
    void (*deleteRecord)(void* object);
    void (*assign)(void* target, const void* source);
    // The value of one attribute, by its index in the description.
    Value (*encodeAttribute)(const void* object, size_t index);
    // The stored state of a record, and whether a record (or one of its
    // attributes) still has it.
    StoredRecord (*store)(const void* object);
    bool (*matchesStored)(const void* object, const StoredRecord& stored);
    bool (*attributeMatchesStored)(const void* object, const StoredRecord& stored, size_t index);
    // Sets every member the stored state holds a copy of; the fingerprinted
    // ones are left as they are.
    void (*restoreCopied)(void* object, const StoredRecord& stored);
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

// The bytes of a text or data member (absent optionals have none).
template <class M>
bool valueBytes(const M& m, const void*& data, size_t& size) {
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Blob>) {
        data = m.data();
        size = m.size();
        return true;
    } else if constexpr (isOptionalMember<M>) {
        return m && valueBytes(*m, data, size);
    } else {
        return false;
    }
}

template <PersistentModel R>
bool isUniqueAttribute(std::string_view name) {
    if constexpr (HasUniqueAttributes<R>) {
        for (const char* u : R::uniqueAttributes)
            if (name == u) return true;
    }
    return false;
}

// Calls visit(index, name, member pointer) for every field in order, until it returns false.
template <PersistentModel R, class F>
void visitFields(F&& visit) {
    size_t index = 0;
    bool going = true;
    std::apply([&](auto&&... f) { ((going = going && visit(index++, f.name, f.member)), ...); }, R::fields());
}

template <PersistentModel R>
StoredRecord storeRecord(const void* object) {
    const R& r = *static_cast<const R*>(object);
    auto copy = std::make_shared<R>();
    StoredRecord stored;
    visitFields<R>([&](size_t index, const char* name, auto member) {
        const void* data = nullptr;
        size_t size = 0;
        if (valueBytes(r.*member, data, size) && size >= kFingerprintedValueBytes && !isUniqueAttribute<R>(name))
            stored.fingerprints.emplace_back(index, fingerprintBytes(data, size));
        else
            (*copy).*member = r.*member;
        return true;
    });
    stored.record = std::move(copy);
    return stored;
}

template <PersistentModel R, class M>
bool memberMatches(const R& r, M R::*member, const StoredRecord& stored, size_t index, size_t& cursor) {
    const auto& prints = stored.fingerprints;
    if (cursor < prints.size() && prints[cursor].first == index) {
        const ValueFingerprint& print = prints[cursor++].second;
        const void* data = nullptr;
        size_t size = 0;
        return valueBytes(r.*member, data, size) && size == print.size && fingerprintBytes(data, size) == print;
    }
    return r.*member == static_cast<const R*>(stored.record.get())->*member;
}

template <PersistentModel R>
bool recordMatchesStored(const void* object, const StoredRecord& stored) {
    const R& r = *static_cast<const R*>(object);
    size_t cursor = 0;
    bool same = true;
    visitFields<R>([&](size_t index, const char*, auto member) { return same = memberMatches(r, member, stored, index, cursor); });
    return same;
}

template <PersistentModel R>
bool attributeMatchesStoredRecord(const void* object, const StoredRecord& stored, size_t wanted) {
    const R& r = *static_cast<const R*>(object);
    size_t cursor = 0;
    while (cursor < stored.fingerprints.size() && stored.fingerprints[cursor].first < wanted) ++cursor;
    bool same = true;
    visitFields<R>([&](size_t index, const char*, auto member) {
        if (index != wanted) return true;
        same = memberMatches(r, member, stored, index, cursor);
        return false;
    });
    return same;
}

template <PersistentModel R>
void restoreCopiedMembers(void* object, const StoredRecord& stored) {
    R& r = *static_cast<R*>(object);
    const R& copy = *static_cast<const R*>(stored.record.get());
    size_t cursor = 0;
    visitFields<R>([&](size_t index, const char*, auto member) {
        if (cursor < stored.fingerprints.size() && stored.fingerprints[cursor].first == index) ++cursor;
        else r.*member = copy.*member;
        return true;
    });
}

template <PersistentModel R>
const EntityOps& entityOps() {
    static const EntityOps ops{
        entityDescription<R>(),
        &encodeRecord<R>,
        &decodeRecord<R>,
        [] { return std::static_pointer_cast<void>(std::make_shared<R>()); },
        [](void* o) -> void* { return new R(std::move(*static_cast<R*>(o))); },
        [](void* o) { delete static_cast<R*>(o); },
        [](void* t, const void* s) { *static_cast<R*>(t) = *static_cast<const R*>(s); },
        &encodeRecordAttribute<R>,
        &storeRecord<R>,
        &recordMatchesStored<R>,
        &attributeMatchesStoredRecord<R>,
        &restoreCopiedMembers<R>,
    };
    return ops;
}

}  // namespace detail

}  // namespace platform::persistence
