#include "store/errors.h"
#include "store/session_store.h"

namespace velnor {

void SessionStore::presentErrorAlert(const std::optional<std::string>& message, const std::string& title) {
    if (!message) return;
    const char* spaces = " \t\n\r\f\v";
    auto first = message->find_first_not_of(spaces);
    if (first == std::string::npos) return;
    auto last = message->find_last_not_of(spaces);
    // One slot: a new alert replaces whatever is on screen.
    setActiveErrorAlert(AppErrorAlertContext{UUID::random(), title, message->substr(first, last - first + 1),
                                             std::nullopt, false});
}

void SessionStore::reportFailure(const std::string& message) {
    setTransientErrorMessage(message);
    presentErrorAlert(transientErrorMessage(), kAttentionAlertTitle);
}

void SessionStore::reportError(const std::exception& error) { reportFailure(localizedDescription(error)); }

}  // namespace velnor
