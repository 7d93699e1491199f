#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/defaults/dictionary_user_defaults.h"

using namespace platform::defaults;
using platform::foundation::Date;

TEST(UserDefaults, ReadersConvertLikeThePlatform) {
    struct Case {
        const char* name;
        Value value;
        std::optional<std::string> string;
        bool array, stringArray, dictionary, data;
        int64_t integer;
        double real;
        bool boolean;
    };
    const Case cases[] = {
        {"digits", Value("42"), "42", false, false, false, false, 0, 0, true},
        {"zero text", Value("0"), "0", false, false, false, false, 0, 0, false},
        {"yes text", Value(" yes"), " yes", false, false, false, false, 0, 0, true},
        {"integer 0", Value(0), {}, false, false, false, false, 0, 0, false},
        {"integer 2", Value(2), {}, false, false, false, false, 2, 2, true},
        {"integer -3", Value(-3), {}, false, false, false, false, -3, -3, true},
        {"real 3.7", Value(3.7), {}, false, false, false, false, 3, 3.7, true},
        {"real -0.5", Value(-0.5), {}, false, false, false, false, 0, -0.5, true},
        {"real huge", Value(1e300), {}, false, false, false, false, std::numeric_limits<int64_t>::max(), 1e300, true},
        {"true", Value(true), {}, false, false, false, false, 1, 1, true},
        {"false", Value(false), {}, false, false, false, false, 0, 0, false},
        {"date", Value(Date(5)), {}, false, false, false, false, 0, 0, false},
        {"data", Value(Data{1}), {}, false, false, false, true, 0, 0, false},
        {"strings", Value(Array{Value("a"), Value("b")}), {}, true, true, false, false, 0, 0, false},
        {"mixed", Value(Array{Value("a"), Value(1)}), {}, true, false, false, false, 0, 0, false},
        {"empty array", Value(Array{}), {}, true, true, false, false, 0, 0, false},
        {"dictionary", Value(Dictionary{{"k", Value(1)}}), {}, false, false, true, false, 0, 0, false},
    };
    InMemoryUserDefaults d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d.set(c.value, "k");
        ASSERT_TRUE(d.object("k"));
        EXPECT_EQ(d.object("k")->type(), c.value.type());
        EXPECT_EQ(d.string("k"), c.string);
        EXPECT_EQ(d.array("k").has_value(), c.array);
        EXPECT_EQ(d.stringArray("k").has_value(), c.stringArray);
        EXPECT_EQ(d.dictionary("k").has_value(), c.dictionary);
        EXPECT_EQ(d.data("k").has_value(), c.data);
        EXPECT_EQ(d.integer("k"), c.integer);
        EXPECT_DOUBLE_EQ(d.doubleValue("k"), c.real);
        EXPECT_FLOAT_EQ(d.floatValue("k"), static_cast<float>(c.real));
        EXPECT_EQ(d.boolValue("k"), c.boolean);
    }
    d.remove("k");
    EXPECT_FALSE(d.object("k"));
    EXPECT_EQ(d.integer("k"), 0);
    EXPECT_FALSE(d.boolValue("k"));
    EXPECT_FALSE(d.string("k"));
}

TEST(UserDefaults, TypedSettersStoreNumbers) {
    InMemoryUserDefaults d;
    d.setBool(true, "b");
    EXPECT_EQ(d.integer("b"), 1);
    EXPECT_EQ(d.object("b")->type(), Value::Type::boolean);
    d.setInteger(2, "i");
    EXPECT_TRUE(d.boolValue("i"));
    d.setInteger(0, "i");
    EXPECT_FALSE(d.boolValue("i"));
    d.setDouble(1.5, "r");
    EXPECT_EQ(d.integer("r"), 1);
    d.setFloat(0.25f, "f");
    EXPECT_DOUBLE_EQ(d.doubleValue("f"), 0.25);
    EXPECT_EQ(d.stringArray("none"), std::nullopt);
}

