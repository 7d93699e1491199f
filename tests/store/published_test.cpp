#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

using Published = StoreFixture;

TEST_F(Published, ObserversHearBeforeAndAfterTheValueIsStored) {
    std::vector<std::string> events;
    QObject::connect(store.get(), &SessionStore::propertyWillChange, [&](StoreProperty p) {
        events.push_back(std::string("will:") + storePropertyName(p) + ":" +
                         (store->selectedSessionID() ? "set" : "absent"));
    });
    QObject::connect(store.get(), &SessionStore::propertyChanged, [&](StoreProperty p) {
        events.push_back(std::string("did:") + storePropertyName(p) + ":" +
                         (store->selectedSessionID() ? "set" : "absent"));
    });
    store->setSelectedSessionID(UUID::random());
    EXPECT_EQ(events, (std::vector<std::string>{"will:selectedSessionID:absent", "did:selectedSessionID:set"}));
}

TEST_F(Published, EveryAssignmentIsAnnouncedAlsoWhenEqual) {
    int changes = 0;
    QObject::connect(store.get(), &SessionStore::propertyChanged, [&](StoreProperty p) {
        if (p == StoreProperty::isPresentingNewClientSheet) ++changes;
    });
    store->setIsPresentingNewClientSheet(false);
    store->setIsPresentingNewClientSheet(false);
    EXPECT_EQ(changes, 2);
}

TEST_F(Published, CommitAnnouncesBothRevisions) {
    std::vector<StoreProperty> changed;
    QObject::connect(store.get(), &SessionStore::propertyChanged, [&](StoreProperty p) { changed.push_back(p); });
    store->context().insert(session());
    store->savePersistentChanges(true);
    EXPECT_EQ(changed, (std::vector<StoreProperty>{StoreProperty::localMutationRevision,
                                                   StoreProperty::cloudSyncChangeRevision}));
}

}  // namespace
}  // namespace velnor::test
