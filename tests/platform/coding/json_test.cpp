#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/coding/base64.h"
#include "platform/coding/json.h"

namespace {

using platform::coding::Data;
using platform::coding::DecodingError;
using platform::coding::EncodingError;
using platform::foundation::Date;
using platform::foundation::field;
using platform::foundation::UUID;
namespace json = platform::coding::json;
using json::IntegralDoubleStyle;
using json::Profile;
using json::Value;

enum class Mood { calm, tense };
enum class Level { low, high };

}  // namespace

template <>
struct platform::foundation::RawEnum<Mood> {
    using Raw = std::string;
    static Raw toRaw(Mood m) { return m == Mood::calm ? "calm" : "tense"; }
    static std::optional<Mood> fromRaw(const Raw& r) {
        if (r == "calm") return Mood::calm;
        if (r == "tense") return Mood::tense;
        return std::nullopt;
    }
};

template <>
struct platform::foundation::RawEnum<Level> {
    using Raw = int64_t;
    static Raw toRaw(Level l) { return l == Level::low ? 1 : 2; }
    static std::optional<Level> fromRaw(const Raw& r) {
        if (r == 1) return Level::low;
        if (r == 2) return Level::high;
        return std::nullopt;
    }
};

namespace {

struct Inner {
    std::string label;
    std::optional<int32_t> count;
    bool operator==(const Inner&) const = default;
    static constexpr auto fields() {
        return std::make_tuple(field("label", &Inner::label), field("count", &Inner::count));
    }
};

struct Golden {
    UUID id;
    std::string title;
    Date createdAt;
    std::optional<Date> endedAt;
    Data blob;
    Mood mood = Mood::calm;
    Level level = Level::low;
    Inner inner;
    std::vector<double> numbers;
    int64_t big = 0;
    uint64_t huge = 0;
    bool flag = false;
    std::map<std::string, int> tallies;
    Value extra;
    bool operator==(const Golden&) const = default;
    static constexpr auto fields() {
        using R = Golden;
        return std::make_tuple(field("id", &R::id), field("title", &R::title), field("createdAt", &R::createdAt),
                               field("endedAt", &R::endedAt), field("blob", &R::blob), field("mood", &R::mood),
                               field("level", &R::level), field("inner", &R::inner), field("numbers", &R::numbers),
                               field("big", &R::big), field("huge", &R::huge), field("flag", &R::flag),
                               field("tallies", &R::tallies), field("extra", &R::extra));
    }
};

Golden goldenRecord() {
    Golden g;
    g.id = *UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    g.title = "a/b \"q\" \xC3\xA9\n\x01\t";
    g.createdAt = Date(700000000.5);
    g.blob = {0x00, 0xFF, 0x10};
    g.mood = Mood::tense;
    g.level = Level::high;
    g.inner = {"x/y", 3};
    g.numbers = {1.0, 0.1, -0.0, 1e-05, 2.5e20, 123456.789};
    g.big = std::numeric_limits<int64_t>::min();
    g.huge = std::numeric_limits<uint64_t>::max();
    g.flag = true;
    g.tallies = {{"b", 2}, {"a", 1}};
    g.extra = Value::parse(R"({"z":1,"y":[true,null]})");
    return g;
}

TEST(JSONWriter, GoldenBytesForEachProfile) {
    const Golden g = goldenRecord();
    EXPECT_EQ(json::encode(g),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","title":"a\/b \"q\" )"
              "\xC3\xA9"
              R"(\n\u0001\t","createdAt":700000000.5,"blob":"AP8Q","mood":"tense","level":2,)"
              R"("inner":{"label":"x\/y","count":3},"numbers":[1,0.1,-0,1e-05,2.5e+20,123456.789],)"
              R"("big":-9223372036854775808,"huge":18446744073709551615,"flag":true,"tallies":{"a":1,"b":2},)"
              R"("extra":{"z":1,"y":[true,null]}})");
    EXPECT_EQ(json::encode(g, Profile::sortedKeys()),
              R"({"big":-9223372036854775808,"blob":"AP8Q","createdAt":700000000.5,"extra":{"y":[true,null],"z":1},)"
              R"("flag":true,"huge":18446744073709551615,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("inner":{"count":3,"label":"x\/y"},"level":2,"mood":"tense",)"
              R"("numbers":[1,0.1,-0,1e-05,2.5e+20,123456.789],"tallies":{"a":1,"b":2},"title":"a\/b \"q\" )"
              "\xC3\xA9"
              R"(\n\u0001\t"})");
    EXPECT_EQ(json::encode(g, Profile::canonical()),
              R"({"big":-9223372036854775808,"blob":"AP8Q","createdAt":700000000.5,"extra":{"y":[true,null],"z":1},)"
              R"("flag":true,"huge":18446744073709551615,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("inner":{"count":3,"label":"x/y"},"level":2,"mood":"tense",)"
              R"("numbers":[1,0.1,-0,1e-05,2.5e+20,123456.789],"tallies":{"a":1,"b":2},"title":"a/b \"q\" )"
              "\xC3\xA9"
              R"(\n\u0001\t"})");

    Profile fractions = Profile::sortedKeys();
    fractions.integralDoubles = IntegralDoubleStyle::withFraction;
    EXPECT_EQ(json::write(Value::parse(R"({"n":[1.0,-0.0,2.5,3]})"), fractions), R"({"n":[1.0,-0.0,2.5,3]})");
}

