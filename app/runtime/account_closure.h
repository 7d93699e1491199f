#pragma once

// The part of account closure the runtime builds at start: the controller
// with its service origin, transport and saved-request storage, which loads
// the saved request at once. The closure flow itself lives with the cloud
// backup service.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "store/services/cloud_backup.h"

namespace velnor {

struct AccountClosureReceipt {
    std::string accountID;
    std::string receiptID;
    std::string requestedAt;
    std::string purgeDueAt;
    std::string state;
    bool operator==(const AccountClosureReceipt&) const = default;
};

struct AccountClosureIntent {
    std::string accountID;
    std::string deviceID;
    std::string operationID;
    std::string proof;
    std::string serviceOrigin;
    std::optional<AccountClosureReceipt> acceptedReceipt;
    bool observedOnOtherDevice = false;
    bool localDeletionComplete = false;
    bool operator==(const AccountClosureIntent&) const = default;
};

// Sends closure requests; the HTTP implementation belongs to the cloud service.
class AccountClosureTransport {
public:
    virtual ~AccountClosureTransport() = default;
};

// Where the saved closure request is kept (the keychain in the application).
class AccountClosureRequestStorage {
public:
    virtual ~AccountClosureRequestStorage() = default;
    // None when nothing is saved; throws when it cannot be read.
    virtual std::optional<AccountClosureIntent> load() const = 0;
    virtual void save(const AccountClosureIntent& intent) const = 0;
};

class AccountClosureController {
public:
    static constexpr const char* kClosedMessage = "Account closed. Your saved receipt remains available.";

    AccountClosureController(std::string serviceOrigin, std::shared_ptr<AccountClosureTransport> transport,
                             std::shared_ptr<const AccountClosureRequestStorage> storage);

    bool isBusy() const noexcept { return isBusy_; }
    const std::optional<std::string>& message() const noexcept { return message_; }
    const std::optional<AccountClosureReceipt>& receipt() const noexcept { return receipt_; }
    const std::optional<AccountClosureIntent>& intent() const noexcept { return intent_; }
    bool loadFailed() const noexcept { return loadFailed_; }
    const std::string& serviceOrigin() const noexcept { return serviceOrigin_; }
    const std::shared_ptr<AccountClosureTransport>& transport() const noexcept { return transport_; }

private:
    std::string serviceOrigin_;
    std::shared_ptr<AccountClosureTransport> transport_;
    std::shared_ptr<const AccountClosureRequestStorage> storage_;
    bool isBusy_ = false;
    std::optional<std::string> message_;
    std::optional<AccountClosureReceipt> receipt_;
    std::optional<AccountClosureIntent> intent_;
    bool loadFailed_ = false;
};

}  // namespace velnor
