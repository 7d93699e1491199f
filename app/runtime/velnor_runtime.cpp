#include "app/runtime/velnor_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/runtime/cloud_sync_controller.h"
#include "app/storage/storage_error.h"
#include "platform/async/cancellation.h"
#include "platform/async/pool.h"
#include "platform/defaults/standard_user_defaults.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "store/library/library_area.h"
#include "store/session_store.h"

namespace velnor {

namespace pp = platform::persistence;
using platform::foundation::UUID;

namespace {

std::string serviceOrigin(const VelnorRuntime::Environment& environment) {
    if (!environment.proxyBaseURL) return {};
    const auto url = environment.proxyBaseURL();
    return url ? url->toString(QUrl::FullyEncoded).toStdString() : std::string();
}

}  // namespace

namespace {

// No adoption can have happened without replication; a recorded one is a
// library this build cannot open correctly.
class RefusingAdoptedStoreLocator final : public ReplicaAdoptedStoreLocator {
public:
    std::optional<std::filesystem::path> resolveStoreLocations(const VelnorStorageProfile& profile) const override {
        const auto record = profile.boundary().resolveRelativePath(RecoveryPublicationLock::kAdoptedStoreRecordPath, false);
        struct stat st {};
        if (::lstat(record.c_str(), &st) == 0) throw RuntimeServiceUnavailable(RuntimeServiceUnavailable::kReplicationMessage);
        return std::nullopt;
    }
};

bool isReplicaMode(const VelnorStorageModeState& state) {
    return state.mode == VelnorCloudStorageMode::preparingReplica || state.mode == VelnorCloudStorageMode::replica;
}

}  // namespace

const PersistenceStartupFailure& PersistenceStartupFailure::runtimeUnavailable() {
    static const PersistenceStartupFailure failure{"Velnor could not initialise its runtime.", std::nullopt, std::nullopt};
    return failure;
}

std::string localizedDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VelnorStorageError& e) {
        return "The operation couldn\u2019t be completed. (" + std::string(e.what()) + ")";
    } catch (const Error& e) {
        return e.message();
    } catch (const platform::foundation::PlatformError& e) {
        return e.description().empty() ? std::string(e.what()) : e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn\u2019t be completed.";
    }
}

VelnorRuntime::VelnorRuntime(bool inMemory, std::optional<VelnorStorageProfile> suppliedProfile, Environment environment)
    : accountClosure_(serviceOrigin(environment), environment.closureTransport, environment.closureStorage),
      operation_(UUID::random()),
      inMemory_(inMemory),
      suppliedProfile_(std::move(suppliedProfile)),
      endpoint_(environment.replicaAPIBaseURL ? environment.replicaAPIBaseURL() : std::nullopt),
      identities_(std::move(environment.identities)),
      makeSessionStore_(std::move(environment.makeSessionStore)),
      defaults_(std::move(environment.defaults)),
      adoption_(std::move(environment.adoption)) {
    profile_ = suppliedProfile_;
    if (!adoption_) adoption_ = std::make_shared<RefusingAdoptedStoreLocator>();
}

bool VelnorRuntime::isLibraryReady() const noexcept { return store_ && cloudSync_ && !startupFailure_; }

void VelnorRuntime::replaceOperation() { operation_ = UUID::random(); }

QCoro::Task<VelnorOpenedStorage> VelnorRuntime::openStorageStep() {
    if (!profile_) profile_ = VelnorStorageProfile::makeDefault();
    const VelnorStorageProfile profile = *profile_;
    const auto adoption = adoption_;
    // Opening (and migrating) the store happens off the main thread, under
    // the recovery-publication lock.
    auto opening = platform::async::runOnPool([profile, adoption]() {
        return withRecoveryPublicationLock(profile, *adoption, [&](const VelnorStorageSelection& selection) {
            return PersistenceContainerFactory::openStorage(selection, profile);
        });
    });
    co_return co_await opening;
}