TEST(UserDefaults, BooleanReadingOfText) {
    const std::pair<const char*, bool> cases[] = {
        {" +0001", true}, {"no", false}, {"T", true}, {"t", true}, {"Yes", true}, {"y", true},
        {"-5", true},     {"0", false},  {"000", false}, {"+", false}, {"", false}, {"  ", false},
        {"\t\n 9", true}, {"0x1", false}, {"+-1", false}, {"00y", true}, {"true", true}, {"false", false},
        {"1.0", true},    {"0.5", false}, {"on", false}, {"N", false}, {" -0 1", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(UserDefaults::readBoolean(text), expected) << '"' << text << '"';
    }
}

TEST(UserDefaults, URLs) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.test/path?q=1#f", true},
        {"file:///home/u/x", true},
        {"mailto:someone@example.test", true},
        {"x-custom+v1.2:thing", true},
        {"https://example.test/a%20b", true},
        {"example.test/path", false},
        {"/absolute/path", false},
        {"https:", false},
        {":nothing", false},
        {"1http://x", false},
        {"https://exa mple.test", false},
        {"https://example.test/\n", false},
        {"https://example.test/%zz", false},
        {"https://example.test/<x>", false},
        {"https://bücher.test", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(UserDefaults::isAbsoluteURL(text), ok) << text;

    InMemoryUserDefaults d;
    d.setURL("https://example.test/a", "u");
    EXPECT_EQ(d.url("u"), "https://example.test/a");
    EXPECT_EQ(d.string("u"), "https://example.test/a");
    d.set(Value("not a url"), "u");
    EXPECT_EQ(d.url("u"), std::nullopt);
    d.setInteger(1, "u");
    EXPECT_EQ(d.url("u"), std::nullopt);
    d.setURL(std::nullopt, "u");
    EXPECT_FALSE(d.object("u"));
}

TEST(UserDefaults, RegisteredDefaultsAreFallbacks) {
    InMemoryUserDefaults d;
    int notified = 0;
    d.addChangeObserver([&](const std::string&) { ++notified; });

    d.registerDefaults({{"a", Value(1)}, {"b", Value("registered")}});
    d.registerDefaults({{"a", Value(2)}});  // the new entry wins
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(d.integer("a"), 2);
    EXPECT_EQ(d.string("b"), "registered");

    d.set(Value("stored"), "b");
    EXPECT_EQ(d.string("b"), "stored");
    auto all = d.dictionaryRepresentation();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.at("b") == Value("stored"));
    EXPECT_TRUE(all.at("a") == Value(2));
    EXPECT_EQ(d.persistentValues().size(), 1u);

    d.remove("b");
    EXPECT_EQ(d.string("b"), "registered");
    EXPECT_EQ(notified, 2);
}

TEST(UserDefaults, UnwritableValuesAreRefused) {
    InMemoryUserDefaults d;
    d.set(Value("kept"), "k");
    EXPECT_THROW(d.set(Value(std::string("\xFF")), "k"), std::invalid_argument);
    EXPECT_THROW(d.set(Value(Date(1e12)), "k"), std::invalid_argument);
    EXPECT_THROW(d.set(Value(1), std::string("a\0b", 3)), std::invalid_argument);
    EXPECT_EQ(d.string("k"), "kept");
}

TEST(UserDefaults, ObserversHearChangesByKeyAndStoreWide) {
    InMemoryUserDefaults d;
    std::vector<std::string> log;
    auto a = d.addObserver("a", [&](const std::string& key) {
        // Called after the change: the new value is visible.
        log.push_back("a:" + key + "=" + std::to_string(d.integer("a")));
    });
    auto all = d.addChangeObserver([&](const std::string& key) { log.push_back("*:" + key); });

    d.setInteger(5, "a");
    d.setInteger(5, "a");  // same value: still a change
    d.setInteger(1, "b");
    d.remove("a");
    d.remove("missing");
    EXPECT_EQ(log, (std::vector<std::string>{"a:a=5", "*:a", "a:a=5", "*:a", "*:b", "a:a=0", "*:a", "*:missing"}));

    log.clear();
    d.removeObserver(a);
    d.setInteger(3, "a");
    EXPECT_EQ(log, (std::vector<std::string>{"*:a"}));
    d.removeObserver(all);
    d.removeObserver(all);  // twice is harmless
    d.setInteger(4, "a");
    EXPECT_EQ(log.size(), 1u);
}

TEST(UserDefaults, ObserverMayRemoveItselfAndChangeTheStore) {
    InMemoryUserDefaults d;
    int calls = 0;
    ObserverToken self;
    self = d.addObserver("k", [&](const std::string&) {
        ++calls;
        d.removeObserver(self);
        d.setInteger(99, "other");  // re-entrant change from within a call
    });
    int otherCalls = 0;
    d.addObserver("other", [&](const std::string&) { ++otherCalls; });
    d.setInteger(1, "k");
    d.setInteger(2, "k");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(otherCalls, 1);
    EXPECT_EQ(d.integer("other"), 99);
}
