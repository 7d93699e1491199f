// The controller's memory-pressure observer: a pressure change reaches the
// worker lease's vocabulary resources at once, not only at the next poll,
// and the observer runs only while the controller holds sessions.

#include <gtest/gtest.h>

#include "tests/speech/session_transcription/controller_harness.h"
#include "tests/speech/support/running.h"

namespace velnor::txtest {
namespace {

using speechtest::Running;
using Memory = TranscriptionComputeHeadroom::MemoryPressureState;

TEST(SessionTranscriptionMemoryPressure, AnObservedChangeUpdatesTheVocabularyResourcesAtOnce) {
    Harness h;
    int started = 0;
    std::function<void()> signal;
    std::weak_ptr<int> running;
    auto config = h.configuration();
    config.memoryPressureObservers = [&](std::function<void()> s) -> std::shared_ptr<void> {
        ++started;
        signal = std::move(s);
        auto keep = std::make_shared<int>(0);
        running = keep;
        return keep;
    };
    h.controller.reset();
    h.settle();
    h.controller = std::make_unique<Controller>(config);

    // A transcription holds the worker and wants vocabulary correction.
    const auto owner = TranscriptionWorkerLeaseOwner::recording(UUID::random());
    Running<std::optional<TranscriptionWorkerHandoff>> acquired(h.leases->acquire(owner, true, h.headroom));
    h.settle();
    ASSERT_TRUE(acquired.done());
    ASSERT_TRUE(h.leases->vocabularyResourcesWanted());
    EXPECT_EQ(started, 0) << "no observer before a session";

    Running<void> begun(h.controller->beginSession(h.sessionID, SessionRecordingMode::inPerson, h.directory()));
    h.settle();
    begun.get();
    ASSERT_EQ(started, 1);
    ASSERT_TRUE(signal);

    h.headroom.memoryPressureState = Memory::warning;
    signal();  // no virtual time passes: no poll runs
    h.settle();
    EXPECT_FALSE(h.leases->vocabularyResourcesWanted()) << "released on the pressure signal";

    Running<void> cancelled(h.controller->cancelTranscription(h.sessionID, false));
    h.settle();
    cancelled.get();
    EXPECT_TRUE(running.expired()) << "the observer stops with the last session";
    Running<void> released(h.leases->release(owner));
    h.settle();
}

}  // namespace
}  // namespace velnor::txtest
