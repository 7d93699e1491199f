#include <thread>

#include "platform/async/testing.h"
#include "tests/store/doubles/search_fakes.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

namespace async_test = platform::async::test;

class Search : public StoreFixture {
protected:
    void SetUp() override {
        areas.searchIndex = source;
        areas.search = search;
        StoreFixture::SetUp();
    }

    static SessionListItem item(const std::string& title) {
        SessionListItem i;
        i.id = UUID::random();
        i.title = title;
        return i;
    }

    std::vector<VelnorSearchResult> find(const std::string& query) {
        auto task = store->library().searchSessions(query);
        return async_test::waitFor(task);
    }

    // A committed change of the store's own context.
    void commitChange() {
        store->context().insert(session());
        store->savePersistentChanges(true);
    }

    std::shared_ptr<FakeSearchIndexSource> source = std::make_shared<FakeSearchIndexSource>();
    std::shared_ptr<FakeSessionSearch> search = std::make_shared<FakeSessionSearch>();
};

TEST_F(Search, BlankQueryAnswersAtOnceWithoutTheIndex) {
    const char* blanks[] = {"", " ", "\t\n", "\r\n  \v\f", "\u2028\u2029", "\u3000\u00a0", "\u0085"};
    for (const char* query : blanks) {
        SCOPED_TRACE(::testing::PrintToString(std::string(query)));
        auto task = store->library().searchSessions(query);
        ASSERT_TRUE(task.isReady());
        EXPECT_TRUE(async_test::waitFor(task).empty());
    }
    EXPECT_EQ(source->loads, 0);
    EXPECT_TRUE(search->calls.empty());
    EXPECT_FALSE(store->library().state().searchIndex.has_value());
}

TEST_F(Search, RunsTheTrimmedQueryOnAPoolThreadAndKeepsTheSearchOrder) {
    const auto a = item("Alpha"), b = item("Beta"), c = item("Gamma");
    source->index = std::vector<SessionListItem>{a, b, c};

    const auto results = find(" \u2028\tworry\u3000\n");

    ASSERT_EQ(search->calls.size(), 1u);
    const auto& call = search->calls.front();
    EXPECT_EQ(call.query, "worry");
    EXPECT_EQ(call.limit, 50u);
    EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_EQ(call.itemIDs, (std::vector<UUID>{a.id, b.id, c.id}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].sessionID, c.id);
    EXPECT_EQ(results[1].sessionID, b.id);
    EXPECT_EQ(results[2].sessionID, a.id);
}

TEST_F(Search, IndexIsCachedUntilACommittedSave) {
    const auto first = item("First");
    source->index = std::vector<SessionListItem>{first};
    find("first");
    find("again");
    EXPECT_EQ(source->loads, 1);
    ASSERT_TRUE(store->library().state().searchIndex.has_value());

    const auto second = item("Second");
    source->index = std::vector<SessionListItem>{first, second};
    commitChange();
    EXPECT_FALSE(store->library().state().searchIndex.has_value());

    const auto results = find("second");
    EXPECT_EQ(source->loads, 2);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(search->calls.back().itemIDs, (std::vector<UUID>{first.id, second.id}));
}

TEST_F(Search, AnEmptyLibraryIsCachedAsBuilt) {
    source->index = std::vector<SessionListItem>{};
    EXPECT_TRUE(find("anything").empty());
    EXPECT_TRUE(find("anything").empty());
    EXPECT_EQ(source->loads, 1);
}

TEST_F(Search, IndexThatCannotBeTrustedIsUsedOnceButNotKept) {
    struct Case {
        const char* name;
        bool readFails;
        bool saveDuringLoad;
        size_t searchedItems;
    };
    const Case cases[] = {
        {"records could not be read", true, false, 0},
        {"a save landed while the index was built", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source->loads = 0;
        search->calls.clear();
        store->library().state().searchIndex.reset();
        if (c.readFails)
            source->index.reset();
        else
            source->index = std::vector<SessionListItem>{item("Stale")};
        source->duringLoad = c.saveDuringLoad ? std::function<void()>([this] { commitChange(); }) : nullptr;

        const auto results = find("stale");
        EXPECT_EQ(results.size(), c.searchedItems);
        EXPECT_FALSE(store->library().state().searchIndex.has_value());
        source->duringLoad = nullptr;
        find("stale");
        EXPECT_EQ(source->loads, 2);
    }
}

}  // namespace
}  // namespace velnor::test
