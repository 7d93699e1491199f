#include "platform/defaults/value.h"

#include <cmath>
#include <limits>

namespace platform::defaults {

bool Value::isNumber() const noexcept {
    auto k = kind();
    return k == Kind::Integer || k == Kind::Real || k == Kind::Boolean;
}

namespace {

// Compares two numbers exactly: an integer and a real are equal only when
// the real is integral and has that same value (no rounding through double).
bool numbersEqual(const Value& a, const Value& b) {
    auto asInt = [](const Value& v, int64_t& out) {
        if (auto* i = v.asInteger()) { out = *i; return true; }
        if (auto* b = v.asBoolean()) { out = *b ? 1 : 0; return true; }
        return false;
    };
    int64_t ia = 0, ib = 0;
    bool aInt = asInt(a, ia), bInt = asInt(b, ib);
    if (aInt && bInt) return ia == ib;
    if (!aInt && !bInt) return *a.asReal() == *b.asReal();
    int64_t i = aInt ? ia : ib;
    double d = aInt ? *b.asReal() : *a.asReal();
    // 2^63 is exactly representable; anything at or above it exceeds int64.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return false;
    }
    return static_cast<int64_t>(d) == i;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) return numbersEqual(a, b);
    return a.v_ == b.v_;
}

}  // namespace platform::defaults
