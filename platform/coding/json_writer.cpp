#include "platform/coding/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/coding/coding_support.h"
#include "platform/coding/errors.h"

namespace platform::coding::json {

namespace {

constexpr double kExponentAbove = 18014398509481984.0;  // 2^54

void appendEscaped(std::string& out, std::string_view text, bool escapeSlashes, const CodingPath& path) {
    if (!isValidUTF8(text))
        throw EncodingError(EncodingError::Kind::invalidValue, path.render(), "string is not valid UTF-8");
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '/':
                if (escapeSlashes) out += "\\/";
                else out += '/';
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

template <class I>
void appendInteger(std::string& out, I v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void writeValue(std::string& out, const Value& value, const Profile& profile, const CodingPath& path) {
    switch (value.type()) {
        case Value::value_t::null: out += "null"; return;
        case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Value::value_t::number_integer: appendInteger(out, value.get<int64_t>()); return;
        case Value::value_t::number_unsigned: appendInteger(out, value.get<uint64_t>()); return;
        case Value::value_t::number_float: {
            const double d = value.get<double>();
            if (!std::isfinite(d))
                throw EncodingError(EncodingError::Kind::invalidValue, path.render(),
                                    "number is not finite (" + std::string(std::isnan(d) ? "nan" : "inf") + ")");
            out += formatDouble(d, profile.integralDoubles);
            return;
        }
        case Value::value_t::string:
            appendEscaped(out, value.get_ref<const std::string&>(), profile.escapeSlashes, path);
            return;
        case Value::value_t::array: {
            out += '[';
            size_t i = 0;
            for (const auto& element : value) {
                if (i) out += ',';
                writeValue(out, element, profile, path.element(i));
                ++i;
            }
            out += ']';
            return;
        }
        case Value::value_t::object: {
            out += '{';
            std::vector<std::pair<const std::string*, const Value*>> members;
            members.reserve(value.size());
            for (const auto& [k, v] : value.items()) members.emplace_back(&k, &v);
            if (profile.sortKeys) {
                // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
                std::sort(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return *a.first < *b.first; });
            }
            bool first = true;
            for (const auto& [k, v] : members) {
                if (!first) out += ',';
                first = false;
                const CodingPath child = path.child(*k);
                appendEscaped(out, *k, profile.escapeSlashes, child);
                out += ':';
                writeValue(out, *v, profile, child);
            }
            out += '}';
            return;
        }
        case Value::value_t::binary:
        case Value::value_t::discarded:
            throw EncodingError(EncodingError::Kind::invalidValue, path.render(), "value has no JSON form");
    }
}

}  // namespace

std::string formatDouble(double value, IntegralDoubleStyle style) {
    if (!std::isfinite(value))
        throw EncodingError(EncodingError::Kind::invalidValue, {}, "number is not finite");
    const bool fraction = style == IntegralDoubleStyle::withFraction;
    if (value == 0) return std::string(std::signbit(value) ? "-0" : "0") + (fraction ? ".0" : "");

    // Shortest round-trip digits and exponent: d.ddde±X.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int pointAt = exponent + 1;  // value = 0.digits x 10^pointAt

    std::string out = negative ? "-" : "";
    if (pointAt < -3 || std::fabs(value) > kExponentAbove) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int mag = std::abs(exponent);
        if (mag < 10) out += '0';
        out += std::to_string(mag);
        return out;
    }
    const int n = static_cast<int>(digits.size());
    if (pointAt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-pointAt), '0');
        out += digits;
    } else if (pointAt >= n) {
        out += digits;
        out.append(static_cast<size_t>(pointAt - n), '0');
        if (fraction) out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(pointAt));
        out += '.';
        out.append(digits, static_cast<size_t>(pointAt));
    }
    return out;
}

std::string write(const Value& value, const Profile& profile) {
    std::string out;
    writeValue(out, value, profile, CodingPath{});
    return out;
}

}  // namespace platform::coding::json