QCoro::Task<void> VelnorRuntime::start() {
    if (opened_) co_return;
    opened_ = true;
    std::exception_ptr failure;
    try {
        if (inMemory_) {
            auto opening = openLibrary(PersistenceContainerFactory::makeRecoveryContainer(), std::nullopt);
            co_await opening;
        } else {
            auto storage = openStorageStep();
            const VelnorOpenedStorage opened = co_await storage;
            auto opening = openLibrary(opened.container, opened.selection.state);
            co_await opening;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool interruptedRecovery = false;
        try {
            std::rethrow_exception(failure);
        } catch (const VelnorStorageError& e) {
            interruptedRecovery = e.kind() == VelnorStorageError::Kind::publicationIncomplete;
        } catch (...) {
        }
        if (interruptedRecovery && profile_) {
            // Only a replica library whose working store is gone waits for
            // the recovery to be resumed.
            bool replicaWithoutStore = false;
            try {
                const auto store = profile_->boundary().resolveRelativePath(profile_->workingStoreRelativePath(), false);
                struct stat st {};
                const VelnorStorageModeCoordinator coordinator(*profile_);
                const auto state = coordinator.withStorageModeLock([&] { return coordinator.readState(); });
                replicaWithoutStore = ::lstat(store.c_str(), &st) != 0 && state && isReplicaMode(*state);
            } catch (...) {
            }
            if (replicaWithoutStore) {
                try {
                    buildRecoveryServices();
                    needsLibraryChoice_ = true;
                    canStartNewLibrary_ = false;
                    recoveryMessage_ = "Recovery was interrupted. Sign in to the same account to resume it.";
                } catch (...) {
                    startupFailure_ = PersistenceStartupFailure::runtimeUnavailable();
                }
                isOpening_ = false;
                changed();
                co_return;
            }
        }
        startupFailure_ = PersistenceStartupFailure{localizedDescription(failure), std::nullopt, std::nullopt};
    }
    isOpening_ = false;
    changed();
}

QCoro::Task<void> VelnorRuntime::startNewLocalLibrary() {
    if (!needsLibraryChoice_ || recoveryBusy_) co_return;
    recoveryBusy_ = true;
    isOpening_ = true;
    changed();
    try {
        auto storage = openStorageStep();
        const VelnorOpenedStorage opened = co_await storage;
        auto opening = openLibrary(opened.container, opened.selection.state);
        co_await opening;
        needsLibraryChoice_ = false;
        recoveryMessage_.reset();
    } catch (...) {
        recoveryMessage_ = "The local library could not be opened. Your existing files have been preserved.";
    }
    recoveryBusy_ = false;
    isOpening_ = false;
    changed();
}

QCoro::Task<void> VelnorRuntime::recoverCloudLibrary(bool confirmed) {
    if (!confirmed || !needsLibraryChoice_ || recoveryBusy_) co_return;
    // Recovery restores through the replication service, which this build
    // does not have.
    recoveryMessage_ = "Sign in and configure the preview backup service before recovering a library.";
    changed();
    co_return;
}

QCoro::Task<void> VelnorRuntime::retryAccountClosureCheck() {
    // Without an account service there is no signed-in account to check.
    co_return;
}

void VelnorRuntime::buildRecoveryServices() {
    auto container = PersistenceContainerFactory::makeRecoveryContainer();
    cloudSync_ = std::make_shared<LocalCloudSyncController>(container, defaults_);
    changed();
}

void VelnorRuntime::confirmOpenCurrent(const UUID& expectedOperation,
                                       const std::optional<VelnorStorageModeState>& state) const {
    if (operation_ != expectedOperation) throw platform::async::CancellationError();
    if (!profile_ || !state) return;
    const VelnorStorageModeCoordinator coordinator(*profile_);
    const auto now = coordinator.withStorageModeLock([&] { return coordinator.readState(); });
    if (now.value_or(VelnorStorageModeState{}) != *state) throw VelnorStorageError(VelnorStorageError::Kind::identityMismatch);
}

QCoro::Task<void> VelnorRuntime::openLibrary(std::shared_ptr<pp::ModelContainer> container,
                                             std::optional<VelnorStorageModeState> state) {
    const UUID expectedOperation = operation_;
    // A pending backup generation is completed from the replication
    // journal, which this build does not have: such a library is not opened.
    if (profile_ && state && state->backupPreference && state->backupPreference->generation &&
        state->backupPreference->generation->receipt)
        throw RuntimeServiceUnavailable(RuntimeServiceUnavailable::kReplicationMessage);
    auto controller = std::make_shared<LocalCloudSyncController>(container, defaults_);
    if (!makeSessionStore_) throw RuntimeServiceUnavailable(PersistenceStartupFailure::runtimeUnavailable().errorDescription);
    std::shared_ptr<SessionStore> store = makeSessionStore_(container, controller);
    if (!store) throw RuntimeServiceUnavailable(PersistenceStartupFailure::runtimeUnavailable().errorDescription);
    if (state && isReplicaMode(*state)) {
        if (!profile_) throw VelnorStorageError(VelnorStorageError::Kind::invalidProfile);
        throw RuntimeServiceUnavailable(RuntimeServiceUnavailable::kReplicationMessage);
    }
    confirmOpenCurrent(expectedOperation, state);
    container_ = std::move(container);
    store_ = std::move(store);
    cloudSync_ = std::move(controller);
    replicaServices_.reset();
    changed();
    co_return;
}

int VelnorRuntime::addObserver(std::function<void()> observer) {
    observers_.emplace(nextObserver_, std::move(observer));
    return nextObserver_++;
}

void VelnorRuntime::removeObserver(int token) { observers_.erase(token); }

void VelnorRuntime::changed() {
    const auto observers = observers_;  // an observer may remove itself
    for (const auto& [token, observer] : observers) observer();
}

void VelnorRuntime::publishLibrary(std::shared_ptr<SessionStore> store, std::shared_ptr<pp::ModelContainer> container) {
    store_ = std::move(store);
    container_ = std::move(container);
    isOpening_ = false;
    changed();
}

void VelnorRuntime::verifyAccountClosureOwner(const std::optional<std::string>& accountID,
                                              const std::shared_ptr<SessionStore>& expectedStore,
                                              const std::shared_ptr<pp::ModelContainer>& expectedContainer) const {
    const auto refuse = [] { throw AccountClosureError(AccountClosureError::Kind::wrongAccount); };
    if (!accountID) refuse();
    const auto owner = identities_ ? identities_->localLibraryOwnerAccountID() : std::nullopt;
    if (!owner || *owner != *accountID) refuse();
    // A reopened library has new objects, even with the same account.
    if (store_ != expectedStore || container_ != expectedContainer) refuse();
    const auto signedIn = identities_->signedInAccountID();
    if (signedIn && *signedIn != *accountID) refuse();
}

void VelnorRuntime::beginObsoleteCopyCleanup(const UUID& id, std::shared_ptr<void> task) {
    obsoleteCopyCleanupTask_ = CleanupSlot{id, std::move(task)};
}

void VelnorRuntime::finishObsoleteCopyCleanup(const UUID& id) {
    if (obsoleteCopyCleanupTask_ && obsoleteCopyCleanupTask_->id == id) obsoleteCopyCleanupTask_.reset();
}

std::optional<UUID> VelnorRuntime::obsoleteCopyCleanupID() const {
    if (!obsoleteCopyCleanupTask_) return std::nullopt;
    return obsoleteCopyCleanupTask_->id;
}

namespace {

// The value stored under key, when the single settings record can be read.
std::optional<platform::coding::plist::PlistValue> replicatedValue(pp::ModelContext& context, const std::string& key,
                                                                   const ReplicatedPreferencesBuilder& preferences) {
    try {
        const auto records = context.fetch<ReplicaSettingsRecord>();
        if (records.size() != 1 || !preferences) return std::nullopt;
        const auto table = preferences(*records.front());
        const auto it = table.find(key);
        if (it == table.end()) return std::nullopt;
        return it->second;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

bool replicaSettingsBool(pp::ModelContext& context, const std::string& key, bool defaultValue,
                         const ReplicatedPreferencesBuilder& preferences) {
    const auto value = replicatedValue(context, key, preferences);
    const bool* b = value ? value->get_if<bool>() : nullptr;
    return b ? *b : defaultValue;
}

std::optional<std::string> replicaSettingsString(pp::ModelContext& context, const std::string& key,
                                                 const std::optional<std::string>& defaultValue,
                                                 const ReplicatedPreferencesBuilder& preferences) {
    const auto value = replicatedValue(context, key, preferences);
    const std::string* s = value ? value->get_if<std::string>() : nullptr;
    return s ? std::optional<std::string>(*s) : defaultValue;
}

}  // namespace velnor

namespace velnor {

namespace {

constexpr const char* kMaintenanceLockName = ".clinical-file-maintenance.lock";

// Removes everything inside the folder, never following a link (a link is
// removed itself, not its target). Throws std::system_error.
void removeEntriesAt(int folder, const char* keep) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) throw std::system_error(errno, std::generic_category(), "openat");
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const int error = errno;
        ::close(listing);
        throw std::system_error(error, std::generic_category(), "fdopendir");
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || (keep && name == keep)) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw std::system_error(errno, std::generic_category(), "fstatat");
        }
        if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) throw std::system_error(errno, std::generic_category(), "openat");
            try {
                removeEntriesAt(child, nullptr);
            } catch (...) {
                ::close(child);
                throw;
            }
            ::close(child);
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                throw std::system_error(errno, std::generic_category(), "unlinkat");
        } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw std::system_error(errno, std::generic_category(), "unlinkat");
        }
    }
}

}  // namespace

