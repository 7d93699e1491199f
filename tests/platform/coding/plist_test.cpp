#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/coding/plist.h"

namespace {

using platform::coding::Data;
using platform::coding::DecodingError;
using platform::coding::EncodingError;
using platform::coding::plist::PlistValue;
using platform::foundation::Date;
using platform::foundation::field;
using platform::foundation::UUID;
namespace plist = platform::coding::plist;

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

std::vector<uint8_t> unhex(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// n arrays, each but the last holding `refs` references to the next one.
std::vector<uint8_t> nestedArrays(uint32_t n, uint8_t refs) {
    std::vector<uint8_t> b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    auto put = [&](uint64_t v, int size) {
        for (int k = size - 1; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0; i < n; ++i) {
        offsets.push_back(b.size());
        const bool last = i + 1 == n;
        b.push_back(static_cast<uint8_t>(0xA0 | (last ? 0 : refs)));
        if (!last)
            for (uint8_t r = 0; r < refs; ++r) put(i + 1, 4);
    }
    const uint64_t tableAt = b.size();
    for (uint64_t o : offsets) put(o, 4);
    put(0, 6);
    put(4, 1);  // offset size
    put(4, 1);  // reference size
    put(n, 8);
    put(0, 8);
    put(tableAt, 8);
    return b;
}

struct Small {
    int64_t n = 0;
    std::string s;
    bool b = false;
    Date d;
    Data x;
    double r = 0;
    bool operator==(const Small&) const = default;
    static constexpr auto fields() {
        return std::make_tuple(field("n", &Small::n), field("s", &Small::s), field("b", &Small::b), field("d", &Small::d),
                               field("x", &Small::x), field("r", &Small::r));
    }
};

// bplist00 layout: header; objects (0xD6 dictionary of 6 with key refs 1,3,5,7,9,11 and
// value refs 2,4,..,12; 0x51 one-character ASCII keys; 0x09 true; 0x33 date as a
// big-endian double 1.5; 0x13 eight-byte integer -1; 0x23 double 0.1; 0x52 "hi";
// 0x43 three data bytes); a one-byte offset table at 0x44; the 32-byte trailer
// (offset size 1, reference size 1, 13 objects, top object 0, table at 0x44).
constexpr const char* kSmallGolden =
    "62706c6973743030"
    "d601030507090b020406080a0c"
    "516209"
    "5164333ff8000000000000"
    "516e13ffffffffffffffff"
    "5172233fb999999999999a"
    "5173526869"
    "517843010203"
    "081517181a23252e30393b3e40"
    "000000000000" "01" "01" "000000000000000d" "0000000000000000" "0000000000000044";

TEST(BinaryPlist, GoldenBytesOfASmallRecord) {
    const Small small{-1, "hi", true, Date(1.5), {1, 2, 3}, 0.1};
    const auto bytes = plist::encodeBinary(small);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    EXPECT_EQ(hex(bytes), kSmallGolden);
    EXPECT_EQ(plist::decodeBinary<Small>(unhex(kSmallGolden)), small);
}

enum class Kind { note, letter };
enum class Rank { low, high };

}  // namespace

template <>
struct platform::foundation::RawEnum<Kind> {
    using Raw = std::string;
    static Raw toRaw(Kind k) { return k == Kind::note ? "note" : "letter"; }
    static std::optional<Kind> fromRaw(const Raw& r) {
        if (r == "note") return Kind::note;
        if (r == "letter") return Kind::letter;
        return std::nullopt;
    }
};

template <>
struct platform::foundation::RawEnum<Rank> {
    using Raw = int64_t;
    static Raw toRaw(Rank r) { return r == Rank::low ? 10 : 20; }
    static std::optional<Rank> fromRaw(const Raw& r) {
        if (r == 10) return Rank::low;
        if (r == 20) return Rank::high;
        return std::nullopt;
    }
};

namespace {

struct Item {
    std::string label;
    std::optional<int32_t> weight;
    bool operator==(const Item&) const = default;
    static constexpr auto fields() { return std::make_tuple(field("label", &Item::label), field("weight", &Item::weight)); }
};

struct Full {
    UUID id;
    Kind kind = Kind::note;
    Rank rank = Rank::low;
    int64_t minimum = 0, maximum = 0;
    int32_t small = 0;
    uint8_t byte = 0;
    uint64_t count = 0;
    float ratio = 0;
    double score = 0;
    bool flag = false;
    Date at;
    std::optional<Date> endedAt;
    std::optional<std::string> note;
    Data payload;
    Item main;
    std::vector<Item> items;
    std::vector<int64_t> numbers;
    std::map<std::string, double> scores;
    bool operator==(const Full&) const = default;
    static constexpr auto fields() {
        using R = Full;
        return std::make_tuple(field("id", &R::id), field("kind", &R::kind), field("rank", &R::rank),
                               field("minimum", &R::minimum), field("maximum", &R::maximum), field("small", &R::small),
                               field("byte", &R::byte), field("count", &R::count), field("ratio", &R::ratio),
                               field("score", &R::score), field("flag", &R::flag), field("at", &R::at),
                               field("endedAt", &R::endedAt), field("note", &R::note), field("payload", &R::payload),
                               field("main", &R::main), field("items", &R::items), field("numbers", &R::numbers),
                               field("scores", &R::scores));
    }
};

Full fullRecord() {
    Full f;
    f.id = *UUID::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E");
    f.kind = Kind::letter;
    f.rank = Rank::high;
    f.minimum = std::numeric_limits<int64_t>::min();
    f.maximum = std::numeric_limits<int64_t>::max();
    f.small = -70000;
    f.byte = 255;
    f.count = 4000000000ULL;
    f.ratio = 0.25f;
    f.score = -1e300;
    f.flag = true;
    f.at = Date(-2.5);
    f.note = "caf\xC3\xA9 \xF0\x9F\x98\x80";  // non-ASCII is stored as UTF-16
    f.payload = {0, 1, 2, 0xFF};
    f.main = {"m", 7};
    f.items = {{"a", std::nullopt}, {"b", -1}};
    f.numbers = {0, -1, 255, 256, 65536, -4294967296LL};
    f.scores = {{"x", 1.5}, {"y", 0}};
    return f;
}

TEST(BinaryPlist, RoundTripsEveryMemberForm) {
    const Full f = fullRecord();
    const auto bytes = plist::encodeBinary(f);
    EXPECT_EQ(plist::decodeBinary<Full>(bytes), f);

    const PlistValue tree = PlistValue::fromBinary(bytes);
    EXPECT_EQ(tree.find("endedAt"), nullptr);  // absent optionals are left out
    EXPECT_EQ(*tree.find("id")->get_if<std::string>(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(*tree.find("kind")->get_if<std::string>(), "letter");
    EXPECT_EQ(*tree.find("rank")->get_if<int64_t>(), 20);
    EXPECT_EQ(tree.find("items")->get_if<PlistValue::Array>()->at(0).find("weight"), nullptr);
    EXPECT_EQ(tree.find("at")->type(), PlistValue::Type::date);
}

TEST(BinaryPlist, ReadsLowerCaseUUIDsAndIgnoresUnknownKeys) {
    PlistValue tree = plist::toPlist(fullRecord());
    auto& dict = *tree.get_if<PlistValue::Dictionary>();
    dict["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    dict["somethingNew"] = PlistValue::Array{PlistValue(1), PlistValue("x")};
    EXPECT_EQ(plist::decodeBinary<Full>(tree.toBinary()), fullRecord());
}

TEST(BinaryPlist, RefusesRecordsThatDoNotFit) {
    using K = DecodingError::Kind;
    using Dict = PlistValue::Dictionary;
    struct Case {
        const char* name;
        std::function<void(Dict&)> change;
        K kind;
        std::string path;
    };
    auto item = [](Dict& d, size_t i) -> Dict& {
        return *(*d["items"].get_if<PlistValue::Array>())[i].get_if<Dict>();
    };
    const std::vector<Case> cases = {
        {"missing key", [](Dict& d) { d.erase("flag"); }, K::keyNotFound, "flag"},
        {"missing nested key", [](Dict& d) { d["main"].get_if<Dict>()->erase("label"); }, K::keyNotFound, "main.label"},
        {"missing key in element", [&](Dict& d) { item(d, 1).erase("label"); }, K::keyNotFound, "items[1].label"},
        {"string for integer", [](Dict& d) { d["small"] = "1"; }, K::typeMismatch, "small"},
        {"real for integer", [](Dict& d) { d["small"] = 1.0; }, K::typeMismatch, "small"},
        {"integer for bool", [](Dict& d) { d["flag"] = 1; }, K::typeMismatch, "flag"},
        {"integer for string", [](Dict& d) { d["note"] = 3; }, K::typeMismatch, "note"},
        {"real for date", [](Dict& d) { d["at"] = 1.0; }, K::typeMismatch, "at"},
        {"string for data", [](Dict& d) { d["payload"] = "AAEC"; }, K::typeMismatch, "payload"},
        {"dictionary for array", [](Dict& d) { d["items"] = Dict{}; }, K::typeMismatch, "items"},
        {"array for record", [](Dict& d) { d["main"] = PlistValue::Array{}; }, K::typeMismatch, "main"},
        {"wrong element", [](Dict& d) { d["numbers"].get_if<PlistValue::Array>()->at(2) = "x"; }, K::typeMismatch, "numbers[2]"},
        {"wrong map value", [](Dict& d) { (*d["scores"].get_if<Dict>())["y"] = true; }, K::typeMismatch, "scores.y"},
        {"int32 overflow", [](Dict& d) { d["small"] = int64_t{2147483648}; }, K::valueOutOfRange, "small"},
        {"uint8 overflow", [](Dict& d) { d["byte"] = 256; }, K::valueOutOfRange, "byte"},
        {"negative for unsigned", [](Dict& d) { d["count"] = -1; }, K::valueOutOfRange, "count"},
        {"nested overflow", [&](Dict& d) { item(d, 1)["weight"] = int64_t{-2147483649}; }, K::valueOutOfRange, "items[1].weight"},
        {"unknown text raw", [](Dict& d) { d["kind"] = "memo"; }, K::unknownRawValue, "kind"},
        {"unknown integer raw", [](Dict& d) { d["rank"] = 30; }, K::unknownRawValue, "rank"},
        {"bad uuid", [](Dict& d) { d["id"] = "not-a-uuid"; }, K::dataCorrupted, "id"},
    };
    for (const auto& c : cases) {
        PlistValue tree = plist::toPlist(fullRecord());
        c.change(*tree.get_if<Dict>());
        const auto bytes = tree.toBinary();
        try {
            plist::decodeBinary<Full>(bytes);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.message();
            EXPECT_EQ(e.codingPath(), c.path) << c.name;
        }
    }
    // A root that is not a dictionary.
    EXPECT_THROW(plist::decodeBinary<Full>(PlistValue(PlistValue::Array{}).toBinary()), DecodingError);
}

TEST(BinaryPlist, RefusesValuesTheFormatCannotHold) {
    struct Case {
        const char* name;
        std::function<void(Full&)> change;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"unsigned beyond int64", [](Full& f) { f.count = 9223372036854775808ULL; }, "count"},
        {"invalid UTF-8", [](Full& f) { f.items[1].label = "\xC3"; }, "items[1].label"},
        {"embedded NUL", [](Full& f) { f.note = std::string("a\0b", 3); }, "note"},
        {"date after 2069", [](Full& f) { f.at = Date(2147483648.0); }, "at"},
        {"date before 1933", [](Full& f) { f.endedAt = Date(-2147483649.0); }, "endedAt"},
        {"date not finite", [](Full& f) { f.at = Date(std::nan("")); }, "at"},
        {"date just before 2001", [](Full& f) { f.at = Date(-0.25); }, "at"},
    };
    for (const auto& c : cases) {
        Full f = fullRecord();
        c.change(f);
        try {
            plist::encodeBinary(f);
            ADD_FAILURE() << c.name << " encoded";
        } catch (const EncodingError& e) {
            EXPECT_EQ(e.codingPath(), c.path) << c.name << ": " << e.message();
        }
    }
}

TEST(BinaryPlist, DatesKeepMicroseconds) {
    struct Holder {
        Date at;
        static constexpr auto fields() { return std::make_tuple(field("at", &Holder::at)); }
    };
    auto roundTrip = [](double t) {
        return plist::decodeBinary<Holder>(plist::encodeBinary(Holder{Date(t)})).at.timeIntervalSinceReferenceDate();
    };
    // Sub-second precision survives to within the documented 1.5 microseconds,
    // on both sides of 2001 and at the ends of the range.
    for (const int32_t sec : {0, 1, 7, 700000000, 2147483646, -1, -3, -700000000, -2147483647}) {
        for (int32_t usec = 0; usec < 1000000; usec += 9973) {
            for (const double extra : {0.0, 0.4e-6, 0.6e-6}) {
                const double t = sec < 0 ? double(sec) - usec / 1e6 - extra : double(sec) + usec / 1e6 + extra;
                ASSERT_NEAR(roundTrip(t), t, 1.5e-6) << sec << " " << usec;
            }
        }
    }
    // Halves and quarters are exact in the file and read back exactly.
    for (const double t : {0.0, 1.5, -2.5, -1.0, 700000000.25, -700000000.75})
        EXPECT_EQ(roundTrip(t), t);
    EXPECT_EQ(roundTrip(-0.0), 0.0);
}

TEST(BinaryPlist, LargeDataRoundTrips) {
    struct Blob {
        std::string name;
        Data bytes;
        static constexpr auto fields() { return std::make_tuple(field("name", &Blob::name), field("bytes", &Blob::bytes)); }
    };
    Blob blob{"audio", Data(40u * 1024 * 1024)};
    for (size_t i = 0; i < blob.bytes.size(); ++i) blob.bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 13));
    const auto encoded = plist::encodeBinary(blob);
    EXPECT_GT(encoded.size(), blob.bytes.size());
    const Blob back = plist::decodeBinary<Blob>(encoded);
    EXPECT_EQ(back.name, "audio");
    EXPECT_TRUE(back.bytes == blob.bytes);
}

TEST(BinaryPlist, MalformedBytesAreRefusedNotCrashedOn) {
    auto refused = [](const std::vector<uint8_t>& bytes) {
        try {
            plist::decodeBinary<Small>(bytes);
            return false;
        } catch (const DecodingError& e) {
            return true;
        }
    };
    auto bytesOf = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    EXPECT_TRUE(refused({}));
    EXPECT_TRUE(refused(bytesOf("bplist00")));
    EXPECT_TRUE(refused(bytesOf("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>")));
    EXPECT_TRUE(refused(std::vector<uint8_t>(64, 0xFF)));

    const auto golden = unhex(kSmallGolden);
    for (size_t n = 0; n < golden.size(); ++n)
        EXPECT_TRUE(refused(std::vector<uint8_t>(golden.begin(), golden.begin() + n))) << "truncated to " << n;

    // Every single-byte corruption either still reads as some record or is refused.
    for (size_t i = 0; i < golden.size(); ++i) {
        for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
            auto bytes = golden;
            bytes[i] ^= flip;
            try {
                plist::decodeBinary<Small>(bytes);
            } catch (const DecodingError&) {
            }
        }
    }

    // Nesting the library would follow without end: a chain of 100000 arrays,
    // and 40 arrays each holding the next one twice (2^40 objects once copied out).
    EXPECT_TRUE(refused(nestedArrays(100000, 1)));
    EXPECT_TRUE(refused(nestedArrays(40, 2)));
    EXPECT_NO_THROW(PlistValue::fromBinary(nestedArrays(8, 2)));

    // A dictionary whose value refers back to itself.
    auto cyclic = golden;
    cyclic[8 + 1 + 6] = 0x00;  // first value reference -> object 0
    EXPECT_TRUE(refused(cyclic));
}

// A bplist00 whose top object is an array holding `copies` references to
// one data object of `dataBytes` bytes (two-byte references and offsets).
std::vector<uint8_t> sharedData(uint32_t dataBytes, uint16_t copies) {
    std::vector<uint8_t> b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    auto put = [&](uint64_t v, int size) {
        for (int k = size - 1; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    const uint64_t arrayAt = b.size();
    b.push_back(0xAF);
    put(0x11, 1);
    put(copies, 2);
    for (uint16_t i = 0; i < copies; ++i) put(1, 2);
    const uint64_t dataAt = b.size();
    b.push_back(0x4F);
    put(0x12, 1);
    put(dataBytes, 4);
    b.insert(b.end(), dataBytes, 0x5a);
    const uint64_t tableAt = b.size();
    put(arrayAt, 4);
    put(dataAt, 4);
    put(0, 6);
    put(4, 1);
    put(2, 1);
    put(2, 8);
    put(0, 8);
    put(tableAt, 8);
    return b;
}

bool decodes(const std::vector<uint8_t>& bytes) {
    try {
        PlistValue::fromBinary(bytes);
        return true;
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        return false;
    }
}

// The work of decoding is bounded by the input: shared references may expand
// a tree only to a fixed multiple of the message size, in objects and in bytes.
TEST(PlistValue, ExpansionOfSharedReferencesIsBoundedByTheInputSize) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"20 arrays each holding the next twice: 1M objects from 300 bytes", nestedArrays(20, 2), false},
        {"8 arrays each holding the next twice: 255 objects", nestedArrays(8, 2), true},
        {"a 16 KiB blob referred to 1000 times: 16 MB from 18 KB", sharedData(16384, 1000), false},
        {"a 16 KiB blob referred to 3 times", sharedData(16384, 3), true},
        {"a 16-byte string referred to 1000 times", sharedData(16, 1000), true},
        {"a chain of 600 arrays (nesting beyond 512)", nestedArrays(600, 1), false},
        {"a chain of 100 arrays", nestedArrays(100, 1), true},
    };
    for (const auto& c : cases) EXPECT_EQ(decodes(c.bytes), c.decodes) << c.name << " (" << c.bytes.size() << " bytes)";
}

// libplist turns a stored date into 32-bit seconds; dates outside that range
// (or within the second before 2001, whose sign it drops) would decode as
// some other date, so they are refused before it sees them.
TEST(BinaryPlist, DatesOutsideTheLibraryRangeAreRefusedInDecoding) {
    const auto golden = unhex(kSmallGolden);
    auto withDate = [&](double t) {
        auto bytes = golden;
        uint64_t raw;
        std::memcpy(&raw, &t, sizeof raw);
        for (int k = 0; k < 8; ++k) bytes[27 + k] = static_cast<uint8_t>(raw >> (56 - 8 * k));
        return bytes;
    };
    ASSERT_EQ(withDate(1.5), golden);
    struct Case {
        double seconds;
        bool decodes;
    };
    for (const auto& c : std::vector<Case>{{1e12, false},
                                           {-1e12, false},
                                           {2147483648.0, false},
                                           {-2147483649.0, false},
                                           {std::nan(""), false},
                                           {HUGE_VAL, false},
                                           {-0.5, false},
                                           {2147483647.5, true},
                                           {-2147483648.5, true},
                                           {-1.0, true},
                                           {700000000.25, true}}) {
        const auto bytes = withDate(c.seconds);
        try {
            const auto small = plist::decodeBinary<Small>(bytes);
            EXPECT_TRUE(c.decodes) << c.seconds << " decoded as " << small.d.timeIntervalSinceReferenceDate();
            EXPECT_NEAR(small.d.timeIntervalSinceReferenceDate(), c.seconds, 1.5e-6);
        } catch (const DecodingError& e) {
            EXPECT_FALSE(c.decodes) << c.seconds;
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << c.seconds;
        }
    }
}

TEST(PlistValue, FreeFormTreesRoundTrip) {
    PlistValue::Dictionary prefs;
    prefs["name"] = "Velnor";
    prefs["count"] = 3;
    prefs["negative"] = int64_t{-9};
    prefs["ratio"] = 0.75;
    prefs["enabled"] = false;
    prefs["when"] = Date(700000000.25);
    prefs["blob"] = Data{9, 8, 7};
    prefs["list"] = PlistValue::Array{PlistValue("a"), PlistValue(uint32_t{4000000000}), PlistValue(PlistValue::Dictionary{})};
    prefs["nested"] = PlistValue::Dictionary{{"k", PlistValue(true)}};
    const PlistValue root(prefs);
    const PlistValue back = PlistValue::fromBinary(root.toBinary());
    EXPECT_EQ(back, root);
    EXPECT_EQ(*back.find("list")->get_if<PlistValue::Array>()->at(1).get_if<int64_t>(), 4000000000);
    EXPECT_EQ(back.find("missing"), nullptr);
    EXPECT_EQ(PlistValue("x").find("x"), nullptr);

    // Roots other than dictionaries are allowed in free-form lists.
    for (const PlistValue& v : {PlistValue("only"), PlistValue(int64_t{-5}), PlistValue(PlistValue::Array{})})
        EXPECT_EQ(PlistValue::fromBinary(v.toBinary()), v);
}

// Lists without dates or non-ASCII text are read without the library; the
// values must be exactly those the library reads. Each case also holds one
// thing left to the library (a date, UTF-16 text), read the old way.
TEST(PlistValue, EveryKindOfValueReadsBackTheSameWithAndWithoutTheLibrary) {
    PlistValue::Array many;
    for (int i = 0; i < 40; ++i) many.push_back(PlistValue(int64_t{i} * 1000003 - 7));
    PlistValue::Dictionary wide;
    for (int i = 0; i < 20; ++i) wide["key " + std::to_string(i)] = PlistValue("value " + std::to_string(i % 3));
    const std::vector<std::pair<std::string, PlistValue>> trees = {
        {"integers of every width",
         PlistValue::Array{PlistValue(int64_t{0}), PlistValue(int64_t{255}), PlistValue(int64_t{256}),
                           PlistValue(int64_t{65536}), PlistValue(int64_t{4294967296}), PlistValue(int64_t{-1}),
                           PlistValue(std::numeric_limits<int64_t>::min()), PlistValue(std::numeric_limits<int64_t>::max())}},
        {"reals held by floats and doubles",
         PlistValue::Array{PlistValue(1.5), PlistValue(60.0), PlistValue(-0.0), PlistValue(0.1), PlistValue(1e300),
                           PlistValue(3.4028234663852886e38), PlistValue(std::numeric_limits<double>::denorm_min())}},
        {"booleans, text and data", PlistValue::Dictionary{{"t", PlistValue(true)}, {"f", PlistValue(false)},
                                                          {"s", PlistValue("")}, {"d", PlistValue(Data{})},
                                                          {"long", PlistValue(std::string(300, 'x'))},
                                                          {"blob", PlistValue(Data(70000, 0xA5))}}},
        {"shared strings and long containers", PlistValue::Dictionary{{"many", PlistValue(many)}, {"wide", PlistValue(wide)}}},
        {"nesting", PlistValue::Array{PlistValue(PlistValue::Array{PlistValue(PlistValue::Array{PlistValue("deep")})}),
                                      PlistValue(PlistValue::Dictionary{{"x", PlistValue(PlistValue::Dictionary{})}})}},
    };
    for (const auto& [name, tree] : trees) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PlistValue::fromBinary(tree.toBinary()), tree);
        for (const PlistValue& libraryOnly : {PlistValue(Date(700000000.5)), PlistValue("caf\xC3\xA9")}) {
            const PlistValue mixed(PlistValue::Array{tree, libraryOnly});
            EXPECT_EQ(PlistValue::fromBinary(mixed.toBinary()), mixed);
        }
    }
}

