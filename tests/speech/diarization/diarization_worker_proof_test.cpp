// Proof of a worker generation's exit belongs to that generation: an exit
// report of another generation on disk proves nothing, so the client waits
// for a new handshake instead of releasing the quarantined connection.

#include <gtest/gtest.h>

#include "tests/speech/diarization/fake_diarization_worker.h"
#include "tests/speech/diarization/running.h"

namespace velnor::diarizationtest {
namespace {

using Outcome = SessionDiarizationWorkerRetirementOutcome;

TEST(DiarizationRetirementProof, AnExitReportOfAnotherGenerationProvesNothing) {
    SessionRun run;
    run.worker->supportsConfirmedRetirement = false;
    run.worker->interruptOnRetire = true;
    run.start();
    run.append(ramp(16'000, 0));
    run.finalize();
    // The report file still holds an earlier generation's reaped exit.
    run.service.exitReport = reapedExitReport(UUID::random());

    const SessionDiarizationWorkerRetirementRequest request{run.begin.sessionID, run.begin.attemptID,
                                                            run.begin.controllerGenerationID};
    EXPECT_EQ(Running<Outcome>(run.service.client->retireWorker(request)).get(), Outcome::retired);
    EXPECT_TRUE(run.state().quarantinedConnections.empty());
    EXPECT_EQ(run.service.connections.size(), 2u) << "only a new handshake proved the exit";
}

}  // namespace
}  // namespace velnor::diarizationtest
