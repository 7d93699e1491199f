#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "platform/defaults/property_list.h"
#include "platform/coding/errors.h"

using namespace platform::defaults;
using platform::foundation::Date;
using platform::coding::DecodingError;
using platform::coding::EncodingError;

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
        EXPECT_EQ(out.at(key).type(), value.type()) << key;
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
        Value(Date(-0.25)),                     // within the second before 2001
        Value(Array{Value("ok"), Value(std::string("\xFF"))}),
    };
    for (const auto& v : bad) {
        EXPECT_FALSE(isValidPropertyListValue(v));
        EXPECT_THROW(encodeBinaryPropertyList(Dictionary{{"k", v}}), EncodingError);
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
        EXPECT_THROW(decodePropertyList(in), DecodingError) << in.size();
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
    EXPECT_THROW(decodePropertyList(bytes), DecodingError);
}
