#include "platform/defaults/user_defaults.h"
#include "platform/log/log.h"
#include "store/dictation/dictation_area.h"
#include "store/errors.h"
#include "store/product_error.h"
#include "store/library/bounded_wait.h"
#include "store/library/support.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/services/replication.h"
#include "store/retention/retention_area.h"
#include "store/session_store.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/recording/microphones.h"
#include "store/services/capture_devices.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

constexpr const char* kCoverageStartedAtKey = "tarnwick.Velnor.practiceAnalytics.coverageStartedAt";
constexpr const char* kMetricVersionKey = "tarnwick.Velnor.practiceAnalytics.metricVersion";
constexpr auto kProfileTimeout = std::chrono::seconds(2);

const platform::log::Logger& bootRecoveryLog() {
    static const platform::log::Logger logger(std::string(platform::log::kDefaultSubsystem), "BootRecovery");
    return logger;
}

void endPhase(const std::shared_ptr<StartupDiagnosticInterval>& interval, const char* outcome) {
    if (interval) interval->end(outcome);
}

}  // namespace

std::shared_ptr<CrashRecoveryService> LibraryArea::crashRecoveryService() {
    if (!d_->crashRecoveryService && store_.dependencies().makeCrashRecoveryService)
        d_->crashRecoveryService = store_.dependencies().makeCrashRecoveryService();
    return d_->crashRecoveryService;
}

QCoro::Task<void> LibraryArea::runBootRecovery() {
    // One pass at a time: a call while a pass runs waits for that pass.
    if (!d_->bootRecoveryPass || d_->bootRecoveryPass->isFinished())
        d_->bootRecoveryPass = platform::async::SharedTask<void>(runBootRecoveryPass());
    auto pass = *d_->bootRecoveryPass;
    co_await pass.value();
}

QCoro::Task<void> LibraryArea::runBootRecoverySteps() {
    auto& areas = store_.dependencies().areas;
    if (store_.replicaSaveIntegration()) store_.replicaSaveIntegration()->recoverBootRecoveryIntents();
    co_await store_.dictations().recoverInterruptedDictations();
    co_await areas.capture->recoverInterruptedDictations();
    bool recovered = false;
    if (store_.dependencies().interruptedSessionRecovery) {
        recovered = co_await store_.dependencies().interruptedSessionRecovery();
    } else if (auto service = crashRecoveryService()) {
        recovered = co_await service->recoverInterruptedSessions();
    } else {
        // Said, not skipped silently: sessions a crash interrupted stay as they were.
        bootRecoveryLog().notice("Crash recovery is not available in this version; interrupted sessions were not recovered");
    }
    if (store_.replicaSaveIntegration()) store_.replicaSaveIntegration()->recoverBootRecoveryIntents();
    if (recovered) areas.telemetry->track("interrupted_session_recovered", {});
    co_await reloadLibrary();
    areas.speech->restoreRoleConfirmationCheckpoints();
    co_await areas.speech->resumeDurableTranscriptions();
}

QCoro::Task<void> LibraryArea::runBootRecoveryPass() {
    store_.setBootRecoveryState(SessionStoreBootRecoveryState::recovering);
    store_.setBootRecoveryErrorMessage(std::nullopt);
    auto& areas = store_.dependencies().areas;
    auto recordingRecovery = areas.telemetry->beginStartupPhase("recording_recovery");

    std::exception_ptr failure;
    try {
        co_await runBootRecoverySteps();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        endPhase(recordingRecovery, "failed");
        areas.telemetry->track("product_error",
                               productErrorProperties({"persistence", "recover_interrupted_session", "recovery",
                                                       "interrupted_session_recovery_failed", "retryable",
                                                       "user_retry"}));
        store_.setBootRecoveryErrorMessage(localizedDescription(failure));
        store_.setBootRecoveryState(SessionStoreBootRecoveryState::failed);
        co_return;
    }

    endPhase(recordingRecovery, "completed");
    library::startLater(&store_, [](SessionStore& store) { return store.library().loadUserProfile(); });
    co_await areas.capture->refreshAvailableMicrophones();
    auto refreshed = refreshAvailableMicrophones(store_, true, true, false);
    co_await refreshed;
    areas.capture->startObservingAudioDevices();
    if (auto* observer = store_.audioDeviceObserver()) observer->start();
    auto maintenance = areas.telemetry->beginStartupPhase("analytics_maintenance");
    try {
        runPracticeAnalyticsMaintenance();
        endPhase(maintenance, "completed");
    } catch (const std::exception& error) {
        endPhase(maintenance, "failed");
        store_.logPerformance("Practice analytics aggregate backfill skipped: " + localizedDescription(error));
    }
    store_.retention().scheduleDataRetentionCleanup();
    store_.setBootRecoveryState(SessionStoreBootRecoveryState::ready);
    library::startLater(&store_, [](SessionStore& store) { return store.dependencies().areas.notes->recoverPendingSessionPrepJobs(); });
    library::startLater(&store_, [](SessionStore& store) -> QCoro::Task<void> {
        QPointer<SessionStore> weak(&store);
        co_await store.library().loadUserProfile();
        if (weak) co_await weak->dependencies().areas.notes->reconcilePendingNoteJobs();
    });
}

QCoro::Task<void> LibraryArea::loadUserProfile() {
    QPointer<SessionStore> weak(&store_);
    auto telemetry = store_.dependencies().areas.telemetry;
    auto ask = [telemetry] { return telemetry->loadLocalUserProfile(); };
    LocalUserProfile fallback{LocalUserProfile::currentUserName(), std::nullopt};
    auto profile = co_await boundedValue<LocalUserProfile>(kProfileTimeout, std::move(fallback), store_.dependencies().clock,
                                                           std::move(ask));
    if (weak) weak->setCurrentUserProfile(std::move(profile));
}

bool LibraryArea::runPracticeAnalyticsMaintenance() {
    auto& preferences = store_.defaults();
    const auto coverage = preferences.object(kCoverageStartedAtKey);
    const auto version = preferences.object(kMetricVersionKey);
    // The next pass starts again from the same state.
    auto restorePreferences = [&] {
        preferences.set(coverage, kCoverageStartedAtKey);
        preferences.set(version, kMetricVersionKey);
    };
    try {
        store_.ensureNoPendingChanges();
    } catch (...) {
        restorePreferences();
        throw;
    }
    try {
        using Step = PracticeAnalyticsArea::MaintenanceStep;
        bool changed = false;
        for (auto step : {Step::upgradeMetrics, Step::establishCoverage, Step::backfillSessionContributions,
                          Step::backfillSessionAnalytics, Step::backfillGeneratedDocumentEvents})
            changed = store_.dependencies().areas.analytics->runMaintenanceStep(step) || changed;
        if (auto coordinator = store_.replicaSettingsCoordinator())
            changed = coordinator->reconcilePracticeAnalyticsSettings() || changed;
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
        return changed;
    } catch (...) {
        store_.discardFailedChanges();
        restorePreferences();
        throw;
    }
}

}  // namespace velnor
