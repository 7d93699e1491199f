#pragma once

// Pieces shared by the JSON and property-list record coders.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::coding {

// Raw bytes; a std::vector<uint8_t> member codes as data, never as an array.
using Data = std::vector<uint8_t>;

// Where the coder is inside a value; lives on the stack and is only turned
// into text when an error is reported.
struct CodingPath {
    const CodingPath* parent = nullptr;
    std::string_view key;  // empty for an index or the root
    size_t index = 0;
    bool isIndex = false;

    CodingPath child(std::string_view k) const { return CodingPath{this, k, 0, false}; }
    CodingPath element(size_t i) const { return CodingPath{this, {}, i, true}; }
    std::string render() const;
};

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUTF8(std::string_view text) noexcept;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class T, class A>
struct IsArray<std::vector<T, A>> : std::bool_constant<!std::is_same_v<T, uint8_t>> {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                  !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
                                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                                  !std::is_same_v<T, wchar_t>;

template <class>
inline constexpr bool alwaysFalse = false;

}  // namespace detail
}  // namespace platform::coding
