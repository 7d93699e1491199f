#pragma once

// The application's composition root, confined to the main thread. At
// creation it only publishes that the library is being opened and builds the
// account closure controller; the open sequence fills in the rest.

#include <QCoroTask>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/account_closure.h"
#include "app/storage/recovery_backup.h"
#include "app/storage/container_factory.h"
#include "app/storage/recovery_publication_lock.h"
#include "app/storage/storage_profile.h"
#include "model/records.h"
#include "platform/coding/plist_value.h"
#include "platform/foundation/uuid.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"

namespace platform::defaults {
class UserDefaults;
}

namespace velnor {

class SessionStore;
class CloudSyncController;
class VelnorReplicaServices;
class VelnorReplicaMigrationHost;

struct PersistenceStartupFailure {
    std::string errorDescription;
    std::optional<std::string> recoveryErrorDescription;
    std::optional<PersistenceRecoveryBackup> backup;  // always absent when the runtime publishes one
    bool operator==(const PersistenceStartupFailure&) const = default;

    // "Velnor could not initialise its runtime.": one value for the process.
    static const PersistenceStartupFailure& runtimeUnavailable();
};

// A neighbour of the open sequence that this build does not have (the
// replication services, the journal of a replicated library). The open
// fails with it rather than opening a library half.
class RuntimeServiceUnavailable : public Error {
public:
    static constexpr const char* kReplicationMessage =
        "This library is replicated through the cloud, which is not available in this build.";
    explicit RuntimeServiceUnavailable(const std::string& message) : Error(message) {}
};

// The sentence a user reads for an error that stopped the open.
std::string localizedDescription(std::exception_ptr error);

// Builds the session store over the opened container with the new cloud
// backup controller: the application's composition. Throws when it cannot.
using SessionStoreFactory = std::function<std::shared_ptr<SessionStore>(
    std::shared_ptr<platform::persistence::ModelContainer>, std::shared_ptr<CloudSyncController>)>;

// The account ids the closure owner check reads (keychain and preferences).
class AccountClosureIdentities {
public:
    virtual ~AccountClosureIdentities() = default;
    // The account that owns the local library; none when absent; throws on a read error.
    virtual std::optional<std::string> localLibraryOwnerAccountID() const = 0;
    // The signed-in cloud account; none when signed out.
    virtual std::optional<std::string> signedInAccountID() const = 0;
};

class AccountClosureWorkScheduler {
public:
    std::shared_ptr<void> pending;  // the one pending closure task, if any
};

class VelnorRuntime {
public:
    // What the initialiser reads and builds; the application passes the real
    // readers, tests pass doubles.
    struct Environment {
        std::function<std::optional<QUrl>()> proxyBaseURL;
        std::function<std::optional<QUrl>()> replicaAPIBaseURL;
        std::shared_ptr<AccountClosureTransport> closureTransport;
        std::shared_ptr<const AccountClosureRequestStorage> closureStorage;
        std::shared_ptr<const AccountClosureIdentities> identities;
        // The open sequence's store; none makes every open fail.
        SessionStoreFactory makeSessionStore;
        // The standard preferences the cloud backup controller starts from.
        std::shared_ptr<platform::defaults::UserDefaults> defaults;
        // Where an adopted store is recorded; the default refuses a
        // recorded adoption (replication is not built).
        std::shared_ptr<const ReplicaAdoptedStoreLocator> adoption;
    };

    VelnorRuntime(bool inMemory, std::optional<VelnorStorageProfile> suppliedProfile, Environment environment);
    VelnorRuntime(const VelnorRuntime&) = delete;
    VelnorRuntime& operator=(const VelnorRuntime&) = delete;

