#pragma once

// The live diarization controller's view of the diarization worker client:
// the eight operations it drives a worker attempt with. The one conformer in
// the application is the shared DiarizationWorkerClient (over()).

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "speech/diarization/diarization_recovery_summary.h"
#include "speech/diarization/session_diarization.h"

namespace velnor {

class DiarizationWorkerClient;

class SessionDiarizationClient {
public:
    // What the worker acknowledged of an append.
    struct AppendAcknowledgement {
        uint64_t acceptedSampleCount = 0;  // the attempt's total after this append
        uint64_t finalizedOutputFrameCount = 0;
        uint64_t tentativeOutputFrameCount = 0;
    };

    virtual ~SessionDiarizationClient() = default;

    virtual QCoro::Task<void> begin(SessionDiarizationBeginRequest request) = 0;
    virtual QCoro::Task<AppendAcknowledgement> append(SessionDiarizationAppendRequest request) = 0;
    virtual QCoro::Task<SessionDiarizationFinalResult> finalize(SessionDiarizationFinalizeRequest request) = 0;
    virtual QCoro::Task<void> reset(SessionDiarizationResetRequest request) = 0;
    virtual QCoro::Task<void> abortSession(SessionDiarizationAbortRequest request) = 0;
    virtual QCoro::Task<SessionDiarizationWorkerRetirementOutcome> retireWorker(
        SessionDiarizationWorkerRetirementRequest request) = 0;
    // Never throws.
    virtual QCoro::Task<DiarizationWorkerRecoveryResult> recoverWorker(std::exception_ptr error) = 0;
    // Never throws.
    virtual QCoro::Task<std::optional<DiarizationWorkerRecoveryDiagnostic>> recoveryDiagnostic(
        DiarizationWorkerSessionIdentity identity) = 0;

    // The controller's client over the application's diarization worker client.
    static std::shared_ptr<SessionDiarizationClient> over(std::shared_ptr<DiarizationWorkerClient> client);
};

}  // namespace velnor
