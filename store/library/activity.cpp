#include <QPointer>

#include "platform/async/sleep.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/session_store.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/pending_area_states.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;

namespace {

constexpr auto kChipDisplayTime = std::chrono::seconds(3);
constexpr auto kChipPause = std::chrono::milliseconds(180);
constexpr auto kFormulationNoticeDisplayTime = std::chrono::seconds(4);

// Sleeps on the clock; false when the sleep was cut short by cancellation.
QCoro::Task<bool> sleptFully(std::chrono::nanoseconds duration, CancellationToken token,
                             std::shared_ptr<platform::foundation::Clock> clock) {
    try {
        co_await platform::async::sleepFor(duration, token, std::move(clock));
    } catch (const CancellationError&) {
        co_return false;
    }
    co_return !token.isCancelled();
}

}  // namespace

// ---------------------------------------------------------------- notification chips

void LibraryArea::presentNotificationChip(VelnorNotificationChip::Kind kind, std::optional<std::string> deviceName) {
    VelnorNotificationChip chip{UUID::random(), kind, std::move(deviceName)};
    if (!store_.notificationChip()) {
        showNotificationChip(std::move(chip));
        return;
    }
    d_->pendingNotificationChips.push_back(std::move(chip));
}

void LibraryArea::showNotificationChip(VelnorNotificationChip chip) {
    if (d_->notificationChipDismissalTask) d_->notificationChipDismissalTask->cancel();
    const UUID chipID = chip.id;
    store_.setNotificationChip(std::move(chip));
    QPointer<SessionStore> weak(&store_);
    auto clock = store_.dependencies().clock;
    d_->notificationChipDismissalTask = StoreTask<>::start([weak, chipID, clock](CancellationToken token) -> QCoro::Task<void> {
        if (!co_await sleptFully(kChipDisplayTime, token, clock) || !weak) co_return;
        weak->library().dismissNotificationChip(chipID);
    });
}

void LibraryArea::dismissNotificationChip(const UUID& chipID) {
    if (!store_.notificationChip() || store_.notificationChip()->id != chipID) return;
    store_.setNotificationChip(std::nullopt);
    d_->notificationChipDismissalTask.reset();
    if (d_->pendingNotificationChips.empty()) return;
    auto next = d_->pendingNotificationChips.front();
    d_->pendingNotificationChips.erase(d_->pendingNotificationChips.begin());
    QPointer<SessionStore> weak(&store_);
    auto clock = store_.dependencies().clock;
    d_->notificationChipDismissalTask = StoreTask<>::start([weak, next, clock](CancellationToken token) -> QCoro::Task<void> {
        if (!co_await sleptFully(kChipPause, token, clock) || !weak) co_return;
        weak->library().showNotificationChip(next);
    });
}

void LibraryArea::presentRunningFormulationUpdateNotice(const UUID& clientID) {
    if (d_->runningFormulationNoticeDismissalTask) d_->runningFormulationNoticeDismissalTask->cancel();
    const UUID noticeID = UUID::random();
    store_.setRunningFormulationUpdateNotice(RunningFormulationUpdateNotice{noticeID, clientID});
    QPointer<SessionStore> weak(&store_);
    auto clock = store_.dependencies().clock;
    d_->runningFormulationNoticeDismissalTask =
        StoreTask<>::start([weak, noticeID, clock](CancellationToken token) -> QCoro::Task<void> {
            if (!co_await sleptFully(kFormulationNoticeDisplayTime, token, clock) || !weak) co_return;
            weak->library().dismissRunningFormulationUpdateNotice(noticeID);
        });
}

void LibraryArea::dismissRunningFormulationUpdateNotice(const UUID& noticeID) {
    if (!store_.runningFormulationUpdateNotice() || store_.runningFormulationUpdateNotice()->id != noticeID) return;
    if (d_->runningFormulationNoticeDismissalTask) {
        d_->runningFormulationNoticeDismissalTask->cancel();
        d_->runningFormulationNoticeDismissalTask.reset();
    }
    store_.setRunningFormulationUpdateNotice(std::nullopt);
}

// ---------------------------------------------------------------- note generation activity

void LibraryArea::markNoteGenerationActive(const std::set<GeneratedNoteType>& types, const UUID& sessionID) {
    if (types.empty()) return;
    if (types.count(GeneratedNoteType::process)) {
        cancelPriorContextGeneration(sessionID);
        auto record = store_.fetchSessionRecordReportingFailure(sessionID);
        if (record && record->clientID) cancelSessionPrepRun(*record->clientID);
    }
    auto active = store_.activeNoteGenerationTypesBySessionID();
    active[sessionID].insert(types.begin(), types.end());
    store_.setActiveNoteGenerationTypesBySessionID(std::move(active));
}

void LibraryArea::markNoteGenerationInactive(const std::set<GeneratedNoteType>& types, const UUID& sessionID) {
    auto active = store_.activeNoteGenerationTypesBySessionID();
    auto entry = active.find(sessionID);
    if (entry == active.end()) return;
    for (auto type : types) entry->second.erase(type);
    if (entry->second.empty()) active.erase(entry);
    store_.setActiveNoteGenerationTypesBySessionID(std::move(active));
}

bool LibraryArea::cancelPriorContextGeneration(const UUID& sessionID) {
    auto& notes = store_.noteGeneration();
    notes.priorContextGenerationSourceFingerprintsBySessionID.erase(sessionID);
    bool hadTask = false;
    if (auto task = notes.priorContextGenerationTasksBySessionID.find(sessionID);
        task != notes.priorContextGenerationTasksBySessionID.end()) {
        task->second.cancel();
        notes.priorContextGenerationTasksBySessionID.erase(task);
        hadTask = true;
    }
    std::optional<UUID> token;
    if (auto entry = notes.priorContextGenerationTokensBySessionID.find(sessionID);
        entry != notes.priorContextGenerationTokensBySessionID.end()) {
        token = entry->second;
        notes.priorContextGenerationTokensBySessionID.erase(entry);
    }
    const bool answer = hadTask || token || store_.priorContextGenerationSessionIDs().count(sessionID) > 0;
    if (token) {
        // Only the client whose current generation is this one lets go.
        for (auto it = notes.priorContextGenerationTokensByClientID.begin();
             it != notes.priorContextGenerationTokensByClientID.end(); ++it) {
            if (it->second == *token) {
                notes.priorContextGenerationTokensByClientID.erase(it);
                break;
            }
        }
    }
    if (store_.priorContextGenerationSessionIDs().count(sessionID)) {
        auto ids = store_.priorContextGenerationSessionIDs();
        ids.erase(sessionID);
        store_.setPriorContextGenerationSessionIDs(std::move(ids));
    }
    return answer;
}

void LibraryArea::cancelSessionPrepRun(const UUID& clientID) {
    auto& runs = store_.sessionPrep().sessionPrepRuns;
    if (auto run = runs.find(clientID); run != runs.end()) {
        if (run->second.task) run->second.task->cancel();
        runs.erase(run);
    }
    auto ids = store_.sessionPrepGenerationClientIDs();
    ids.erase(clientID);
    store_.setSessionPrepGenerationClientIDs(std::move(ids));
}

bool LibraryArea::isGeneratingPriorContext(const std::optional<UUID>& clientID) const {
    return clientID && store_.noteGeneration().priorContextGenerationTokensByClientID.count(*clientID) > 0;
}

}  // namespace velnor
