#pragma once

// Enumerations of the worker wire records travel as raw-value strings. Each
// one lists its cases once, in declaration order:
//
//   template <> struct WireEnum<DiarizationWorkerState> {
//       static constexpr std::array values{std::pair{DiarizationWorkerState::cold, std::string_view("cold")}, ...};
//   };
//
// and gets its RawEnum (so the record coders read and write it) from that.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/fields.h"

namespace velnor {

template <class E>
struct WireEnum;

template <class E>
concept WireEnumeration = requires { WireEnum<E>::values; };

template <WireEnumeration E>
constexpr std::string_view rawValueOf(E value) {
    for (const auto& [v, raw] : WireEnum<E>::values)
        if (v == value) return raw;
    return {};
}

template <WireEnumeration E>
constexpr std::optional<E> wireEnumFromRaw(std::string_view raw) {
    for (const auto& [v, r] : WireEnum<E>::values)
        if (r == raw) return v;
    return std::nullopt;
}

// Every case in declaration order.
template <WireEnumeration E>
constexpr auto allCases() {
    std::array<E, WireEnum<E>::values.size()> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = WireEnum<E>::values[i].first;
    return out;
}

}  // namespace velnor

namespace platform::foundation {

template <velnor::WireEnumeration E>
struct RawEnum<E> {
    using Raw = std::string;
    static Raw toRaw(E value) { return std::string(velnor::rawValueOf(value)); }
    static std::optional<E> fromRaw(const Raw& raw) { return velnor::wireEnumFromRaw<E>(raw); }
};

}  // namespace platform::foundation
