#include "store/recording/paused_retry.h"

#include <QPointer>

#include <algorithm>

#include "model/records.h"
#include "platform/async/sleep.h"
#include "store/library/support.h"
#include "store/pending_area_states.h"
#include "store/recording/capture_recovery.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_restart.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

using platform::async::CancellationToken;

namespace {

constexpr int kHighestRetryBackoffIndex = 3;

}  // namespace

std::chrono::seconds pausedCaptureRetryDelay(int64_t retryIndex) {
    return capture::RecordingCaptureRecoveryCadence::backoff(
        int(std::clamp<int64_t>(retryIndex, 0, kHighestRetryBackoffIndex)));
}

void schedulePendingCaptureRecovery(SessionStore& store, const UUID& sessionID, const UUID& gapID,
                                    Date interruptionAt, const capture::RecordingCaptureFailure& failure,
                                    int64_t retryIndex, bool immediately) {
    auto& control = store.recordingControl();
    auto& recovery = store.captureRecovery();
    if (store.recording().gate().isApplicationTerminationRequested) return;
    if (control.stoppingSessionID || control.captureShutdownRequestedSessionIDs.count(sessionID)) return;
    if (store.recordingCoordinator().isRecording()) return;
    auto session = store.fetchSessionRecordReportingFailure(sessionID);
    if (!session || fromRawValue<SessionState>(session->stateRaw) != SessionState::paused) return;

    const std::chrono::seconds delay = immediately ? std::chrono::seconds(0) : pausedCaptureRetryDelay(retryIndex);
    if (!immediately) {
        auto& cadence = recovery.captureRecoveryCadence[sessionID];
        if (!cadence) cadence = std::make_shared<capture::RecordingCaptureRecoveryCadence>();
        cadence->nextBackoffIndex = std::min(cadence->nextBackoffIndex + 1, kHighestRetryBackoffIndex);
    }
    const capture::PendingCaptureRecovery pending{UUID::random(), sessionID,  gapID,
                                                  interruptionAt, failure,    retryIndex,
                                                  store.clock().now().addingTimeInterval(double(delay.count()))};
    if (recovery.captureRecoveryRetryTask) recovery.captureRecoveryRetryTask->cancel();
    recovery.scheduledCaptureRecovery = std::make_shared<const capture::PendingCaptureRecovery>(pending);
    store.setPendingCaptureRecovery(PendingCaptureRecovery{pending.id, sessionID, gapID, interruptionAt,
                                                           int(retryIndex), pending.nextAttemptAt});
    store.setRecordingInterruption(RecordingInterruptionNotice{sessionID, std::nullopt});

    QPointer<SessionStore> weak(&store);
    recovery.captureRecoveryRetryTask = StoreTask<>::start(
        [weak, pending, delay, immediately](CancellationToken token) -> QCoro::Task<void> {
            // Runs from the event loop, as a task started now would, so the
            // scheduling has stored it before it acts.
            auto turn = library::yieldToEventLoop();
            co_await turn;
            if (!weak) co_return;
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
            co_await runPendingCaptureRecoveryRetry(*weak, pending, wait, immediately, token);
        });
}

}  // namespace velnor
