#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using RuntimeState = LibraryFixture;

TEST_F(RuntimeState, DiscardForgetsEveryMarkerBeforeStoppingTheControllersInOrder) {
    struct Case {
        const char* name;
        bool pipelineRunning;
    };
    const Case cases[] = {{"pipeline running", true}, {"no runtime state at all", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID id = UUID::random();
        const UUID other = UUID::random();
        calls->clear();
        store->library().state().autoDeleteCandidateDraftSessionIDs = {id, other};
        store->captureRecovery().captureRecoveryCadence[id] = nullptr;
        store->captureRecovery().captureRecoveryCadence[other] = nullptr;
        speech->token = c.pipelineRunning ? std::optional(UUID::random()) : std::nullopt;
        store->setPendingCaptureRecovery(PendingCaptureRecovery{UUID::random(), id, UUID::random(), Date(0), 0, {}});
        // Late completions that run while the controllers stop must find
        // nothing of the session any more.
        bool markersGoneAtFirstSuspension = false;
        speech->duringCancelTranscription = [&] {
            markersGoneAtFirstSuspension = !store->library().state().autoDeleteCandidateDraftSessionIDs.count(id) &&
                                           !store->captureRecovery().captureRecoveryCadence.count(id);
        };

        run(store->library().discardSessionRuntimeState(id));

        const std::string s = id.uuidString();
        EXPECT_FALSE(store->pendingCaptureRecovery().has_value()) << "the session's owed restart goes";
        std::vector<std::string> expected{"refreshInterruption:" + s, "finishPrep:" + s,
                                          "cancelArtifacts:" + s,      "endNote:" + s,             "clearSpeech:" + s,
                                          "cancelTranscription:" + s + ":checkpoint", "abortDiarization:" + s};
        if (c.pipelineRunning) expected.push_back("endRun:" + s);
        EXPECT_EQ(*calls, expected);
        EXPECT_TRUE(markersGoneAtFirstSuspension);
        EXPECT_EQ(store->library().state().autoDeleteCandidateDraftSessionIDs, std::set<UUID>{other});
        EXPECT_TRUE(store->captureRecovery().captureRecoveryCadence.count(other));
    }
}

}  // namespace
}  // namespace velnor::test
