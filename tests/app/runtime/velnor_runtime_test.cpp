#include "app/runtime/velnor_runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/storage/container_factory.h"
#include "model/schema.h"

namespace velnor {
namespace {

namespace pp = platform::persistence;
using platform::coding::plist::PlistValue;
using platform::foundation::UUID;

class SavedRequest final : public AccountClosureRequestStorage {
public:
    std::optional<AccountClosureIntent> intent;
    bool unreadable = false;
    std::optional<AccountClosureIntent> load() const override {
        if (unreadable) throw std::runtime_error("keychain item is not JSON");
        return intent;
    }
    void save(const AccountClosureIntent&) const override {}
};

class Identities final : public AccountClosureIdentities {
public:
    std::optional<std::string> owner;
    std::optional<std::string> signedIn;
    bool ownerUnreadable = false;
    std::optional<std::string> localLibraryOwnerAccountID() const override {
        if (ownerUnreadable) throw std::runtime_error("keychain");
        return owner;
    }
    std::optional<std::string> signedInAccountID() const override { return signedIn; }
};

VelnorRuntime::Environment environment(std::shared_ptr<SavedRequest> saved = std::make_shared<SavedRequest>(),
                                       std::shared_ptr<Identities> identities = std::make_shared<Identities>(),
                                       std::optional<QUrl> proxy = std::nullopt) {
    VelnorRuntime::Environment e;
    e.proxyBaseURL = [proxy] { return proxy; };
    e.replicaAPIBaseURL = [] { return std::optional<QUrl>(); };
    e.closureStorage = saved;
    e.identities = identities;
    return e;
}

// Only object identity matters to the runtime; the store is never touched.
std::shared_ptr<SessionStore> opaqueStore() {
    auto holder = std::make_shared<int>(0);
    return std::shared_ptr<SessionStore>(holder, reinterpret_cast<SessionStore*>(holder.get()));
}

TEST(VelnorRuntime, StartsInTheOpeningState) {
    VelnorRuntime runtime(true, std::nullopt, environment());
    EXPECT_TRUE(runtime.isOpening());
    EXPECT_FALSE(runtime.store());
    EXPECT_FALSE(runtime.cloudSync());
    EXPECT_FALSE(runtime.persistenceStartupFailure());
    EXPECT_FALSE(runtime.needsLibraryChoice());
    EXPECT_FALSE(runtime.canStartNewLibrary());
    EXPECT_FALSE(runtime.migrationDiscoveryBusy());
    EXPECT_FALSE(runtime.accountClosed());
    EXPECT_FALSE(runtime.opened());
    EXPECT_FALSE(runtime.container());
    EXPECT_FALSE(runtime.profile());
    EXPECT_FALSE(runtime.endpoint());
    EXPECT_TRUE(runtime.inMemory());
    EXPECT_FALSE(runtime.accountClosureWork().pending);
    EXPECT_EQ(runtime.accountClosure().serviceOrigin(), "");
    EXPECT_FALSE(runtime.accountClosure().isBusy());
    EXPECT_FALSE(runtime.accountClosure().message());
    EXPECT_FALSE(runtime.accountClosure().loadFailed());

    VelnorRuntime other(false, std::nullopt,
                        environment(std::make_shared<SavedRequest>(), std::make_shared<Identities>(),
                                    QUrl("https://api.example.test")));
    EXPECT_EQ(other.accountClosure().serviceOrigin(), "https://api.example.test");
    EXPECT_NE(other.operation(), runtime.operation());
}

TEST(VelnorRuntime, ClosureControllerLoadsTheSavedRequestAtOnce) {
    auto saved = std::make_shared<SavedRequest>();
    AccountClosureIntent intent;
    intent.accountID = "account-1";
    intent.acceptedReceipt = AccountClosureReceipt{"account-1", "receipt-9", "2025-01-01", "2025-02-01", "accepted"};
    intent.localDeletionComplete = true;
    saved->intent = intent;
    VelnorRuntime closed(false, std::nullopt, environment(saved));
    EXPECT_EQ(closed.accountClosure().message(), "Account closed. Your saved receipt remains available.");
    EXPECT_EQ(closed.accountClosure().receipt(), intent.acceptedReceipt);
    EXPECT_FALSE(closed.accountClosure().loadFailed());

    saved->intent->localDeletionComplete = false;
    VelnorRuntime pending(false, std::nullopt, environment(saved));
    EXPECT_FALSE(pending.accountClosure().message());
    EXPECT_EQ(pending.accountClosure().receipt(), intent.acceptedReceipt);

    saved->unreadable = true;
    VelnorRuntime unreadable(false, std::nullopt, environment(saved));
    EXPECT_TRUE(unreadable.accountClosure().loadFailed());
    EXPECT_EQ(unreadable.accountClosure().message(),
              "The saved closure request could not be read. Contact support before retrying.");
    EXPECT_FALSE(unreadable.accountClosure().intent());
}

TEST(VelnorRuntime, AccountClosureOwnerCheck) {
    auto identities = std::make_shared<Identities>();
    VelnorRuntime runtime(true, std::nullopt, environment(std::make_shared<SavedRequest>(), identities));
    const auto store = opaqueStore();
    const auto container = PersistenceContainerFactory::makeRecoveryContainer();
    runtime.publishLibrary(store, container);

    struct Case {
        const char* name;
        std::optional<std::string> accountID;
        std::optional<std::string> owner;
        std::optional<std::string> signedIn;
        bool sameObjects;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"owner and signed-in match", "a", "a", "a", true, true},
        {"nobody signed in", "a", "a", std::nullopt, true, true},
        {"no account id", std::nullopt, "a", "a", true, false},
        {"no owner", "a", std::nullopt, std::nullopt, true, false},
        {"other owner", "a", "b", std::nullopt, true, false},
        {"other signed-in account", "a", "a", "b", true, false},
        {"library reopened since", "a", "a", "a", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        identities->owner = c.owner;
        identities->signedIn = c.signedIn;
        const auto expectedStore = c.sameObjects ? store : opaqueStore();
        const auto expectedContainer = c.sameObjects ? container : PersistenceContainerFactory::makeRecoveryContainer();
        try {
            runtime.verifyAccountClosureOwner(c.accountID, expectedStore, expectedContainer);
            EXPECT_TRUE(c.accepted);
        } catch (const AccountClosureError& e) {
            EXPECT_FALSE(c.accepted);
            EXPECT_EQ(e.kind(), AccountClosureError::Kind::wrongAccount);
            EXPECT_EQ(e.message(), "This closure request belongs to a different Velnor library.");
        }
    }
    identities->ownerUnreadable = true;
    EXPECT_THROW(runtime.verifyAccountClosureOwner("a", store, container), std::runtime_error);
}

TEST(VelnorRuntime, OnlyTheStoredCleanupTaskClearsItsSlot) {
    VelnorRuntime runtime(true, std::nullopt, environment());
    const UUID older = UUID::random(), current = UUID::random();
    runtime.beginObsoleteCopyCleanup(current, nullptr);
    runtime.finishObsoleteCopyCleanup(older);
    EXPECT_EQ(runtime.obsoleteCopyCleanupID(), current);
    runtime.finishObsoleteCopyCleanup(current);
    EXPECT_FALSE(runtime.obsoleteCopyCleanupID());
}

TEST(ReplicatedSettings, FallBackToTheDefaultOnEveryFailure) {
    const std::string key = "tarnwick.Velnor.ReplicaLab.replicationEnabled";
    ReplicatedPreferences table;
    bool builderFails = false;
    const ReplicatedPreferencesBuilder builder = [&](const ReplicaSettingsRecord&) {
        if (builderFails) throw std::runtime_error("preferences hold an unknown key");
        return table;
    };
    auto container = PersistenceContainerFactory::makeRecoveryContainer();
    pp::ModelContext context(container);

    EXPECT_TRUE(replicaSettingsBool(context, key, true, builder));  // no record
    ReplicaSettingsRecord settings;
    settings.id = "settings";
    context.insert(settings);
    context.save();

    table[key] = PlistValue(false);
    EXPECT_FALSE(replicaSettingsBool(context, key, true, builder));
    table[key] = PlistValue("false");
    EXPECT_TRUE(replicaSettingsBool(context, key, true, builder));  // a string, not a Boolean
    EXPECT_EQ(replicaSettingsString(context, key, std::nullopt, builder), "false");
    EXPECT_EQ(replicaSettingsString(context, "missing", "fallback", builder), "fallback");
    builderFails = true;
    EXPECT_TRUE(replicaSettingsBool(context, key, true, builder));
    builderFails = false;

    table[key] = PlistValue(false);
    ReplicaSettingsRecord second = settings;
    second.id = "settings-2";
    context.insert(second);
    context.save();
    EXPECT_TRUE(replicaSettingsBool(context, key, true, builder));  // two records

    // A store whose schema has no settings record type.
    auto v13 = std::make_shared<pp::ModelContainer>(pp::Schema(velnorVersionedSchema(13)),
                                                    pp::ModelConfiguration::inMemory("v13"));
    pp::ModelContext old(v13);
    EXPECT_TRUE(replicaSettingsBool(old, key, true, builder));
    EXPECT_EQ(replicaSettingsString(old, key, "d", builder), "d");
}

}  // namespace
}  // namespace velnor