TEST(JSONWriter, SortsKeysBytewiseInEveryObject) {
    // Upper case before lower case, ASCII before any multi-byte UTF-8 key.
    Value v = Value::parse(R"({"z":{"b":1,"B":2},"\u00e9":0,"a":[{"y":1,"x":2}],"Z":3})");
    EXPECT_EQ(json::write(v, Profile::canonical()), "{\"Z\":3,\"a\":[{\"x\":2,\"y\":1}],\"z\":{\"B\":2,\"b\":1},\"\xC3\xA9\":0}");
    EXPECT_EQ(json::write(v), "{\"z\":{\"b\":1,\"B\":2},\"\xC3\xA9\":0,\"a\":[{\"y\":1,\"x\":2}],\"Z\":3}");
}

TEST(JSONWriter, EscapesStrings) {
    struct Case {
        std::string in, platformDefault, canonical;
    };
    const std::vector<Case> cases = {
        {"\"\\", R"("\"\\")", R"("\"\\")"},
        {"/", R"("\/")", R"("/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        {std::string("\x00\x1f\x0b", 3), R"("\u0000\u001f\u000b")", R"("\u0000\u001f\u000b")"},
        {"\x7f", "\"\x7f\"", "\"\x7f\""},
        // é, €, U+1F600 and U+2028 stay raw UTF-8.
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\"",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::write(Value(c.in)), c.platformDefault) << c.platformDefault;
        EXPECT_EQ(json::write(Value(c.in), Profile::canonical()), c.canonical) << c.canonical;
    }
}

