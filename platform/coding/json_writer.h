#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace platform::coding::json {

using Value = nlohmann::ordered_json;

// How a double with no fractional part is written: 1 or 1.0.
enum class IntegralDoubleStyle { plain, withFraction };

// Output options of the writer. All profiles are compact (no whitespace).
//
// Numbers: integers as integers; doubles as the shortest decimal text that
// reads back as the same double. Magnitudes below 1e-4 or above 2^54 use an
// exponent, written with its sign and at least two digits ("1e-05",
// "1.5e+20"); the integral style applies only to the positional form.
// Negative zero keeps its sign ("-0"). Non-finite numbers fail to encode.
//
// Strings: '"', '\\', \b \f \n \r \t escaped, other control characters as
// \u00XX (lower-case hex), everything else as raw UTF-8; '/' as "\/" when
// escapeSlashes. Invalid UTF-8 fails to encode.
struct Profile {
    bool sortKeys = false;  // byte-wise order of the UTF-8 keys, in every object
    bool escapeSlashes = true;
    IntegralDoubleStyle integralDoubles = IntegralDoubleStyle::plain;

    // The platform's default JSON encoder: declaration order, "\/", 1.0 as 1.
    static Profile platformDefault() { return {}; }
    // The default encoder with sorted keys.
    static Profile sortedKeys() { return {true, true, IntegralDoubleStyle::plain}; }
    // Sorted keys, "/" unescaped: the canonical form fingerprints are taken of.
    static Profile canonical() { return {true, false, IntegralDoubleStyle::plain}; }
};

// Writes value with profile; throws EncodingError naming the offending path.
std::string write(const Value& value, const Profile& profile = Profile::platformDefault());

// The number text the writer uses for a double; throws EncodingError for
// NaN and infinities.
std::string formatDouble(double value, IntegralDoubleStyle style = IntegralDoubleStyle::plain);

}  // namespace platform::coding::json
