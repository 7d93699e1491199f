#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/foundation/date.h"

namespace platform::defaults {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<uint8_t>;

// A property-list value as preferences store it: string, integer, real,
// boolean, date, data, array or dictionary with string keys.
class Value {
public:
    enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

    Value() : v_(std::string()) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(bool b) : v_(b) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                            !std::is_same_v<I, char>, int> = 0>
    Value(I i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(foundation::Date d) : v_(d) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    // Integers, reals and booleans are all numbers, as the platform sees them.
    bool isNumber() const noexcept;

    // The held value when it has that kind, else null.
    const std::string* asString() const noexcept { return std::get_if<std::string>(&v_); }
    const int64_t* asInteger() const noexcept { return std::get_if<int64_t>(&v_); }
    const double* asReal() const noexcept { return std::get_if<double>(&v_); }
    const bool* asBoolean() const noexcept { return std::get_if<bool>(&v_); }
    const foundation::Date* asDate() const noexcept { return std::get_if<foundation::Date>(&v_); }
    const Data* asData() const noexcept { return std::get_if<Data>(&v_); }
    const Array* asArray() const noexcept { return std::get_if<Array>(&v_); }
    const Dictionary* asDictionary() const noexcept { return std::get_if<Dictionary>(&v_); }

    // Equality by content. Numbers compare by numeric value whatever their
    // kind (true equals 1, 2 equals 2.0), as the platform's number objects do.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::string, int64_t, double, bool, foundation::Date, Data, Array, Dictionary> v_;
};

}  // namespace platform::defaults
