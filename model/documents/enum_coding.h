#pragma once

// Raw-value tables for the enumerations of the stored documents, in the same
// form as the session enumerations so rawValue/fromRawValue/allCases and the
// coders work for them alike.

#include <array>
#include <utility>

#include "model/session_enums.h"

// Inside namespace velnor: VELNOR_RAW_CASES(E, {E::a, "a"}, {E::b, "b"})
#define VELNOR_RAW_CASES(E, ...)                                                                  \
    template <>                                                                                   \
    struct EnumCases<E> {                                                                         \
        static const auto& table() {                                                              \
            static const auto t = std::to_array<std::pair<E, const char*>>({__VA_ARGS__});        \
            return t;                                                                             \
        }                                                                                         \
    };

// Inside namespace platform::foundation: lets the coders read and write E by raw string.
#define VELNOR_CODED_ENUM(E)                                                                      \
    template <>                                                                                   \
    struct RawEnum<E> {                                                                           \
        using Raw = std::string;                                                                  \
        static Raw toRaw(E v) { return velnor::rawValue(v); }                                     \
        static std::optional<E> fromRaw(const Raw& r) { return velnor::fromRawValue<E>(r); }      \
    };
