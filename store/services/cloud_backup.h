#pragma once

// What the store uses of the cloud backup service and account.

#include <string>

#include "model/error.h"

namespace velnor {

// The cloud backup controller; the store keeps it for its whole life and the
// controller watches the store's cloudSyncChangeRevision.
class CloudSyncController {
public:
    virtual ~CloudSyncController() = default;
};

class AccountClosureError : public Error {
public:
    enum class Kind { unavailable, reauthenticate, busy, wrongAccount, storageReview, invalidReply, savedRequestUnreadable };

    explicit AccountClosureError(Kind kind) : Error(text(kind)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    static std::string text(Kind kind) {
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
        return {};
    }

private:
    Kind kind_;
};

}  // namespace velnor