void VelnorRuntime::checkAccountClosureAccount(const UUID& controllerGeneration, const UUID& expectedGeneration,
                                               const std::string& accountID) const {
    if (controllerGeneration != expectedGeneration) throw AccountClosureError(AccountClosureError::Kind::wrongAccount);
    const auto owner = identities_ ? identities_->localLibraryOwnerAccountID() : std::nullopt;
    if (!owner || *owner != accountID) throw AccountClosureError(AccountClosureError::Kind::wrongAccount);
}

QCoro::Task<void> VelnorRuntime::beginAccountClosure(std::shared_ptr<SessionStore> store,
                                                     AccountClosureHandBack& handBack,
                                                     std::shared_ptr<CloudSyncController> controller) {
    if (store && (store->hasActiveCaptureWork() || store->hasActiveLocalSpeechProcessing()))
        throw AccountClosureError(AccountClosureError::Kind::busy);
    if (store) store->setAccountClosureBlocksPersistence(true);
    accountClosed_ = true;
    replaceOperation();
    handBack = AccountClosureHandBack{};
    changed();
    if (auto local = std::dynamic_pointer_cast<LocalCloudSyncController>(controller)) {
        auto signingOut = local->signOut();
        co_await signingOut;
    }
}

QCoro::Task<void> VelnorRuntime::finishAccountClosure(AccountClosureHandBack, std::shared_ptr<SessionStore> store,
                                                      VelnorStorageProfile profile) {
    migrationHost_.reset();
    replicaServices_.reset();
    if (store) {
        auto blocking = store->library().blockPersistenceForAccountClosure();
        co_await blocking;
    }
    accountClosed_ = true;
    store_.reset();
    replicaServices_.reset();
    container_.reset();
    changed();
    auto removing = platform::async::runOnPool([profile] { removeLibraryFiles(profile); });
    co_await removing;
}

void VelnorRuntime::removeLibraryFiles(const VelnorStorageProfile& profile) {
    profile.boundary().validateRoot();
    platform::foundation::UniqueFd folder;
    try {
        folder = platform::foundation::openDirectory(profile.boundary().rootURL().string());
    } catch (...) {
        throw VelnorStorageError(VelnorStorageError::Kind::ioFailure);
    }
    std::optional<platform::foundation::LockFile> lock;
    try {
        lock.emplace(platform::foundation::LockFile::tryAcquire(folder.get(), kMaintenanceLockName));
    } catch (const platform::foundation::PlatformError& error) {
        throw VelnorStorageError(error.code() == EWOULDBLOCK ? VelnorStorageError::Kind::metadataBusy
                                                             : VelnorStorageError::Kind::invalidPath);
    }
    removeEntriesAt(folder.get(), kMaintenanceLockName);
}

}  // namespace velnor
