#pragma once

// The cloud backup and account controller as the runtime builds it. This
// build has no account service: the controller is the local-only stand-in.
// It starts from the stored preferences like every new controller, but
// signing in, backing up and recovering say that they are not available
// instead of reporting success.

#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "platform/foundation/uuid.h"
#include "store/services/cloud_backup.h"

namespace platform::defaults {
class UserDefaults;
}
namespace platform::persistence {
class ModelContainer;
}

namespace velnor {

enum class AccountAuthProvider { apple, google, microsoft };

struct AccountWebSignInPhase {
    enum class Kind { idle, waitingForProvider, completing };
    Kind kind = Kind::idle;
    AccountAuthProvider provider = AccountAuthProvider::apple;
    bool operator==(const AccountWebSignInPhase&) const = default;
};

class LocalCloudSyncController final : public CloudSyncController {
public:
    static constexpr const char* kSyncEnabledKey = "tarnwick.Velnor.cloudSync.enabled";
    static constexpr const char* kLocalSignOutKey = "tarnwick.Velnor.cloudSync.localSignOut";
    static constexpr const char* kAccountIDKey = "tarnwick.Velnor.cloudSync.accountID";
    static constexpr const char* kAppleUserIDKey = "tarnwick.Velnor.cloudSync.appleUserID";
    static constexpr const char* kNotAvailableMessage = "Cloud accounts are not available in this build.";

    // The construction over a container: a fresh account generation,
    // "cloudSync.enabled" stored as true when absent, signed in exactly when
    // no local sign-out is recorded and an account is stored.
    LocalCloudSyncController(std::shared_ptr<platform::persistence::ModelContainer> container,
                             std::shared_ptr<platform::defaults::UserDefaults> defaults);

    bool isSignedIn() const noexcept { return isSignedIn_; }
    const std::optional<std::string>& statusMessage() const noexcept { return statusMessage_; }
    bool isWorking() const noexcept { return isWorking_; }
    bool isChangingBackupPreference() const noexcept { return false; }
    const AccountWebSignInPhase& accountWebSignInPhase() const noexcept { return accountWebSignInPhase_; }
    bool syncEnabled() const noexcept { return syncEnabled_; }
    bool replicaBackupInProgress() const noexcept { return false; }
    const platform::foundation::UUID& accountGeneration() const noexcept { return accountGeneration_; }
    const std::shared_ptr<platform::persistence::ModelContainer>& modelContainer() const noexcept { return container_; }

    // No stored credentials can be restored without an account service.
    QCoro::Task<void> restoreSignIn();
    // Publishes the not-available message; nothing is signed in.
    QCoro::Task<void> signInWithWeb(AccountAuthProvider provider);
    // Forgets the local sign-in.
    QCoro::Task<void> signOut();

private:
    std::shared_ptr<platform::persistence::ModelContainer> container_;
    std::shared_ptr<platform::defaults::UserDefaults> defaults_;
    bool isSignedIn_ = false;
    std::optional<std::string> statusMessage_;
    bool isWorking_ = false;
    AccountWebSignInPhase accountWebSignInPhase_;
    bool syncEnabled_ = true;
    platform::foundation::UUID accountGeneration_;
};

}  // namespace velnor
