#include "speech/diarization/live/session_diarization_client.h"

#include "speech/diarization/diarization_worker_client.h"

namespace velnor {

namespace {

class WorkerSessionClient final : public SessionDiarizationClient {
public:
    explicit WorkerSessionClient(std::shared_ptr<DiarizationWorkerClient> client) : client_(std::move(client)) {}

    QCoro::Task<void> begin(SessionDiarizationBeginRequest request) override {
        auto client = client_;
        auto task = client->beginSession(std::move(request));
        co_await task;
    }
    QCoro::Task<AppendAcknowledgement> append(SessionDiarizationAppendRequest request) override {
        auto client = client_;
        auto task = client->append(std::move(request));
        const DiarizationWorkerCoverage coverage = co_await task;
        co_return AppendAcknowledgement{coverage.acceptedSampleCount, coverage.finalizedOutputFrameCount,
                                        coverage.tentativeOutputFrameCount};
    }
    QCoro::Task<SessionDiarizationFinalResult> finalize(SessionDiarizationFinalizeRequest request) override {
        auto client = client_;
        auto task = client->finalizeSession(std::move(request));
        SessionDiarizationFinalResult result = co_await task;
        co_return result;
    }
    QCoro::Task<void> reset(SessionDiarizationResetRequest request) override {
        auto client = client_;
        auto task = client->resetSession(std::move(request));
        co_await task;
    }
    QCoro::Task<void> abortSession(SessionDiarizationAbortRequest request) override {
        auto client = client_;
        auto task = client->abortSession(std::move(request));
        co_await task;
    }
    QCoro::Task<SessionDiarizationWorkerRetirementOutcome> retireWorker(
        SessionDiarizationWorkerRetirementRequest request) override {
        auto client = client_;
        auto task = client->retireWorker(std::move(request));
        const SessionDiarizationWorkerRetirementOutcome outcome = co_await task;
        co_return outcome;
    }
    QCoro::Task<DiarizationWorkerRecoveryResult> recoverWorker(std::exception_ptr error) override {
        auto client = client_;
        auto task = client->recoverWorker(std::move(error));
        const DiarizationWorkerRecoveryResult result = co_await task;
        co_return result;
    }
    QCoro::Task<std::optional<DiarizationWorkerRecoveryDiagnostic>> recoveryDiagnostic(
        DiarizationWorkerSessionIdentity identity) override {
        co_return client_->recoveryDiagnostic(identity);
    }

private:
    std::shared_ptr<DiarizationWorkerClient> client_;
};

}  // namespace

std::shared_ptr<SessionDiarizationClient> SessionDiarizationClient::over(std::shared_ptr<DiarizationWorkerClient> client) {
    return std::make_shared<WorkerSessionClient>(std::move(client));
}

}  // namespace velnor
