// Retirement of a worker generation with proof of its exit is not part of
// this build. A generation that asks to be replaced is quarantined instead:
// the client then refuses further work with recoveryRequired rather than
// trusting a generation it could not retire.

#include "speech/diarization/diarization_worker_client_p.h"

namespace velnor {

using State = DiarizationWorkerClient::State;

QCoro::Task<void> State::beginSharedRetirement(std::shared_ptr<State> self, ConnectionRecord record) {
    const Failure failure = self->requireRecovery(record.id, Reason::retirementUnconfirmed);
    throw DiarizationWorkerClientError::recoveryRequired(failure);
    co_return;
}

}  // namespace velnor