    // Published state.
    const std::shared_ptr<SessionStore>& store() const noexcept { return store_; }
    const std::shared_ptr<CloudSyncController>& cloudSync() const noexcept { return cloudSync_; }
    const std::optional<PersistenceStartupFailure>& persistenceStartupFailure() const noexcept { return startupFailure_; }
    bool needsLibraryChoice() const noexcept { return needsLibraryChoice_; }
    bool canStartNewLibrary() const noexcept { return canStartNewLibrary_; }
    bool isOpening() const noexcept { return isOpening_; }
    const std::optional<std::string>& recoveryMessage() const noexcept { return recoveryMessage_; }
    const std::shared_ptr<VelnorReplicaServices>& replicaServices() const noexcept { return replicaServices_; }
    const std::shared_ptr<VelnorReplicaMigrationHost>& migrationHost() const noexcept { return migrationHost_; }
    bool migrationDiscoveryBusy() const noexcept { return migrationDiscoveryBusy_; }
    const std::optional<std::string>& migrationMessage() const noexcept { return migrationMessage_; }
    const AccountClosureController& accountClosure() const noexcept { return accountClosure_; }
    bool accountClosed() const noexcept { return accountClosed_; }

    // Other state.
    const std::shared_ptr<platform::persistence::ModelContainer>& container() const noexcept { return container_; }
    const std::optional<VelnorStorageProfile>& profile() const noexcept { return profile_; }
    bool inMemory() const noexcept { return inMemory_; }
    bool opened() const noexcept { return opened_; }
    const platform::foundation::UUID& operation() const noexcept { return operation_; }
    const std::optional<QUrl>& endpoint() const noexcept { return endpoint_; }
    const AccountClosureWorkScheduler& accountClosureWork() const noexcept { return accountClosureWork_; }

    // The start: opens the library once per runtime and publishes the
    // store and controller, a start-up failure or a library choice; a later
    // call returns at once. Never throws.
    QCoro::Task<void> start();
    // The library choice screen's "Start a New Local Library".
    QCoro::Task<void> startNewLocalLibrary();
    // The library choice screen's recovery; needs a replication service.
    QCoro::Task<void> recoverCloudLibrary(bool confirmed);
    // The account closure screen's retry; nothing without a signed-in account.
    QCoro::Task<void> retryAccountClosureCheck();
    // A store and a cloud backup controller, and no start-up failure.
    bool isLibraryReady() const noexcept;
    // A cloud backup controller over a throwaway container, for sign-in
    // while no library is open; replaces the published controller.
    void buildRecoveryServices();
    // The open sequence over an opened container; publishes only when
    // nothing changed underneath it, throws otherwise.
    QCoro::Task<void> openLibrary(std::shared_ptr<platform::persistence::ModelContainer> container,
                                  std::optional<VelnorStorageModeState> state);
    // Invalidates every operation in flight (account closure, account change).
    void replaceOperation();

    // The account closure steps. The hand-back carries the work in flight
    // from the begin step to the finish step; this build starts no
    // automatic storage, discovery or migration work, so it stays empty.
    struct AccountClosureHandBack {
        bool automaticStorageWork = false;
        bool discoveryWork = false;
        bool migrationHost = false;
    };
    // AccountClosureError wrongAccount unless the controller is still of the
    // expected generation and the library's owner is the account.
    void checkAccountClosureAccount(const platform::foundation::UUID& controllerGeneration,
                                    const platform::foundation::UUID& expectedGeneration,
                                    const std::string& accountID) const;
    // Refuses (AccountClosureError busy) while the store records or runs
    // local speech; otherwise blocks persistence, publishes the closed
    // account, invalidates every operation and signs the controller out.
    QCoro::Task<void> beginAccountClosure(std::shared_ptr<SessionStore> store, AccountClosureHandBack& handBack,
                                          std::shared_ptr<CloudSyncController> controller);
    // Stops the store's persistence, unpublishes the library (the cloud
    // controller stays) and removes the library's files off the main thread.
    QCoro::Task<void> finishAccountClosure(AccountClosureHandBack handBack, std::shared_ptr<SessionStore> store,
                                           VelnorStorageProfile profile);
    // Removes every entry of the library folder under the exclusive, never
    // waited for ".clinical-file-maintenance.lock" in it. VelnorStorageError
    // ioFailure (folder), invalidPath (lock file), metadataBusy (held).
    static void removeLibraryFiles(const VelnorStorageProfile& profile);

    // Called on every change of published state.
    int addObserver(std::function<void()> observer);
    void removeObserver(int token);

