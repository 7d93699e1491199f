#include "model/documents/text.h"
#include "platform/async/pool.h"
#include "store/errors.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/session_store.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {
constexpr std::size_t kSearchResultLimit = 50;
}

QCoro::Task<std::vector<VelnorSearchResult>> LibraryArea::searchSessions(std::string query) {
    std::string trimmedQuery(text::trimmed(query));
    if (trimmedQuery.empty()) co_return std::vector<VelnorSearchResult>{};

    std::vector<SessionListItem> index;
    if (d_->searchIndex) {
        index = *d_->searchIndex;
    } else {
        const int64_t revision = store_.persistenceReadRevision();
        auto source = store_.dependencies().areas.searchIndex;
        // Named, not awaited inside a conditional: GCC 12 would destroy the temporary twice.
        auto loading = source ? source->loadSessionSearchIndex() : loadSessionSearchIndex();
        auto loaded = co_await loading;
        if (loaded) {
            index = std::move(*loaded);
            // A save during the build may have changed what the index read.
            if (store_.persistenceReadRevision() == revision) d_->searchIndex = index;
        }
    }

    // The search gets copies, so nothing it touches belongs to the store.
    auto work = [search = store_.dependencies().areas.search, trimmedQuery = std::move(trimmedQuery),
                 index = std::move(index)] { return search->searchSessionItems(trimmedQuery, index, kSearchResultLimit); };
    co_return co_await platform::async::runOnPool(&store_, std::move(work));
}

void LibraryArea::assignSessionToClient(const UUID& sessionID, const std::optional<UUID>& clientID) {
    auto record = store_.fetchSessionRecord(sessionID);
    if (!record) return;
    record->clientID = clientID;
    // A moved session is no longer archived.
    record->archivedAt.reset();
    record->updatedAt = store_.clock().now();
    store_.dependencies().areas.analytics->refreshSessionAnalytics(*record);
}

QCoro::Task<void> LibraryArea::moveSessionToClientGroup(UUID sessionID, std::optional<UUID> clientID) {
    if (!store_.commitChangeReportingFailure([&] { assignSessionToClient(sessionID, clientID); })) co_return;
    // Prep and documents built for the old client no longer apply.
    store_.dependencies().areas.sessionPrep->finishSessionPrepRun(sessionID);
    store_.dependencies().areas.notes->cancelArtifactGenerations(sessionID, std::nullopt);
    co_await reloadLibraryAfterChange();
}

}  // namespace velnor
