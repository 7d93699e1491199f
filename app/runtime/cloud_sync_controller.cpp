#include "app/runtime/cloud_sync_controller.h"

#include "platform/defaults/user_defaults.h"

namespace velnor {

LocalCloudSyncController::LocalCloudSyncController(std::shared_ptr<platform::persistence::ModelContainer> container,
                                                   std::shared_ptr<platform::defaults::UserDefaults> defaults)
    : container_(std::move(container)),
      defaults_(std::move(defaults)),
      accountGeneration_(platform::foundation::UUID::random()) {
    if (!defaults_) return;
    if (!defaults_->object(kSyncEnabledKey)) defaults_->setBool(true, kSyncEnabledKey);
    syncEnabled_ = defaults_->boolValue(kSyncEnabledKey);
    if (defaults_->object(kLocalSignOutKey)) {
        isSignedIn_ = false;
    } else {
        const auto account = defaults_->string(kAccountIDKey);
        const auto apple = defaults_->string(kAppleUserIDKey);
        isSignedIn_ = (account && !account->empty()) || (apple && !apple->empty());
    }
}

QCoro::Task<void> LocalCloudSyncController::restoreSignIn() { co_return; }

QCoro::Task<void> LocalCloudSyncController::signInWithWeb(AccountAuthProvider) {
    statusMessage_ = kNotAvailableMessage;
    co_return;
}

QCoro::Task<void> LocalCloudSyncController::signOut() {
    isSignedIn_ = false;
    co_return;
}

}  // namespace velnor
