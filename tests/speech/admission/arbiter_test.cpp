#include "speech/admission/local_speech_inference_arbiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/async/cancellation.h"
#include "tests/speech/admission/running.h"

namespace {

using platform::async::CancellationError;
using velnor::LocalSpeechInferenceArbiter;
using velnor::LocalSpeechWorkload;
using velnor::test::Running;
using velnor::test::settle;
using Permit = LocalSpeechInferenceArbiter::Permit;

Running<Permit> acquire(LocalSpeechInferenceArbiter& arbiter, LocalSpeechWorkload workload) {
    return Running<Permit>([&arbiter, workload](platform::async::CancellationToken token) {
        return arbiter.acquire(workload, token);
    });
}

TEST(LocalSpeechInferenceArbiter, WorkloadRawValues) {
    EXPECT_EQ(velnor::rawValue(LocalSpeechWorkload::transcription), "transcription");
    EXPECT_EQ(velnor::localSpeechWorkloadFromRaw("diarization"), LocalSpeechWorkload::diarization);
    EXPECT_FALSE(velnor::localSpeechWorkloadFromRaw("Diarization"));
}

TEST(LocalSpeechInferenceArbiter, FirstAcquireIsGrantedAtOnceAndLastReleaseFreesIt) {
    LocalSpeechInferenceArbiter arbiter;
    auto first = acquire(arbiter, LocalSpeechWorkload::diarization);
    ASSERT_TRUE(first.done());
    EXPECT_EQ(first.value()->workload, LocalSpeechWorkload::diarization);
    EXPECT_EQ(arbiter.snapshot().active, LocalSpeechWorkload::diarization);
    arbiter.release(first.value()->id);
    auto s = arbiter.snapshot();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.queuedTranscription, 0);
    EXPECT_EQ(s.queuedDiarization, 0);
}

TEST(LocalSpeechInferenceArbiter, WaitersAreGrantedFirstComeFirstServedAcrossWorkloads) {
    LocalSpeechInferenceArbiter arbiter;
    auto holder = acquire(arbiter, LocalSpeechWorkload::transcription);
    auto a = acquire(arbiter, LocalSpeechWorkload::diarization);
    auto b = acquire(arbiter, LocalSpeechWorkload::transcription);
    auto c = acquire(arbiter, LocalSpeechWorkload::diarization);
    settle();
    auto s = arbiter.snapshot();
    EXPECT_EQ(s.queuedDiarization, 2);
    EXPECT_EQ(s.queuedTranscription, 1);
    EXPECT_FALSE(a.done() || b.done() || c.done());

    std::vector<Running<Permit>*> order{&a, &b, &c};
    Permit current = *holder.value();
    for (size_t i = 0; i < order.size(); ++i) {
        arbiter.release(current.id);
        settle();
        for (size_t j = 0; j < order.size(); ++j) EXPECT_EQ(order[j]->done(), j <= i) << "release " << i;
        current = *order[i]->value();
        EXPECT_EQ(arbiter.snapshot().active, current.workload);
    }
    arbiter.release(current.id);
    EXPECT_FALSE(arbiter.snapshot().active);
}

TEST(LocalSpeechInferenceArbiter, CancelledWaiterLeavesTheQueueAndTheNextIsGranted) {
    LocalSpeechInferenceArbiter arbiter;
    auto holder = acquire(arbiter, LocalSpeechWorkload::transcription);
    auto cancelled = acquire(arbiter, LocalSpeechWorkload::diarization);
    auto behind = acquire(arbiter, LocalSpeechWorkload::transcription);
    settle();
    cancelled.cancel();
    settle();
    EXPECT_TRUE(cancelled.failedWith<CancellationError>());
    EXPECT_EQ(arbiter.snapshot().queuedDiarization, 0);
    EXPECT_EQ(arbiter.snapshot().active, LocalSpeechWorkload::transcription) << "a leaving waiter grants nothing";
    arbiter.release(holder.value()->id);
    settle();
    ASSERT_TRUE(behind.done());
    EXPECT_FALSE(behind.failed());
}

TEST(LocalSpeechInferenceArbiter, AlreadyCancelledRequestQueuesNothing) {
    LocalSpeechInferenceArbiter arbiter;
    auto holder = acquire(arbiter, LocalSpeechWorkload::transcription);
    platform::async::CancellationSource source;
    source.cancel();
    auto late = Running<Permit>([&](platform::async::CancellationToken) {
        return arbiter.acquire(LocalSpeechWorkload::diarization, source.token());
    });
    EXPECT_TRUE(late.failedWith<CancellationError>());
    EXPECT_EQ(arbiter.snapshot().queuedDiarization, 0);
    // Also on a free arbiter: nothing is granted.
    arbiter.release(holder.value()->id);
    auto onFree = Running<Permit>([&](platform::async::CancellationToken) {
        return arbiter.acquire(LocalSpeechWorkload::diarization, source.token());
    });
    EXPECT_TRUE(onFree.failedWith<CancellationError>());
    EXPECT_FALSE(arbiter.snapshot().active);
}

TEST(LocalSpeechInferenceArbiter, CancellingTheHolderDoesNotFreeThePermit) {
    LocalSpeechInferenceArbiter arbiter;
    auto holder = acquire(arbiter, LocalSpeechWorkload::transcription);
    auto waiter = acquire(arbiter, LocalSpeechWorkload::diarization);
    holder.cancel();
    settle();
    EXPECT_EQ(arbiter.snapshot().active, LocalSpeechWorkload::transcription);
    EXPECT_FALSE(waiter.done());
    arbiter.cancelWaiter(platform::foundation::UUID::random());  // no such waiter: nothing changes
    EXPECT_EQ(arbiter.snapshot().queuedDiarization, 1);
    arbiter.release(holder.value()->id);
    settle();
    EXPECT_TRUE(waiter.done());
}

TEST(LocalSpeechInferenceArbiter, MismatchedReleaseIsReportedAndLeavesThePermitWithItsHolder) {
    LocalSpeechInferenceArbiter arbiter;
    arbiter.release(platform::foundation::UUID::random());  // nothing active
    EXPECT_EQ(arbiter.releaseMismatchCount(), 1u);
    auto holder = acquire(arbiter, LocalSpeechWorkload::transcription);
    auto waiter = acquire(arbiter, LocalSpeechWorkload::diarization);
    arbiter.release(platform::foundation::UUID::random());  // a foreign id
    settle();
    EXPECT_EQ(arbiter.releaseMismatchCount(), 2u);
    EXPECT_FALSE(waiter.done()) << "a foreign release must not hand the permit on";
    arbiter.release(holder.value()->id);
    settle();
    ASSERT_TRUE(waiter.done());
    arbiter.release(holder.value()->id);  // released twice
    EXPECT_EQ(arbiter.releaseMismatchCount(), 3u);
    EXPECT_EQ(arbiter.snapshot().active, LocalSpeechWorkload::diarization);
    arbiter.release(waiter.value()->id);
    EXPECT_FALSE(arbiter.snapshot().active);
}

}  // namespace
