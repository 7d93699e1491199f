#include <algorithm>

#include "store/errors.h"
#include "store/library/support.h"
#include "store/session_store.h"

namespace velnor {

void SessionStore::selectSession(const std::optional<UUID>& previous) {
    if (selectedSessionID() == previous) return;
    auto& speech = *dependencies_.areas.speech;
    speech.parkRoleConfirmationsOutsideSelection();
    speech.presentNextQueuedRoleConfirmation();
    if (previous) {
        const UUID left = *previous;
        library::startLater(this, [left](SessionStore& store) { return store.deleteAbandonedDraft(left); });
    }
    // Values already in place are not announced again.
    if (selectedSessionID() && selectedTab() != DetailTab::processNote) setSelectedTab(DetailTab::processNote);
    if (selectedSessionDetail()) setSelectedSessionDetail(std::nullopt);
    library::startLater(this, [](SessionStore& store) { return store.refreshSelectedSessionDetail(true); });
}

QCoro::Task<void> SessionStore::refreshSelectedSessionDetail(bool includeClientFollowUps) {
    const auto requested = selectedSessionID();
    if (!requested) {
        setSelectedSessionDetail(std::nullopt);
        co_return;
    }
    auto& areas = dependencies_.areas;
    std::optional<SessionDetailPresentation> detail;
    std::exception_ptr failure;
    try {
        detail = co_await areas.speech->buildSessionDetailPresentation(*requested);
    } catch (...) {
        failure = std::current_exception();
    }
    // The user may have moved on while the detail was built.
    if (selectedSessionID() != requested) co_return;
    if (failure) {
        const bool listed = std::any_of(sessions().begin(), sessions().end(),
                                        [&](const SessionListItem& s) { return s.id == *requested; });
        if (!listed) {
            setSelectedSessionDetail(std::nullopt);
            co_return;
        }
        setTransientErrorMessage(localizedDescription(failure));
        presentErrorAlert(transientErrorMessage(), kAttentionAlertTitle);
        co_return;
    }
    setSelectedSessionDetail(detail);
    if (!includeClientFollowUps || !detail || !detail->clientID) co_return;
    const UUID clientID = *detail->clientID;
    const bool isDraft = detail->state == SessionState::draft;
    co_await areas.sessionPrep->initializeRunningFormulation(clientID);
    if (isDraft) co_await areas.sessionPrep->generateSessionPrep(clientID);
}

QCoro::Task<void> SessionStore::refreshDetailIfSelected(UUID sessionID, bool includeClientFollowUps) {
    if (selectedSessionID() != sessionID) co_return;
    co_await refreshSelectedSessionDetail(includeClientFollowUps);
}

bool SessionStore::isSelectedSessionDetailPending() const {
    return selectedSessionID().has_value() && !selectedSessionDetail().has_value();
}

}  // namespace velnor
