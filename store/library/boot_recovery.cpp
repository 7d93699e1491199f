#include "platform/defaults/user_defaults.h"
#include "store/errors.h"
#include "store/library/bounded_wait.h"
#include "store/library/support.h"
#include "store/session_store.h"

namespace velnor {

namespace {

constexpr const char* kCoverageStartedAtKey = "tarnwick.Velnor.practiceAnalytics.coverageStartedAt";
constexpr const char* kMetricVersionKey = "tarnwick.Velnor.practiceAnalytics.metricVersion";
constexpr auto kProfileTimeout = std::chrono::seconds(2);

void endPhase(const std::shared_ptr<StartupDiagnosticInterval>& interval, const char* outcome) {
    if (interval) interval->end(outcome);
}

}  // namespace

std::shared_ptr<CrashRecoveryService> SessionStore::crashRecoveryService() {
    if (!library_.crashRecoveryService && dependencies_.makeCrashRecoveryService)
        library_.crashRecoveryService = dependencies_.makeCrashRecoveryService();
    return library_.crashRecoveryService;
}

QCoro::Task<void> SessionStore::runBootRecovery() {
    // One pass at a time: a call while a pass runs waits for that pass.
    if (!library_.bootRecoveryPass || library_.bootRecoveryPass->isFinished())
        library_.bootRecoveryPass = platform::async::SharedTask<void>(runBootRecoveryPass());
    auto pass = *library_.bootRecoveryPass;
    co_await pass.value();
}

QCoro::Task<void> SessionStore::runBootRecoverySteps() {
    auto& areas = dependencies_.areas;
    if (replicaSaveIntegration_) replicaSaveIntegration_->recoverBootRecoveryIntents();
    co_await areas.capture->recoverInterruptedDictations();
    bool recovered = false;
    if (dependencies_.interruptedSessionRecovery) {
        recovered = co_await dependencies_.interruptedSessionRecovery();
    } else if (auto service = crashRecoveryService()) {
        recovered = co_await service->recoverInterruptedSessions();
    }
    if (replicaSaveIntegration_) replicaSaveIntegration_->recoverBootRecoveryIntents();
    if (recovered) areas.telemetry->track("interrupted_session_recovered", {});
    co_await reloadLibrary();
    areas.speech->restoreRoleConfirmationCheckpoints();
    co_await areas.speech->resumeDurableTranscriptions();
}

QCoro::Task<void> SessionStore::runBootRecoveryPass() {
    setBootRecoveryState(SessionStoreBootRecoveryState::recovering);
    setBootRecoveryErrorMessage(std::nullopt);
    auto& areas = dependencies_.areas;
    auto recordingRecovery = areas.telemetry->beginStartupPhase("recording_recovery");

    std::exception_ptr failure;
    try {
        co_await runBootRecoverySteps();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        endPhase(recordingRecovery, "failed");
        areas.telemetry->track("product_error", {{"subsystem", "persistence"},
                                                 {"operation", "recover_interrupted_session"},
                                                 {"stage", "recovery"},
                                                 {"code", "interrupted_session_recovery_failed"},
                                                 {"retryability", "retryable"},
                                                 {"recovery", "user_retry"}});
        setBootRecoveryErrorMessage(localizedDescription(failure));
        setBootRecoveryState(SessionStoreBootRecoveryState::failed);
        co_return;
    }

    endPhase(recordingRecovery, "completed");
    library::startLater(this, [](SessionStore& store) { return store.loadUserProfile(); });
    co_await areas.capture->refreshAvailableMicrophones();
    areas.capture->startObservingAudioDevices();
    auto maintenance = areas.telemetry->beginStartupPhase("analytics_maintenance");
    try {
        runPracticeAnalyticsMaintenance();
        endPhase(maintenance, "completed");
    } catch (const std::exception& error) {
        endPhase(maintenance, "failed");
        logPerformance("Practice analytics aggregate backfill skipped: " + localizedDescription(error));
    }
    areas.retention->scheduleDataRetentionCleanup();
    setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    library::startLater(this, [](SessionStore& store) { return store.dependencies_.areas.notes->recoverPendingSessionPrepJobs(); });
    library::startLater(this, [](SessionStore& store) -> QCoro::Task<void> {
        QPointer<SessionStore> weak(&store);
        co_await store.loadUserProfile();
        if (weak) co_await weak->dependencies_.areas.notes->reconcilePendingNoteJobs();
    });
}

QCoro::Task<void> SessionStore::loadUserProfile() {
    QPointer<SessionStore> weak(this);
    auto telemetry = dependencies_.areas.telemetry;
    auto ask = [telemetry] { return telemetry->loadLocalUserProfile(); };
    LocalUserProfile fallback{LocalUserProfile::currentUserName(), std::nullopt};
    auto profile = co_await boundedValue<LocalUserProfile>(kProfileTimeout, std::move(fallback), dependencies_.clock,
                                                           std::move(ask));
    if (weak) weak->setCurrentUserProfile(std::move(profile));
}

bool SessionStore::runPracticeAnalyticsMaintenance() {
    auto& preferences = defaults();
    const auto coverage = preferences.object(kCoverageStartedAtKey);
    const auto version = preferences.object(kMetricVersionKey);
    // The next pass starts again from the same state.
    auto restorePreferences = [&] {
        preferences.set(coverage, kCoverageStartedAtKey);
        preferences.set(version, kMetricVersionKey);
    };
    try {
        ensureNoPendingChanges();
    } catch (...) {
        restorePreferences();
        throw;
    }
    try {
        using Step = PracticeAnalyticsArea::MaintenanceStep;
        bool changed = false;
        for (auto step : {Step::upgradeMetrics, Step::establishCoverage, Step::backfillSessionContributions,
                          Step::backfillSessionAnalytics, Step::backfillGeneratedDocumentEvents})
            changed = dependencies_.areas.analytics->runMaintenanceStep(step) || changed;
        if (auto coordinator = replicaSettingsCoordinator())
            changed = coordinator->reconcilePracticeAnalyticsSettings() || changed;
        if (context_->hasChanges()) savePersistentChanges(true);
        return changed;
    } catch (...) {
        discardFailedChanges();
        restorePreferences();
        throw;
    }
}

}  // namespace velnor
