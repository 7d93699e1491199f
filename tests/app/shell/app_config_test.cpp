#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_config.h"
#include "platform/defaults/dictionary_user_defaults.h"
#include "platform/foundation/uuid.h"
#include "tests/support/test_env.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using platform::defaults::Value;

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        if (value) ::setenv(name_.c_str(), value, 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A bundle information value for one scope: text, "<true/>", "<false/>" or
// nullptr for a missing key.
ScopedEnv info(const char* key, const char* value) {
    return ScopedEnv(std::string("VELNOR_INFO_") + key, value ? value : "<absent/>");
}

bool isLowercaseUUID(const std::string& text) {
    auto uuid = platform::foundation::UUID::fromString(text);
    return uuid && uuid->lowercaseString() == text;
}

TEST(AppConfigTest, InstallIDIsCreatedOnceWhenMissingOrBlank) {
    const std::pair<const char*, std::optional<Value>> replaced[] = {
        {"missing", std::nullopt},
        {"blank", Value(" \t\n ")},
        {"not text", Value(int64_t{7})},
    };
    for (const auto& [name, stored] : replaced) {
        SCOPED_TRACE(name);
        platform::defaults::InMemoryUserDefaults defaults;
        if (stored) defaults.set(*stored, AppConfig::kInstallIDKey);
        const std::string id = AppConfig::installID(defaults);
        EXPECT_TRUE(isLowercaseUUID(id)) << id;
        EXPECT_EQ(defaults.string(AppConfig::kInstallIDKey), id);
        EXPECT_EQ(AppConfig::installID(defaults), id);
    }

    platform::defaults::InMemoryUserDefaults defaults;
    defaults.set(Value("  existing-id\n"), AppConfig::kInstallIDKey);
    EXPECT_EQ(AppConfig::installID(defaults), "existing-id");
    EXPECT_EQ(defaults.string(AppConfig::kInstallIDKey), "  existing-id\n");
}

TEST(AppConfigTest, HashedInstallIDFollowsTheStoredIdentifier) {
    platform::defaults::InMemoryUserDefaults defaults;
    defaults.set(Value("abc"), AppConfig::kInstallIDKey);
    EXPECT_EQ(AppConfig::hashedInstallID(defaults),
              "install#sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    defaults.set(Value("abd"), AppConfig::kInstallIDKey);
    EXPECT_NE(AppConfig::hashedInstallID(defaults),
              "install#sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    platform::defaults::InMemoryUserDefaults empty;
    const std::string first = AppConfig::hashedInstallID(empty);
    EXPECT_TRUE(empty.string(AppConfig::kInstallIDKey).has_value());
    EXPECT_EQ(AppConfig::hashedInstallID(empty), first);
    EXPECT_EQ(first.size(), std::string("install#sha256:").size() + 64);
}

TEST(AppConfigTest, VersionsAreTheBundleTextOrUnknown) {
    const std::pair<const char*, std::string> cases[] = {
        {"2.4.1", "2.4.1"}, {nullptr, "unknown"}, {"<true/>", "unknown"}, {"", ""}};
    for (const auto& [value, expected] : cases) {
        auto a = info(AppConfig::kShortVersionInfoKey, value);
        auto b = info(AppConfig::kBuildVersionInfoKey, value);
        EXPECT_EQ(AppConfig::appVersion(), expected);
        EXPECT_EQ(AppConfig::buildVersion(), expected);
    }
}

TEST(AppConfigTest, TestRunsAreRecognisedByTheMarkerOrTheExactCIBundle) {
    struct Case {
        const char* marker;
        const char* bundleID;
        bool expected;
    };
    const Case cases[] = {
        {"1", "tarnwick.Velnor", true},
        {nullptr, "tarnwick.Velnor.CIUnitTests", true},
        {nullptr, "tarnwick.Velnor.CIUnitTests.Host", false},
        {nullptr, "tarnwick.Velnor", false},
        {nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        ScopedEnv marker("VELNOR_TEST_RUN", c.marker);
        auto bundle = info(AppConfig::kBundleIdentifierInfoKey, c.bundleID);
        EXPECT_EQ(AppConfig::isRunningUnitTests(), c.expected)
            << (c.marker ? c.marker : "-") << " " << (c.bundleID ? c.bundleID : "-");
    }
}

TEST(AppConfigTest, UpdateFeedNeedsAUsableAddressAndKey) {
    struct Case {
        const char* feed;
        const char* key;
        bool expected;
    };
    const Case cases[] = {
        {" https://updates.example.com/appcast.xml\n", " AbCd= ", true},
        {"not a url", "AbCd=", false},
        {"https://updates.example.com/appcast.xml", nullptr, false},
        {"https://updates.example.com/appcast.xml", "  ", false},
        {"https://updates.example.com/appcast.xml", "$(UPDATE_KEY)", false},
        {"$(UPDATE_FEED)", "AbCd=", false},
        {nullptr, "AbCd=", false},
        {"<true/>", "AbCd=", false},
    };
    for (const auto& c : cases) {
        auto feed = info(AppConfig::kUpdateFeedURLInfoKey, c.feed);
        auto key = info(AppConfig::kUpdatePublicKeyInfoKey, c.key);
        EXPECT_EQ(AppConfig::isUpdateFeedConfigured(), c.expected)
            << (c.feed ? c.feed : "-") << " / " << (c.key ? c.key : "-");
    }
}

TEST(AppConfigTest, BetaPilotAcceptsBooleansAndAFewWords) {
    const std::pair<const char*, bool> cases[] = {
        {"<true/>", true}, {"<false/>", false}, {" Yes ", true}, {"ON", true},   {"1", true},
        {"true", true},    {"enabled", false},  {"0", false},    {"", false},    {nullptr, false},
    };
    for (const auto& [value, expected] : cases) {
        auto pilot = info(AppConfig::kBetaPilotInfoKey, value);
        EXPECT_EQ(AppConfig::isBetaPilotEnabled(), expected) << (value ? value : "-");
    }
}

TEST(AppConfigTest, CalendarIdentifiersFallBackAsConfigured) {
    struct Case {
        const char* value;
        std::string google;
        std::optional<std::string> outlook;
        std::string tenant;
    };
    const std::string g = AppConfig::kDefaultGoogleCalendarOAuthClientID;
    const std::string o = AppConfig::kDefaultOutlookCalendarOAuthClientID;
    const std::string t = AppConfig::kDefaultOutlookCalendarOAuthTenantID;
    const Case cases[] = {
        {nullptr, g, o, t},
        {"  configured-id \n", "configured-id", "configured-id", "configured-id"},
        {"", g, std::nullopt, t},
        {"   ", g, std::nullopt, t},
        // Only the Google identifier treats an unexpanded build variable as missing.
        {"$(GOOGLE_ID)", g, "$(GOOGLE_ID)", "$(GOOGLE_ID)"},
        {"<true/>", g, o, t},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "-");
        auto a = info(AppConfig::kGoogleClientIDInfoKey, c.value);
        auto b = info(AppConfig::kOutlookClientIDInfoKey, c.value);
        auto d = info(AppConfig::kOutlookTenantIDInfoKey, c.value);
        EXPECT_EQ(AppConfig::googleCalendarOAuthClientID(), c.google);
        EXPECT_EQ(AppConfig::outlookCalendarOAuthClientID(), c.outlook);
        EXPECT_EQ(AppConfig::outlookCalendarOAuthTenantID(), c.tenant);
    }
    // The built-in identifiers have the forms the sign-in services expect.
    EXPECT_EQ(g.size(), 72u);
    EXPECT_TRUE(g.ends_with(".apps.googleusercontent.com"));
    EXPECT_TRUE(isLowercaseUUID(o));
    EXPECT_TRUE(isLowercaseUUID(t));
}

TEST(AppConfigTest, TrimmingRemovesUnicodeSpacesAndLineBreaksAtTheEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\n a b \n", "a b"},
        {"\xC2\xA0value\xE3\x80\x80", "value"},     // no-break space, ideographic space
        {"\xE2\x80\xA8line\xC2\x85", "line"},       // line separator, next line
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},
        {"\xFF ", "\xFF"},                          // an invalid byte is kept, not trimmed
        {"", ""},
        {" \n ", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(AppConfig::trimmed(input), expected) << input;
}

TEST(AppConfigTest, HardwareModelIsTheFirstReadableNonBlankName) {
    const fs::path dir = makeTempDir("hardware-model");
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    const fs::path missing = dir / "missing";
    const fs::path blank = write("blank", " \n");
    const fs::path terminated = write("terminated", std::string("Board X1\n\0junk", 14));
    const fs::path invalid = write("invalid", "Mac\xFFmini");

    struct Case {
        std::vector<fs::path> sources;
        std::string expected;
    };
    const Case cases[] = {
        {{missing, blank, terminated}, "Board X1"},
        {{invalid}, "Mac\xEF\xBF\xBDmini"},
        {{missing, blank}, "unknown"},
        {{dir}, "unknown"},
        {{}, "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppConfig::hardwareModelFrom(c.sources), c.expected);
    EXPECT_FALSE(AppConfig::hardwareModel().empty());
}

}  // namespace
}  // namespace velnor::test
