#include <QPointer>

#include "platform/async/sleep.h"
#include "store/session_store.h"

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

void SessionStore::presentNotificationChip(VelnorNotificationChip::Kind kind, std::optional<std::string> deviceName) {
    VelnorNotificationChip chip{UUID::random(), kind, std::move(deviceName)};
    if (!notificationChip()) {
        showNotificationChip(std::move(chip));
        return;
    }
    library_.pendingNotificationChips.push_back(std::move(chip));
}

void SessionStore::showNotificationChip(VelnorNotificationChip chip) {
    if (library_.notificationChipDismissalTask) library_.notificationChipDismissalTask->cancel();
    const UUID chipID = chip.id;
    setNotificationChip(std::move(chip));
    QPointer<SessionStore> weak(this);
    auto clock = dependencies_.clock;
    library_.notificationChipDismissalTask = StoreTask<>::start([weak, chipID, clock](CancellationToken token) -> QCoro::Task<void> {
        if (!co_await sleptFully(kChipDisplayTime, token, clock) || !weak) co_return;
        weak->dismissNotificationChip(chipID);
    });
}

void SessionStore::dismissNotificationChip(const UUID& chipID) {
    if (!notificationChip() || notificationChip()->id != chipID) return;
    setNotificationChip(std::nullopt);
    library_.notificationChipDismissalTask.reset();
    if (library_.pendingNotificationChips.empty()) return;
    auto next = library_.pendingNotificationChips.front();
    library_.pendingNotificationChips.erase(library_.pendingNotificationChips.begin());
    QPointer<SessionStore> weak(this);
    auto clock = dependencies_.clock;
    library_.notificationChipDismissalTask = StoreTask<>::start([weak, next, clock](CancellationToken token) -> QCoro::Task<void> {
        if (!co_await sleptFully(kChipPause, token, clock) || !weak) co_return;
        weak->showNotificationChip(next);
    });
}

void SessionStore::presentRunningFormulationUpdateNotice(const UUID& clientID) {
    if (library_.runningFormulationNoticeDismissalTask) library_.runningFormulationNoticeDismissalTask->cancel();
    const UUID noticeID = UUID::random();
    setRunningFormulationUpdateNotice(RunningFormulationUpdateNotice{noticeID, clientID});
    QPointer<SessionStore> weak(this);
    auto clock = dependencies_.clock;
    library_.runningFormulationNoticeDismissalTask =
        StoreTask<>::start([weak, noticeID, clock](CancellationToken token) -> QCoro::Task<void> {
            if (!co_await sleptFully(kFormulationNoticeDisplayTime, token, clock) || !weak) co_return;
            weak->dismissRunningFormulationUpdateNotice(noticeID);
        });
}

void SessionStore::dismissRunningFormulationUpdateNotice(const UUID& noticeID) {
    if (!runningFormulationUpdateNotice() || runningFormulationUpdateNotice()->id != noticeID) return;
    if (library_.runningFormulationNoticeDismissalTask) {
        library_.runningFormulationNoticeDismissalTask->cancel();
        library_.runningFormulationNoticeDismissalTask.reset();
    }
    setRunningFormulationUpdateNotice(std::nullopt);
}

// ---------------------------------------------------------------- note generation activity

void SessionStore::markNoteGenerationActive(const std::set<GeneratedNoteType>& types, const UUID& sessionID) {
    if (types.empty()) return;
    if (types.count(GeneratedNoteType::process)) {
        cancelPriorContextGeneration(sessionID);
        auto record = fetchSessionRecordReportingFailure(sessionID);
        if (record && record->clientID) cancelSessionPrepRun(*record->clientID);
    }
    auto active = activeNoteGenerationTypesBySessionID();
    active[sessionID].insert(types.begin(), types.end());
    setActiveNoteGenerationTypesBySessionID(std::move(active));
}

void SessionStore::markNoteGenerationInactive(const std::set<GeneratedNoteType>& types, const UUID& sessionID) {
    auto active = activeNoteGenerationTypesBySessionID();
    auto entry = active.find(sessionID);
    if (entry == active.end()) return;
    for (auto type : types) entry->second.erase(type);
    if (entry->second.empty()) active.erase(entry);
    setActiveNoteGenerationTypesBySessionID(std::move(active));
}

bool SessionStore::cancelPriorContextGeneration(const UUID& sessionID) {
    auto& notes = noteGeneration_;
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
    const bool answer = hadTask || token || priorContextGenerationSessionIDs().count(sessionID) > 0;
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
    if (priorContextGenerationSessionIDs().count(sessionID)) {
        auto ids = priorContextGenerationSessionIDs();
        ids.erase(sessionID);
        setPriorContextGenerationSessionIDs(std::move(ids));
    }
    return answer;
}

void SessionStore::cancelSessionPrepRun(const UUID& clientID) {
    auto& runs = sessionPrep_.sessionPrepRuns;
    if (auto run = runs.find(clientID); run != runs.end()) {
        if (run->second.task) run->second.task->cancel();
        runs.erase(run);
    }
    auto ids = sessionPrepGenerationClientIDs();
    ids.erase(clientID);
    setSessionPrepGenerationClientIDs(std::move(ids));
}

bool SessionStore::isGeneratingPriorContext(const std::optional<UUID>& clientID) const {
    return clientID && noteGeneration_.priorContextGenerationTokensByClientID.count(*clientID) > 0;
}

}  // namespace velnor
