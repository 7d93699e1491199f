#include "app/runtime/account_closure.h"

namespace velnor {

AccountClosureController::AccountClosureController(std::string serviceOrigin,
                                                   std::shared_ptr<AccountClosureTransport> transport,
                                                   std::shared_ptr<const AccountClosureRequestStorage> storage)
    : serviceOrigin_(std::move(serviceOrigin)), transport_(std::move(transport)), storage_(std::move(storage)) {
    try {
        intent_ = storage_ ? storage_->load() : std::nullopt;
    } catch (...) {
        // Shown to the user; never fails the start.
        loadFailed_ = true;
        message_ = AccountClosureError::text(AccountClosureError::Kind::savedRequestUnreadable);
        return;
    }
    if (intent_) {
        receipt_ = intent_->acceptedReceipt;
        if (intent_->localDeletionComplete) message_ = kClosedMessage;
    }
}

}  // namespace velnor
