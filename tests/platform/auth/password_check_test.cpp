#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/auth/password_check.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using platform::auth::PasswordCheckOptions;
using platform::auth::PasswordCheckResult;
using Outcome = PasswordCheckResult::Outcome;

// A PAM configuration folder of our own: the service checks the password
// against a fixed one through a script, so the real PAM stack runs without
// touching the machine's accounts.
class PamServiceFolder {
public:
    explicit PamServiceFolder(const std::string& account = "account required pam_permit.so") {
        folder_ = velnor::test::makeTempDir("pam");
        const fs::path script = fs::path(folder_) / "check-password";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\n"
                   "password=$(tr -d '\\000')\n"
                   "[ \"$password\" = 'correct horse' ]\n";
        }
        ::chmod(script.c_str(), 0755);
        // The shape of Debian's common-auth: the checking module jumps over
        // the denial on success.
        write("velnor-test", "auth [success=1 default=ignore] pam_exec.so quiet expose_authtok " + script.string() +
                                 "\nauth requisite pam_deny.so\nauth required pam_permit.so\n" + account + "\n");
    }

    void write(const std::string& service, const std::string& text) const {
        std::ofstream(fs::path(folder_) / service) << text;
    }

    PasswordCheckOptions options(const std::string& service = "velnor-test") const {
        PasswordCheckOptions o;
        o.service = service;
        o.configurationFolder = folder_;
        o.user = platform::auth::currentUserName();
        return o;
    }

private:
    std::string folder_;
};

TEST(PasswordCheck, AcceptsTheRightPasswordAndRefusesOthersWithPamsMessage) {
    const PamServiceFolder pam;
    struct Case {
        std::string password;
        Outcome outcome;
    };
    for (const Case& c : {Case{"correct horse", Outcome::authenticated}, Case{"wrong", Outcome::refused},
                          Case{"", Outcome::refused}, Case{"correct horse ", Outcome::refused}}) {
        SCOPED_TRACE(c.password);
        const PasswordCheckResult result = platform::auth::checkPassword(c.password, pam.options());
        EXPECT_EQ(result.outcome, c.outcome);
        if (c.outcome == Outcome::authenticated) {
            EXPECT_TRUE(result.message.empty());
        } else {
            EXPECT_FALSE(result.message.empty());
        }
    }
}

TEST(PasswordCheck, AnAccountThatMayNotLogInNowIsRefusedEvenWithTheRightPassword) {
    const PamServiceFolder pam("account required pam_deny.so");
    const PasswordCheckResult result = platform::auth::checkPassword("correct horse", pam.options());
    EXPECT_EQ(result.outcome, Outcome::refused);
    EXPECT_FALSE(result.message.empty());
}

TEST(PasswordCheck, AServiceWhoseModuleCannotLoadIsNotAnAuthentication) {
    const PamServiceFolder pam;
    pam.write("velnor-broken", "auth required pam_velnor_missing_module.so\naccount required pam_permit.so\n");
    const PasswordCheckResult result = platform::auth::checkPassword("correct horse", pam.options("velnor-broken"));
    EXPECT_NE(result.outcome, Outcome::authenticated);
    EXPECT_FALSE(result.message.empty());
}

TEST(PasswordCheck, AnUnknownAccountIsNeverAuthenticated) {
    const PamServiceFolder pam;
    pam.write("velnor-unix", "auth required pam_unix.so\naccount required pam_unix.so\n");
    PasswordCheckOptions options = pam.options("velnor-unix");
    options.user = "velnor-no-such-user-4711";
    const PasswordCheckResult result = platform::auth::checkPassword("correct horse", options);
    EXPECT_NE(result.outcome, Outcome::authenticated);
}

TEST(PasswordCheck, TheCurrentUserHasAName) { EXPECT_FALSE(platform::auth::currentUserName().empty()); }

}  // namespace
