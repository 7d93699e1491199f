#include "platform/auth/password_check.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform::auth {

namespace {

struct ConversationData {
    const std::string* password;
};

// Answers every hidden prompt with the password and every visible one with
// nothing; messages need no answer.
int answerPrompts(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    const auto* conversation = static_cast<const ConversationData*>(data);
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
            replies[i].resp = ::strdup(conversation->password->c_str());
            if (!replies[i].resp) {
                for (int j = 0; j < i; ++j) {
                    if (replies[j].resp) {
                        ::explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
                        std::free(replies[j].resp);
                    }
                }
                std::free(replies);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

PasswordCheckResult finish(pam_handle_t* handle, int code, PasswordCheckResult::Outcome outcome) {
    PasswordCheckResult result;
    result.outcome = outcome;
    result.code = code;
    if (code != PAM_SUCCESS) {
        const char* text = ::pam_strerror(handle, code);
        result.message = text ? text : "";
    }
    ::pam_end(handle, code);
    return result;
}

}  // namespace

std::string currentUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return found->pw_name;
}

PasswordCheckResult checkPassword(const std::string& password, const PasswordCheckOptions& options) {
    const std::string user = options.user ? *options.user : currentUserName();
    if (user.empty()) {
        PasswordCheckResult result;
        result.outcome = PasswordCheckResult::Outcome::unavailable;
        result.code = PAM_USER_UNKNOWN;
        result.message = "The user account could not be read.";
        return result;
    }
    ConversationData data{&password};
    const pam_conv conversation{answerPrompts, &data};
    pam_handle_t* handle = nullptr;
    const char* folder = options.configurationFolder ? options.configurationFolder->c_str() : nullptr;
    const int started = ::pam_start_confdir(options.service.c_str(), user.c_str(), &conversation, folder, &handle);
    if (started != PAM_SUCCESS || !handle) {
        PasswordCheckResult result;
        result.outcome = PasswordCheckResult::Outcome::unavailable;
        result.code = started;
        const char* text = ::pam_strerror(handle, started);
        result.message = text ? text : "";
        if (handle) ::pam_end(handle, started);
        return result;
    }
    const int authenticated = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (authenticated != PAM_SUCCESS) {
        // These mean no check could be made, not that the password was wrong.
        const bool unavailable = authenticated == PAM_AUTHINFO_UNAVAIL || authenticated == PAM_SYSTEM_ERR ||
                                 authenticated == PAM_BUF_ERR || authenticated == PAM_ABORT ||
                                 authenticated == PAM_CONV_ERR || authenticated == PAM_SERVICE_ERR;
        return finish(handle, authenticated,
                      unavailable ? PasswordCheckResult::Outcome::unavailable : PasswordCheckResult::Outcome::refused);
    }
    const int account = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // An expired password still proves who is at the keyboard: the lock
    // only needs to know that, not to renew the password.
    if (account != PAM_SUCCESS && account != PAM_NEW_AUTHTOK_REQD)
        return finish(handle, account, PasswordCheckResult::Outcome::refused);
    return finish(handle, PAM_SUCCESS, PasswordCheckResult::Outcome::authenticated);
}

}  // namespace platform::auth
