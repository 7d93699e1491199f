#include <gtest/gtest.h>

#include "platform/bundle/info.h"
#include "tests/platform/bundle/scoped_env.h"

using platform::bundle::InfoValue;
using platform::bundle::infoString;
using platform::bundle::infoValue;
using platform::bundle::isRunningTests;

TEST(BundleInfo, BuildValues) {
    EXPECT_EQ(infoString("CFBundleIdentifier"), "tarnwick.Velnor");
    EXPECT_EQ(infoString("CFBundleShortVersionString"), VELNOR_EXPECTED_VERSION);
    auto build = infoString("CFBundleVersion");
    ASSERT_TRUE(build);
    EXPECT_FALSE(build->empty());
}

TEST(BundleInfo, KeysWithoutBuildValueAreAbsent) {
    for (const char* key : {"VELNORProxyBaseURL", "VelnorReplicaAPIBaseURL", "VELNORBetaPilotEnabled",
                            "VELNORGoogleCalendarOAuthClientID", "VELNOROutlookCalendarOAuthClientID",
                            "VELNOROutlookCalendarOAuthTenantID", "CFBundleIdentifierX", ""}) {
        EXPECT_FALSE(infoValue(key)) << key;
    }
}

TEST(BundleInfo, EnvironmentOverrides) {
    struct Case {
        const char* key;
        const char* env;
        std::optional<InfoValue> expected;
    };
    const Case cases[] = {
        {"VELNORProxyBaseURL", " https://example.test/ ", InfoValue(std::string(" https://example.test/ "))},
        {"VELNORProxyBaseURL", "", InfoValue(std::string())},
        {"VELNORBetaPilotEnabled", "<true/>", InfoValue(true)},
        {"VELNORBetaPilotEnabled", "<false/>", InfoValue(false)},
        {"VELNORBetaPilotEnabled", " Yes ", InfoValue(std::string(" Yes "))},
        {"CFBundleVersion", "42", InfoValue(std::string("42"))},
        {"CFBundleShortVersionString", "<absent/>", std::nullopt},
        {"CFBundleIdentifier", "tarnwick.Velnor.CIUnitTests", InfoValue(std::string("tarnwick.Velnor.CIUnitTests"))},
    };
    for (const auto& c : cases) {
        ScopedEnv env(std::string("VELNOR_INFO_") + c.key, c.env);
        EXPECT_EQ(infoValue(c.key), c.expected) << c.key << " = " << c.env;
    }
    // Back to the build values once the override is gone.
    EXPECT_EQ(infoString("CFBundleIdentifier"), "tarnwick.Velnor");
    EXPECT_FALSE(infoValue("VELNORBetaPilotEnabled"));
}

TEST(BundleInfo, InfoStringIgnoresBooleans) {
    ScopedEnv env("VELNOR_INFO_VELNORBetaPilotEnabled", "<true/>");
    EXPECT_FALSE(infoString("VELNORBetaPilotEnabled"));
}

TEST(BundleInfo, KeysThatCannotNameAVariableAreNotOverridden) {
    // Only identifier characters can name an override variable.
    ScopedEnv env("VELNOR_INFO_A", "x");
    EXPECT_FALSE(infoValue("A=x"));
    EXPECT_FALSE(infoValue("A/"));
    EXPECT_EQ(infoString("A"), "x");
}

TEST(BundleInfo, TestRunMarker) {
    EXPECT_TRUE(isRunningTests());  // set by the test main
    {
        ScopedEnv env("VELNOR_TEST_RUN", "0");
        EXPECT_FALSE(isRunningTests());
    }
    {
        ScopedEnv env("VELNOR_TEST_RUN", nullptr);
        EXPECT_FALSE(isRunningTests());
    }
    EXPECT_TRUE(isRunningTests());
}
