#pragma once

// The app lock's check of the user's own login password, through PAM. The
// check blocks (PAM modules may wait on helpers or delay a refusal), so
// callers run it off the main thread. Linux has no device-owner prompt: the
// caller asks for the password and hands it in.

#include <optional>
#include <string>

namespace platform::auth {

struct PasswordCheckOptions {
    // The PAM service; a name without a file of its own in the configuration
    // folder gets the system's "other" stack (on Debian the common auth).
    std::string service = "velnor";
    // A folder of service files to use instead of the system's (tests).
    std::optional<std::string> configurationFolder;
    // The account; the effective user's own when absent.
    std::optional<std::string> user;
};

struct PasswordCheckResult {
    enum class Outcome {
        authenticated,
        refused,      // the password was wrong, or the account may not log in now
        unavailable,  // PAM could not run a check at all
    };
    Outcome outcome = Outcome::unavailable;
    // PAM's own description of a refusal or an unavailable check.
    std::string message;
    // PAM's result code (PAM_SUCCESS and so on).
    int code = 0;
};

// Authenticates the account with the password and checks that it may be
// used now (pam_authenticate, then pam_acct_mgmt). Never throws.
PasswordCheckResult checkPassword(const std::string& password, const PasswordCheckOptions& options = {});

// The effective user's login name; empty when the account cannot be read.
std::string currentUserName();

}  // namespace platform::auth