// The library's own bytes for a tree of the kinds written without it.
plist_t libraryNode(const PlistValue& v) {
    switch (v.type()) {
        case PlistValue::Type::string: return plist_new_string(v.get_if<std::string>()->c_str());
        case PlistValue::Type::integer: return plist_new_uint(static_cast<uint64_t>(*v.get_if<int64_t>()));
        case PlistValue::Type::real: return plist_new_real(*v.get_if<double>());
        case PlistValue::Type::boolean: return plist_new_bool(*v.get_if<bool>() ? 1 : 0);
        case PlistValue::Type::data: {
            const auto& d = *v.get_if<Data>();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case PlistValue::Type::array: {
            plist_t a = plist_new_array();
            for (const auto& e : *v.get_if<PlistValue::Array>()) plist_array_append_item(a, libraryNode(e));
            return a;
        }
        case PlistValue::Type::dictionary: {
            plist_t d = plist_new_dict();
            for (const auto& [k, e] : *v.get_if<PlistValue::Dictionary>()) plist_dict_set_item(d, k.c_str(), libraryNode(e));
            return d;
        }
        default: return plist_new_bool(0);
    }
}
std::vector<uint8_t> libraryBytes(const PlistValue& v) {
    plist_t node = libraryNode(v);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + length);
    plist_to_bin_free(bin);
    plist_free(node);
    return out;
}