    // For the open sequence: publishes the opened library.
    void publishLibrary(std::shared_ptr<SessionStore> store, std::shared_ptr<platform::persistence::ModelContainer> container);

    // Throws AccountClosureError wrongAccount unless the closure request
    // belongs to this library's owner, the library was not reopened since the
    // flow began (the very same store and container objects) and the
    // signed-in account, if any, is the same. Owner read errors pass through.
    void verifyAccountClosureOwner(const std::optional<std::string>& accountID,
                                   const std::shared_ptr<SessionStore>& expectedStore,
                                   const std::shared_ptr<platform::persistence::ModelContainer>& expectedContainer) const;

    // The obsolete-copy cleanup slot: only the task whose id is stored may clear it.
    void beginObsoleteCopyCleanup(const platform::foundation::UUID& id, std::shared_ptr<void> task);
    void finishObsoleteCopyCleanup(const platform::foundation::UUID& id);
    std::optional<platform::foundation::UUID> obsoleteCopyCleanupID() const;

    // Opening and publishing a store never overlap.
    template <class Body>
    static auto withRecoveryPublicationLock(const VelnorStorageProfile& profile,
                                            const ReplicaAdoptedStoreLocator& adoption, Body&& body) {
        return velnor::withRecoveryPublicationLock(profile, adoption, std::forward<Body>(body));
    }

private:
    void changed();
    QCoro::Task<VelnorOpenedStorage> openStorageStep();
    void confirmOpenCurrent(const platform::foundation::UUID& expectedOperation,
                            const std::optional<VelnorStorageModeState>& state) const;

    // Published, in declaration order.
    std::shared_ptr<SessionStore> store_;
    std::shared_ptr<CloudSyncController> cloudSync_;
    std::optional<PersistenceStartupFailure> startupFailure_;
    bool needsLibraryChoice_ = false;
    bool canStartNewLibrary_ = false;
    bool isOpening_ = true;
    std::optional<std::string> recoveryMessage_;
    std::shared_ptr<VelnorReplicaServices> replicaServices_;
    std::shared_ptr<VelnorReplicaMigrationHost> migrationHost_;
    bool migrationDiscoveryBusy_ = false;
    std::optional<std::string> migrationMessage_;
    AccountClosureController accountClosure_;
    bool accountClosed_ = false;

    std::shared_ptr<platform::persistence::ModelContainer> container_;
    std::optional<VelnorStorageProfile> profile_;
    bool opened_ = false;
    bool checkingAccountClosure_ = false;
    platform::foundation::UUID operation_;
    bool recoveryBusy_ = false;
    bool refreshingPublisher_ = false;
    struct CleanupSlot {
        platform::foundation::UUID id;
        std::shared_ptr<void> task;
    };
    std::optional<CleanupSlot> obsoleteCopyCleanupTask_;
    AccountClosureWorkScheduler accountClosureWork_;
    bool inMemory_;
    std::optional<VelnorStorageProfile> suppliedProfile_;
    std::optional<QUrl> endpoint_;
    std::shared_ptr<const AccountClosureIdentities> identities_;
    SessionStoreFactory makeSessionStore_;
    std::shared_ptr<platform::defaults::UserDefaults> defaults_;
    std::shared_ptr<const ReplicaAdoptedStoreLocator> adoption_;

    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

// Replicated settings read from the store's single settings record. The
// table is the record's replicated preferences; building it may throw.
using ReplicatedPreferences = std::map<std::string, platform::coding::plist::PlistValue, std::less<>>;
using ReplicatedPreferencesBuilder = std::function<ReplicatedPreferences(const ReplicaSettingsRecord&)>;

// Never throw: no record, two records, an unreadable table, a missing key or
// a value of another type all give the default.
bool replicaSettingsBool(platform::persistence::ModelContext& context, const std::string& key, bool defaultValue,
                         const ReplicatedPreferencesBuilder& preferences);
std::optional<std::string> replicaSettingsString(platform::persistence::ModelContext& context, const std::string& key,
                                                 const std::optional<std::string>& defaultValue,
                                                 const ReplicatedPreferencesBuilder& preferences);

}  // namespace velnor
