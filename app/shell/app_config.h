#pragma once

// What this installation and build are, worked out afresh on every read
// from the bundle information, the environment, the preferences and the
// system. No value fails: each has a result when its source is missing or
// malformed.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/defaults/user_defaults.h"

namespace velnor {

class AppConfig {
public:
    AppConfig() = delete;

    static constexpr const char* kInstallIDKey = "tarnwick.Velnor.productAnalytics.installID";

    static constexpr const char* kShortVersionInfoKey = "CFBundleShortVersionString";
    static constexpr const char* kBuildVersionInfoKey = "CFBundleVersion";
    static constexpr const char* kBundleIdentifierInfoKey = "CFBundleIdentifier";
    static constexpr const char* kBetaPilotInfoKey = "VELNORBetaPilotEnabled";
    static constexpr const char* kGoogleClientIDInfoKey = "VELNORGoogleCalendarOAuthClientID";
    static constexpr const char* kOutlookClientIDInfoKey = "VELNOROutlookCalendarOAuthClientID";
    static constexpr const char* kOutlookTenantIDInfoKey = "VELNOROutlookCalendarOAuthTenantID";
    static constexpr const char* kUpdateFeedURLInfoKey = "VELNORUpdateFeedURL";
    static constexpr const char* kUpdatePublicKeyInfoKey = "VELNORUpdatePublicKey";

    // The bundle identifier of the CI test host.
    static constexpr const char* kCIUnitTestsBundleIdentifier = "tarnwick.Velnor.CIUnitTests";

    // Fallbacks used when the build configures no identifier of its own.
    // Public client identifiers of installed applications, not secrets.
    static constexpr const char* kDefaultGoogleCalendarOAuthClientID =
        "418209637512-v3k9qh2m7c4xw8n1p6d0tj5rzb2ygl7a.apps.googleusercontent.com";
    static constexpr const char* kDefaultOutlookCalendarOAuthClientID = "5d0c7f3e-9a42-4b8e-a61d-2c7e90f4b1a3";
    static constexpr const char* kDefaultOutlookCalendarOAuthTenantID = "b7e1a0c4-3f6d-4c29-8e15-a94d2f60c8b7";

    // The stored installation identifier, trimmed; a new lowercase UUID text
    // is stored first when it is missing or blank.
    static std::string installID(platform::defaults::UserDefaults& defaults = standardDefaults());
    // "install#sha256:" + the lowercase hex SHA-256 of installID.
    static std::string hashedInstallID(platform::defaults::UserDefaults& defaults = standardDefaults());

    static std::string appVersion();    // "unknown" when not text
    static std::string buildVersion();  // "unknown" when not text
    static bool isRunningUnitTests();
    static bool isUpdateFeedConfigured();
    static bool isBetaPilotEnabled();
    static std::string hardwareModel();
    static std::string googleCalendarOAuthClientID();
    // None when the configured text is empty after trimming.
    static std::optional<std::string> outlookCalendarOAuthClientID();
    static std::string outlookCalendarOAuthTenantID();

    // The first of `sources` that yields a model name: the bytes up to the
    // first zero byte, invalid UTF-8 replaced, trimmed. "unknown" when none
    // does.
    static std::string hardwareModelFrom(std::span<const std::filesystem::path> sources);

    // Trims white space and line breaks (ASCII and Unicode) at both ends.
    static std::string trimmed(std::string_view text);

private:
    static platform::defaults::UserDefaults& standardDefaults();
};

}  // namespace velnor