// Trees without dates, NaN or non-ASCII text are written without the
// library; the bytes must be the library's, to the byte: object order,
// shared values, float-sized reals, integer, reference and offset widths
// (each crossing from one byte to two and from two to three).
TEST(PlistValue, WritesTheLibrarysBytesWithoutTheLibrary) {
    PlistValue::Array ints;
    for (int64_t v : {int64_t{0}, int64_t{255}, int64_t{256}, int64_t{65535}, int64_t{65536}, int64_t{4294967295},
                      int64_t{4294967296}, int64_t{-1}, int64_t{255}, std::numeric_limits<int64_t>::min()})
        ints.push_back(PlistValue(v));
    PlistValue::Array reals;
    for (double v : {1.5, 60.0, -0.0, 0.0, 0.1, 1e300, 3.4028234663852886e38, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1.5, 16777217.0, 1e-45})
        reals.push_back(PlistValue(v));
    PlistValue::Array objects255, objects256, objects70000;
    for (int i = 0; i < 70000; ++i) {
        if (i < 254) objects255.push_back(PlistValue(int64_t{i} + 1000));
        if (i < 255) objects256.push_back(PlistValue(int64_t{i} + 1000));
        objects70000.push_back(PlistValue(int64_t{i}));
    }
    PlistValue::Dictionary wide;
    for (int i = 0; i < 20; ++i) wide["key " + std::to_string(i)] = PlistValue("value " + std::to_string(i % 3));
    const std::vector<std::pair<std::string, PlistValue>> trees = {
        {"integers", PlistValue(ints)},
        {"reals", PlistValue(reals)},
        {"shared booleans, keys and text",
         PlistValue::Dictionary{{"t", PlistValue(true)}, {"f", PlistValue(false)}, {"t2", PlistValue(true)},
                                {"s", PlistValue("")}, {"x", PlistValue("t")}, {"nested", PlistValue(PlistValue::Dictionary{{"t", PlistValue("x")}})},
                                {"wide", PlistValue(wide)}}},
        {"data and long text", PlistValue::Dictionary{{"d", PlistValue(Data{})}, {"long", PlistValue(std::string(300, 'x'))},
                                                      {"blob", PlistValue(Data(70000, 0xA5))}}},
        {"255 objects", PlistValue(objects255)},
        {"256 objects", PlistValue(objects256)},
        {"70000 objects", PlistValue(objects70000)},
        {"offsets of one byte", PlistValue::Dictionary{{"a", PlistValue(Data(200, 1))}}},
        {"offsets of two bytes", PlistValue::Dictionary{{"a", PlistValue(Data(240, 1))}}},
        {"offsets of three bytes", PlistValue::Dictionary{{"a", PlistValue(Data(65520, 1))}, {"b", PlistValue(int64_t{3})}}},
        {"empty containers", PlistValue::Array{PlistValue(PlistValue::Dictionary{}), PlistValue(PlistValue::Array{})}},
    };
    for (const auto& [name, tree] : trees) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = tree.toBinary();
        EXPECT_TRUE(bytes == libraryBytes(tree));
        EXPECT_EQ(PlistValue::fromBinary(bytes), tree);
    }
}

