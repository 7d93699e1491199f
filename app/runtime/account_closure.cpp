#include "app/runtime/account_closure.h"

namespace velnor {

AccountClosureError::AccountClosureError(Kind kind) : std::runtime_error(message(kind)), kind_(kind) {}

const char* AccountClosureError::message(Kind kind) noexcept {
    switch (kind) {
        case Kind::unavailable: return "Account closure could not be reached. Your saved request can be retried.";
        case Kind::reauthenticate: return "Sign in again, then retry closing your account.";
        case Kind::busy: return "Finish recording and local speech processing before closing your account.";
        case Kind::wrongAccount: return "This closure request belongs to a different Velnor library.";
        case Kind::storageReview: return "Contact support to complete account closure safely.";
        case Kind::invalidReply: return "Velnor could not verify the closure receipt. Retry your saved request.";
        case Kind::savedRequestUnreadable:
            return "The saved closure request could not be read. Contact support before retrying.";
    }
    return "";
}

AccountClosureController::AccountClosureController(std::string serviceOrigin,
                                                   std::shared_ptr<AccountClosureTransport> transport,
                                                   std::shared_ptr<const AccountClosureRequestStorage> storage)
    : serviceOrigin_(std::move(serviceOrigin)), transport_(std::move(transport)), storage_(std::move(storage)) {
    try {
        intent_ = storage_ ? storage_->load() : std::nullopt;
    } catch (...) {
        // Shown to the user; never fails the start.
        loadFailed_ = true;
        message_ = AccountClosureError::message(AccountClosureError::Kind::savedRequestUnreadable);
        return;
    }
    if (intent_) {
        receipt_ = intent_->acceptedReceipt;
        if (intent_->localDeletionComplete) message_ = kClosedMessage;
    }
}

}  // namespace velnor
