#pragma once

// A free-form property-list value and its binary form ("bplist00").
//
// Integers are signed 64-bit (the binary form's own integers). Dates go
// through the backing library's date interface, which holds whole seconds as
// a 32-bit count around 2001 plus microseconds: they must lie in
// 1932-12-13 ... 2069-01-19, are written rounded to the microsecond and read
// back truncated to the microsecond, so a date read back may differ from the
// one written by up to 1.5 microseconds (compare with that tolerance). A date
// within the second before 2001-01-01 cannot be told from one after it on
// reading and is refused when writing. Strings holding U+0000 are refused both
// ways (the library cannot carry them).

#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/coding/coding_support.h"
#include "platform/foundation/date.h"

namespace platform::coding::plist {

class PlistValue {
public:
    using Array = std::vector<PlistValue>;
    using Dictionary = std::map<std::string, PlistValue, std::less<>>;
    enum class Type { string, integer, real, boolean, date, data, array, dictionary };

    PlistValue() : storage_(Dictionary{}) {}
    PlistValue(std::string v) : storage_(std::move(v)) {}
    PlistValue(const char* v) : storage_(std::string(v)) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && (std::is_signed_v<I> || sizeof(I) < sizeof(int64_t)))
    PlistValue(I v) : storage_(static_cast<int64_t>(v)) {}
    PlistValue(double v) : storage_(v) {}
    PlistValue(bool v) : storage_(v) {}
    PlistValue(foundation::Date v) : storage_(v) {}
    PlistValue(Data v) : storage_(std::move(v)) {}
    PlistValue(Array v) : storage_(std::move(v)) {}
    PlistValue(Dictionary v) : storage_(std::move(v)) {}

    Type type() const noexcept { return static_cast<Type>(storage_.index()); }

    // The value when it has type T (std::string, int64_t, double, bool,
    // Date, Data, Array, Dictionary), else nullptr.
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&storage_); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&storage_); }

    // Member of a dictionary, nullptr when absent or not a dictionary.
    const PlistValue* find(std::string_view key) const;

    bool operator==(const PlistValue&) const = default;

    // Binary property list with this value as root; throws EncodingError for
    // invalid UTF-8 text and dates out of the range above.
    std::vector<uint8_t> toBinary() const;
    // Reads a binary property list; DecodingError (dataCorrupted) for
    // anything that is not a well-formed one.
    static PlistValue fromBinary(std::span<const uint8_t> bytes);

    static const char* typeName(Type type) noexcept;

private:
    // Order matches Type.
    std::variant<std::string, int64_t, double, bool, foundation::Date, Data, Array, Dictionary> storage_;
};

}  // namespace platform::coding::plist
