#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "platform/defaults/property_list.h"
#include "platform/foundation/error.h"

using namespace platform::defaults;
using platform::foundation::Date;
using platform::foundation::PlatformError;

namespace {

Dictionary sample() {
    return Dictionary{
        {"string", Value("plain")},
        {"unicode", Value("Zürich – 東京 🎧")},
        {"empty", Value("")},
        {"zero", Value(0)},
        {"small", Value(7)},
        {"negative", Value(-42)},
        {"min", Value(std::numeric_limits<int64_t>::min())},
        {"max", Value(std::numeric_limits<int64_t>::max())},
        {"real", Value(0.1)},
        {"realFloatExact", Value(2.5)},
        {"true", Value(true)},
        {"false", Value(false)},
        {"date", Value(Date(740000000.25))},
        {"dateBefore2001", Value(Date(-1000.5))},
        {"dateJustBefore2001", Value(Date(-0.25))},
        {"dateJustAfter2001", Value(Date(0.25))},
        {"dateWhole", Value(Date(-86400))},
        {"data", Value(Data{0, 1, 2, 255})},
        {"emptyData", Value(Data{})},
        {"array", Value(Array{Value("a"), Value(1), Value(Array{}), Value(Dictionary{})})},
        {"dictionary", Value(Dictionary{{"inner", Value(Dictionary{{"k", Value(false)}})}})},
        {"", Value("empty key")},
    };
}

}  // namespace

TEST(PropertyList, BinaryRoundTripKeepsKindsAndValues) {
    Dictionary in = sample();
    auto bytes = encodeBinaryPropertyList(in);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::memcmp(bytes.data(), "bplist00", 8), 0);

    Dictionary out = decodePropertyList(bytes);
    ASSERT_EQ(out.size(), in.size());
    for (const auto& [key, value] : in) {
        ASSERT_TRUE(out.count(key)) << key;
        EXPECT_EQ(out.at(key).kind(), value.kind()) << key;
        EXPECT_TRUE(out.at(key) == value) << key;
    }
}

TEST(PropertyList, RejectsValuesTheFormatCannotHold) {
    const Value bad[] = {
        Value(std::string("nul\0inside", 10)),
        Value(std::string("\xC3\x28")),          // broken sequence
        Value(std::string("\xED\xA0\x80")),      // surrogate
        Value(std::string("\xC0\xAF")),          // overlong
        Value(std::string("\xE2\x82")),          // truncated
        Value(Date(3.0e9)),                     // beyond 2069
        Value(Date(std::numeric_limits<double>::quiet_NaN())),
        Value(Array{Value("ok"), Value(std::string("\xFF"))}),
    };
    for (const auto& v : bad) {
        EXPECT_FALSE(isValidPropertyListValue(v));
        try {
            encodeBinaryPropertyList(Dictionary{{"k", v}});
            ADD_FAILURE() << "encoded an invalid value";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), "cocoa");
        }
    }
    EXPECT_FALSE(isValidPropertyListValue(Value(Dictionary{{std::string("\xFF"), Value(1)}})));
    EXPECT_TRUE(isValidPropertyListValue(Value("Grüße")));
}

TEST(PropertyList, UnreadableInputIsAnError) {
    auto array = encodeBinaryPropertyList(Dictionary{});
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        {'b', 'p', 'l', 'i', 's', 't', '0', '0'},
        {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'},
        std::vector<uint8_t>(array.begin(), array.end() - 5),  // truncated trailer
    };
    for (const auto& in : inputs) {
        EXPECT_THROW(decodePropertyList(in), PlatformError) << in.size();
    }
}

TEST(PropertyList, RootMustBeADictionary) {
    // bplist00 holding the single string "a": object table, offset table, trailer.
    std::vector<uint8_t> bytes = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x51, 'a', 8};
    std::vector<uint8_t> trailer(32, 0);
    trailer[6] = 1;   // offset size
    trailer[7] = 1;   // reference size
    trailer[15] = 1;  // object count
    trailer[31] = 10; // offset table start
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    EXPECT_THROW(decodePropertyList(bytes), PlatformError);
}

TEST(Value, NumbersCompareByValueAcrossKinds) {
    struct Case {
        Value a, b;
        bool equal;
    };
    const Case cases[] = {
        {Value(true), Value(1), true},
        {Value(false), Value(0.0), true},
        {Value(2), Value(2.0), true},
        {Value(2), Value(2.5), false},
        {Value(std::numeric_limits<int64_t>::max()), Value(9223372036854775808.0), false},
        {Value(1), Value("1"), false},
        {Value(Array{Value(1)}), Value(Array{Value(true)}), true},
        {Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"b", Value(1)}}), false},
        {Value(Data{1}), Value(Data{1}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal);
}
