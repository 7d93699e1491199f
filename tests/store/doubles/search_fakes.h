#pragma once

// Doubles of the search index builder and the session search.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/services/search.h"

namespace velnor::test {

class FakeSearchIndexSource : public SessionSearchIndexSource {
public:
    std::optional<std::vector<SessionListItem>> index = std::vector<SessionListItem>{};
    std::function<void()> duringLoad;
    int loads = 0;

    QCoro::Task<std::optional<std::vector<SessionListItem>>> loadSessionSearchIndex() override {
        ++loads;
        if (duringLoad) duringLoad();
        co_return index;
    }
};

// Gives one hit per item, in the reverse of index order, and records how it
// was called.
class FakeSessionSearch : public SessionSearching {
public:
    struct Call {
        std::string query;
        std::vector<UUID> itemIDs;
        std::size_t limit = 0;
        std::thread::id thread;
    };
    mutable std::vector<Call> calls;

    std::vector<VelnorSearchResult> searchSessionItems(const std::string& query,
                                                       const std::vector<SessionListItem>& items,
                                                       std::size_t limit) const override {
        Call call{query, {}, limit, std::this_thread::get_id()};
        std::vector<VelnorSearchResult> results;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            call.itemIDs.push_back(it->id);
            VelnorSearchResult hit;
            hit.id = it->id.uuidString() + "-title";
            hit.sessionID = it->id;
            hit.sessionTitle = it->title;
            hit.score = static_cast<double>(results.size());
            results.push_back(hit);
        }
        std::reverse(call.itemIDs.begin(), call.itemIDs.end());
        calls.push_back(std::move(call));
        return results;
    }
};

}  // namespace velnor::test