TEST(JSONWriter, RefusesWhatHasNoJSONText) {
    struct Case {
        const char* name;
        Value value;
        std::string path;
    };
    Value nanInArray = Value::array({1, std::nan("")});
    Value infInObject = {{"a", {{"b", std::numeric_limits<double>::infinity()}}}};
    Value negInf = -std::numeric_limits<double>::infinity();
    Value badString = {{"k", std::string("\xC3\x28")}};
    Value badKey = Value::object();
    badKey[std::string("\xFF")] = 1;
    Value overlong = std::string("\xC0\xAF");        // overlong "/"
    Value surrogate = std::string("\xED\xA0\x80");   // U+D800
    Value truncated = std::string("ok\xE2\x82");     // cut multi-byte sequence
    Value beyond = std::string("\xF4\x90\x80\x80");  // above U+10FFFF
    const std::vector<Case> cases = {
        {"nan", nanInArray, "[1]"},        {"inf", infInObject, "a.b"},        {"-inf", negInf, ""},
        {"bad string", badString, "k"},    {"bad key", badKey, "\xFF"},        {"overlong", overlong, ""},
        {"surrogate", surrogate, ""},      {"truncated", truncated, ""},       {"beyond", beyond, ""},
    };
    for (const auto& c : cases) {
        for (const Profile& p : {Profile::platformDefault(), Profile::sortedKeys(), Profile::canonical()}) {
            try {
                json::write(c.value, p);
                ADD_FAILURE() << c.name << " encoded";
            } catch (const EncodingError& e) {
                EXPECT_EQ(e.kind(), EncodingError::Kind::invalidValue) << c.name;
                EXPECT_EQ(e.codingPath(), c.path) << c.name;
                EXPECT_FALSE(e.message().empty());
            }
        }
    }
    Golden g = goldenRecord();
    g.numbers[2] = std::numeric_limits<double>::quiet_NaN();
    try {
        json::encode(g);
        ADD_FAILURE() << "NaN member encoded";
    } catch (const EncodingError& e) {
        EXPECT_EQ(e.codingPath(), "numbers[2]");
    }
}

TEST(JSONWriter, FormatsDoublesShortestWithDocumentedExponents) {
    struct Case {
        double value;
        const char* plain;
        const char* withFraction;
    };
    const std::vector<Case> cases = {
        {0.0, "0", "0.0"},
        {-0.0, "-0", "-0.0"},
        {1.0, "1", "1.0"},
        {-2.0, "-2", "-2.0"},
        {0.1, "0.1", "0.1"},
        {-1.5, "-1.5", "-1.5"},
        {1e-4, "0.0001", "0.0001"},
        {1e-5, "1e-05", "1e-05"},
        {-1.5e-7, "-1.5e-07", "-1.5e-07"},
        {123456.789, "123456.789", "123456.789"},
        {700000000.123457, "700000000.123457", "700000000.123457"},
        {9007199254740992.0, "9007199254740992", "9007199254740992.0"},
        {1e16, "10000000000000000", "10000000000000000.0"},
        {18014398509481984.0, "18014398509481984", "18014398509481984.0"},  // 2^54, last positional
        {36028797018963968.0, "3.602879701896397e+16", "3.602879701896397e+16"},
        {1e300, "1e+300", "1e+300"},
        {5e-324, "5e-324", "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::formatDouble(c.value), c.plain);
        EXPECT_EQ(json::formatDouble(c.value, IntegralDoubleStyle::withFraction), c.withFraction);
    }
    EXPECT_THROW(json::formatDouble(std::nan("")), EncodingError);
}

TEST(JSONWriter, DoubleTextReadsBackToTheSameValue) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        for (auto style : {IntegralDoubleStyle::plain, IntegralDoubleStyle::withFraction}) {
            const std::string text = json::formatDouble(d, style);
            ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
            ASSERT_EQ(Value::parse(text).get<double>(), d) << text;
        }
    }
}

