#include <algorithm>

#include "store/errors.h"
#include "store/library/support.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/session_store.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/session_store_dependencies.h"

namespace velnor {

void LibraryArea::selectionDidChange(const std::optional<UUID>& previous) {
    if (store_.selectedSessionID() == previous) return;
    auto& speech = *store_.dependencies().areas.speech;
    speech.parkRoleConfirmationsOutsideSelection();
    speech.presentNextQueuedRoleConfirmation();
    if (previous) {
        const UUID left = *previous;
        library::startLater(&store_, [left](SessionStore& store) { return store.library().deleteAbandonedDraft(left); });
    }
    // Values already in place are not announced again.
    if (store_.selectedSessionID() && store_.selectedTab() != DetailTab::processNote) store_.setSelectedTab(DetailTab::processNote);
    if (store_.selectedSessionDetail()) store_.setSelectedSessionDetail(std::nullopt);
    library::startLater(&store_, [](SessionStore& store) { return store.library().refreshSelectedSessionDetail(true); });
}

QCoro::Task<void> LibraryArea::refreshSelectedSessionDetail(bool includeClientFollowUps) {
    const auto requested = store_.selectedSessionID();
    if (!requested) {
        store_.setSelectedSessionDetail(std::nullopt);
        co_return;
    }
    auto& areas = store_.dependencies().areas;
    std::optional<SessionDetailPresentation> detail;
    std::exception_ptr failure;
    try {
        detail = co_await areas.speech->buildSessionDetailPresentation(*requested);
    } catch (...) {
        failure = std::current_exception();
    }
    // The user may have moved on while the detail was built.
    if (store_.selectedSessionID() != requested) co_return;
    if (failure) {
        const bool listed = std::any_of(store_.sessions().begin(), store_.sessions().end(),
                                        [&](const SessionListItem& s) { return s.id == *requested; });
        if (!listed) {
            store_.setSelectedSessionDetail(std::nullopt);
            co_return;
        }
        store_.setTransientErrorMessage(localizedDescription(failure));
        store_.presentErrorAlert(store_.transientErrorMessage(), kAttentionAlertTitle);
        co_return;
    }
    store_.setSelectedSessionDetail(detail);
    if (!includeClientFollowUps || !detail || !detail->clientID) co_return;
    const UUID clientID = *detail->clientID;
    const bool isDraft = detail->state == SessionState::draft;
    co_await areas.sessionPrep->initializeRunningFormulation(clientID);
    if (isDraft) co_await areas.sessionPrep->generateSessionPrep(clientID);
}

QCoro::Task<void> LibraryArea::refreshDetailIfSelected(UUID sessionID, bool includeClientFollowUps) {
    if (store_.selectedSessionID() != sessionID) co_return;
    co_await refreshSelectedSessionDetail(includeClientFollowUps);
}

bool LibraryArea::isSelectedSessionDetailPending() const {
    return store_.selectedSessionID().has_value() && !store_.selectedSessionDetail().has_value();
}

}  // namespace velnor
