#pragma once

// One declaration of a record's fields serves every coder (JSON, binary
// property lists, the persistent store):
//
//   struct ClientRecord {
//       UUID id;
//       std::string name;
//       std::optional<Date> archivedAt;
//       static constexpr auto fields() {
//           using R = ClientRecord;
//           return std::make_tuple(field("id", &R::id), field("name", &R::name),
//                                  field("archivedAt", &R::archivedAt));
//       }
//   };
//
// Fields are listed in declaration order; coders keep that order.
// Enumerations with raw values specialise RawEnum.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform::foundation {

template <class C, class M>
struct Field {
    const char* name;
    M C::*member;
    using Class = C;
    using Member = M;
};

template <class C, class M>
constexpr Field<C, M> field(const char* name, M C::*member) {
    return Field<C, M>{name, member};
}

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(T::fields())>> : std::true_type {};
template <class T>
inline constexpr bool hasFields = HasFields<T>::value;

// Calls fn(name, member) for each field of record, in order; works for
// const and non-const records.
template <class R, class Fn>
void forEachField(R& record, Fn&& fn) {
    using Plain = std::remove_const_t<R>;
    std::apply([&](auto&&... f) { (fn(f.name, record.*(f.member)), ...); }, Plain::fields());
}

// Raw-value mapping of an enumeration, one function each way:
//   template <> struct RawEnum<SessionState> {
//       using Raw = std::string;  // or int64_t
//       static Raw toRaw(SessionState);
//       static std::optional<SessionState> fromRaw(const Raw&);
//   };
template <class E>
struct RawEnum;

template <class E, class = void>
struct HasRawEnum : std::false_type {};
template <class E>
struct HasRawEnum<E, std::void_t<typename RawEnum<E>::Raw>> : std::true_type {};
template <class E>
inline constexpr bool hasRawEnum = HasRawEnum<E>::value;

}  // namespace platform::foundation
