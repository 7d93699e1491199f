#include "model/documents/text.h"
#include "platform/async/pool.h"
#include "store/errors.h"
#include "store/session_store.h"

namespace velnor {

namespace {
constexpr std::size_t kSearchResultLimit = 50;
}

QCoro::Task<std::vector<VelnorSearchResult>> SessionStore::searchSessions(std::string query) {
    std::string trimmedQuery(text::trimmed(query));
    if (trimmedQuery.empty()) co_return std::vector<VelnorSearchResult>{};

    std::vector<SessionListItem> index;
    if (library_.searchIndex) {
        index = *library_.searchIndex;
    } else {
        const int64_t revision = library_.replicaPersistenceReadRevision;
        auto loaded = co_await dependencies_.areas.searchIndex->loadSessionSearchIndex();
        if (loaded) {
            index = std::move(*loaded);
            // A save during the build may have changed what the index read.
            if (library_.replicaPersistenceReadRevision == revision) library_.searchIndex = index;
        }
    }

    // The search gets copies, so nothing it touches belongs to the store.
    auto work = [search = dependencies_.areas.search, trimmedQuery = std::move(trimmedQuery),
                 index = std::move(index)] { return search->searchSessionItems(trimmedQuery, index, kSearchResultLimit); };
    co_return co_await platform::async::runOnPool(std::move(work));
}

void SessionStore::assignSessionToClient(const UUID& sessionID, const std::optional<UUID>& clientID) {
    auto record = fetchSessionRecord(sessionID);
    if (!record) return;
    record->clientID = clientID;
    // A moved session is no longer archived.
    record->archivedAt.reset();
    record->updatedAt = clock().now();
    dependencies_.areas.analytics->refreshSessionAnalytics(*record);
}

QCoro::Task<void> SessionStore::moveSessionToClientGroup(UUID sessionID, std::optional<UUID> clientID) {
    if (!commitChangeReportingFailure([&] { assignSessionToClient(sessionID, clientID); })) co_return;
    // Prep and documents built for the old client no longer apply.
    dependencies_.areas.sessionPrep->finishSessionPrepRun(sessionID);
    dependencies_.areas.notes->cancelArtifactGenerations(sessionID, std::nullopt);
    co_await reloadLibraryAfterChange();
}

}  // namespace velnor