// A value with its own property-list form.
struct Span {
    int64_t start = 0, end = 0;
    bool operator==(const Span&) const = default;
    static PlistValue encodePlist(const Span& s) { return PlistValue::Array{PlistValue(s.start), PlistValue(s.end)}; }
    static Span decodePlist(const PlistValue& v) {
        const auto* a = v.get_if<PlistValue::Array>();
        if (!a || a->size() != 2 || !(*a)[0].get_if<int64_t>() || !(*a)[1].get_if<int64_t>())
            throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "not a span");
        return {*(*a)[0].get_if<int64_t>(), *(*a)[1].get_if<int64_t>()};
    }
};

struct Track {
    std::vector<Span> spans;
    bool operator==(const Track&) const = default;
    static constexpr auto fields() { return std::make_tuple(field("spans", &Track::spans)); }
};

TEST(BinaryPlist, RecordsWithTheirOwnFormUseIt) {
    const Track t{{{0, 5}, {5, 9}}};
    EXPECT_EQ(plist::decodeBinary<Track>(plist::encodeBinary(t)), t);
    PlistValue tree = plist::toPlist(t);
    (*tree.get_if<PlistValue::Dictionary>())["spans"] = PlistValue::Array{PlistValue(PlistValue::Array{PlistValue(1)})};
    try {
        plist::decodeBinary<Track>(tree.toBinary());
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.codingPath(), "spans[0]");
    }
}

}  // namespace