TEST(JSONDecoding, RoundTripsAndAcceptsTheLenientForms) {
    const Golden g = goldenRecord();
    EXPECT_EQ(json::decode<Golden>(json::encode(g)), g);
    for (const Profile& p : {Profile::sortedKeys(), Profile::canonical()}) {
        // The passthrough value keeps the order it was written in.
        Golden back = json::decode<Golden>(json::encode(g, p));
        EXPECT_EQ(json::write(back.extra), R"({"y":[true,null],"z":1})");
        back.extra = g.extra;
        EXPECT_EQ(back, g);
    }

    Value v = json::toJSON(g);
    v["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";  // lower case
    v["endedAt"] = nullptr;                               // explicit null
    v["unknown"] = {{"ignored", true}};
    v["inner"]["count"] = 3.0;  // integral number written with a fraction
    EXPECT_EQ(json::fromJSON<Golden>(v), g);

    v["endedAt"] = 12.25;
    EXPECT_EQ(json::fromJSON<Golden>(v).endedAt, Date(12.25));
    v["inner"].erase("count");
    EXPECT_EQ(json::fromJSON<Golden>(v).inner.count, std::nullopt);
}

TEST(JSONDecoding, RefusesTheWholeDocument) {
    using K = DecodingError::Kind;
    struct Case {
        const char* name;
        std::function<void(Value&)> change;
        K kind;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"missing key", [](Value& v) { v.erase("title"); }, K::keyNotFound, "title"},
        {"missing nested key", [](Value& v) { v["inner"].erase("label"); }, K::keyNotFound, "inner.label"},
        {"null for required", [](Value& v) { v["title"] = nullptr; }, K::typeMismatch, "title"},
        {"number for string", [](Value& v) { v["title"] = 5; }, K::typeMismatch, "title"},
        {"integer for bool", [](Value& v) { v["flag"] = 1; }, K::typeMismatch, "flag"},
        {"string for date", [](Value& v) { v["createdAt"] = "2024-01-01T00:00:00Z"; }, K::typeMismatch, "createdAt"},
        {"object for array", [](Value& v) { v["numbers"] = Value::object(); }, K::typeMismatch, "numbers"},
        {"bad element", [](Value& v) { v["numbers"][1] = "x"; }, K::typeMismatch, "numbers[1]"},
        {"bad map value", [](Value& v) { v["tallies"]["b"] = "2"; }, K::typeMismatch, "tallies.b"},
        {"int32 overflow", [](Value& v) { v["inner"]["count"] = 2147483648LL; }, K::valueOutOfRange, "inner.count"},
        {"fraction for int", [](Value& v) { v["inner"]["count"] = 1.5; }, K::valueOutOfRange, "inner.count"},
        {"negative for unsigned", [](Value& v) { v["huge"] = -1; }, K::valueOutOfRange, "huge"},
        {"beyond int64", [](Value& v) { v["big"] = 9223372036854775808ULL; }, K::valueOutOfRange, "big"},
        {"unknown text raw", [](Value& v) { v["mood"] = "angry"; }, K::unknownRawValue, "mood"},
        {"unknown integer raw", [](Value& v) { v["level"] = 3; }, K::unknownRawValue, "level"},
        {"text for integer raw", [](Value& v) { v["level"] = "2"; }, K::typeMismatch, "level"},
        {"bad uuid", [](Value& v) { v["id"] = "E621E1F8-C36C-495A-93FC"; }, K::dataCorrupted, "id"},
        {"bad base64", [](Value& v) { v["blob"] = "AP8"; }, K::dataCorrupted, "blob"},
        {"root not object", [](Value& v) { v = Value::array(); }, K::typeMismatch, ""},
    };
    const Value base = json::toJSON(goldenRecord());
    for (const auto& c : cases) {
        Value v = base;
        c.change(v);
        try {
            json::decode<Golden>(json::write(v, Profile::canonical()));
            ADD_FAILURE() << c.name << " decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.message();
            EXPECT_EQ(e.codingPath(), c.path) << c.name;
            if (!c.path.empty()) {
                EXPECT_NE(e.message().find(c.path), std::string::npos) << e.message();
            }
        }
    }

    const std::string deep = "{\"extra\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string& text : {std::string(), std::string("{"), std::string("{\"a\":1,}"), std::string("[1 2]"),
                                   std::string("{\"title\":\"\xC3\x28\"}"), deep}) {
        try {
            json::decode<Golden>(text);
            ADD_FAILURE() << text.substr(0, 20);
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), K::dataCorrupted) << text.substr(0, 20);
        }
    }
}

