#include "model/documents/text.h"
#include "store/errors.h"
#include "store/session_store.h"
#include "store/session_store_p.h"

namespace velnor {

void SessionStore::presentErrorAlert(const std::optional<std::string>& message, const std::string& title) {
    if (!message) return;
    const auto trimmedMessage = text::trimmed(*message);
    if (trimmedMessage.empty()) return;
    // One slot: a new alert replaces whatever is on screen.
    setActiveErrorAlert(AppErrorAlertContext{UUID::random(), title, std::string(trimmedMessage), std::nullopt, false});
}

void SessionStore::reportFailure(const std::string& message) {
    setTransientErrorMessage(message);
    presentErrorAlert(transientErrorMessage(), kAttentionAlertTitle);
}

void SessionStore::reportError(const std::exception& error) { reportFailure(localizedDescription(error)); }

}  // namespace velnor
