#include "app/runtime/velnor_runtime.h"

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

VelnorRuntime::VelnorRuntime(bool inMemory, std::optional<VelnorStorageProfile> suppliedProfile, Environment environment)
    : accountClosure_(serviceOrigin(environment), environment.closureTransport, environment.closureStorage),
      operation_(UUID::random()),
      inMemory_(inMemory),
      suppliedProfile_(std::move(suppliedProfile)),
      endpoint_(environment.replicaAPIBaseURL ? environment.replicaAPIBaseURL() : std::nullopt),
      identities_(std::move(environment.identities)) {
    profile_ = suppliedProfile_;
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