TEST(JSONDecoding, IntegerLimitsRoundTripAndOverflowByOne) {
    struct Ints {
        int8_t i8 = 0;
        uint8_t u8 = 0;
        int16_t i16 = 0;
        uint32_t u32 = 0;
        int64_t i64 = 0;
        static constexpr auto fields() {
            return std::make_tuple(field("i8", &Ints::i8), field("u8", &Ints::u8), field("i16", &Ints::i16),
                                   field("u32", &Ints::u32), field("i64", &Ints::i64));
        }
    };
    const Ints ok = json::decode<Ints>(R"({"i8":-128,"u8":255,"i16":-32768,"u32":4294967295,"i64":-9223372036854775808})");
    EXPECT_EQ(ok.i8, -128);
    EXPECT_EQ(ok.u8, 255);
    EXPECT_EQ(ok.i16, -32768);
    EXPECT_EQ(ok.u32, 4294967295u);
    EXPECT_EQ(ok.i64, std::numeric_limits<int64_t>::min());
    for (const char* text : {R"({"i8":128,"u8":0,"i16":0,"u32":0,"i64":0})", R"({"i8":0,"u8":256,"i16":0,"u32":0,"i64":0})",
                             R"({"i8":0,"u8":-1,"i16":0,"u32":0,"i64":0})", R"({"i8":0,"u8":0,"i16":-32769,"u32":0,"i64":0})",
                             R"({"i8":0,"u8":0,"i16":0,"u32":4294967296,"i64":0})",
                             R"({"i8":0,"u8":0,"i16":0,"u32":0,"i64":1e19})"}) {
        try {
            json::decode<Ints>(text);
            ADD_FAILURE() << text;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::valueOutOfRange) << text;
        }
    }
}

// A value with its own text form, checked by its own decoder.
struct Version {
    int major = 0, minor = 0;
    bool operator==(const Version&) const = default;
    static Value encodeJSON(const Version& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }
    static Version decodeJSON(const Value& j) {
        int a = 0, b = 0;
        if (!j.is_string() || std::sscanf(j.get<std::string>().c_str(), "%d.%d", &a, &b) != 2)
            throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "not a version");
        return {a, b};
    }
};

struct Release {
    std::string name;
    std::vector<Version> versions;
    bool operator==(const Release&) const = default;
    static constexpr auto fields() {
        return std::make_tuple(field("name", &Release::name), field("versions", &Release::versions));
    }
};

TEST(JSONDecoding, RecordsWithTheirOwnFormUseIt) {
    const Release r{"r", {{1, 2}, {3, 0}}};
    EXPECT_EQ(json::encode(r), R"({"name":"r","versions":["1.2","3.0"]})");
    EXPECT_EQ(json::decode<Release>(json::encode(r)), r);
    try {
        json::decode<Release>(R"({"name":"r","versions":["1.2","x"]})");
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.codingPath(), "versions[1]");
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    }
}

TEST(JSONCoding, TopLevelArraysAndOptionalsInArrays) {
    const std::vector<std::optional<Inner>> items = {Inner{"a", std::nullopt}, std::nullopt};
    EXPECT_EQ(json::encode(items), R"([{"label":"a"},null])");
    EXPECT_EQ(json::decode<std::vector<std::optional<Inner>>>(R"([{"label":"a"},null])"), items);
    EXPECT_EQ(json::encode(std::vector<Inner>{}), "[]");
}

TEST(Base64, StrictDecoding) {
    const std::vector<uint8_t> bytes = {0xFB, 0xFF, 0x00, 0x61};
    EXPECT_EQ(platform::coding::base64Encode(bytes), "+/8AYQ==");
    EXPECT_EQ(platform::coding::base64Decode("+/8AYQ=="), bytes);
    EXPECT_EQ(platform::coding::base64Decode(""), std::vector<uint8_t>{});
    for (const char* bad : {"+/8AYQ", "+/8AYQ=", "+/8AYR==", "-_8AYQ==", "+/8A YQ=", "+/8=AYQ=", "=AAA", "A===", "+/8AYQ==\n"})
        EXPECT_EQ(platform::coding::base64Decode(bad), std::nullopt) << bad;
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    for (size_t n = 0; n <= all.size(); n += 37) {
        std::vector<uint8_t> part(all.begin(), all.begin() + n);
        EXPECT_EQ(platform::coding::base64Decode(platform::coding::base64Encode(part)), part);
    }
}

}  // namespace
