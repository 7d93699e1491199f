#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "platform/async/pool.h"
#include "platform/async/testing.h"

using namespace platform::async;

namespace {
struct DecodeError : std::runtime_error {
    explicit DecodeError(int c) : std::runtime_error("decode failed"), code(c) {}
    int code;
};

QCoro::Task<int> computeAndNote(QThread** workedOn, QThread** resumedOn) {
    auto work = [workedOn] {
        *workedOn = QThread::currentThread();
        return 6 * 7;
    };
    int v = co_await runOnPool(work);
    *resumedOn = QThread::currentThread();
    co_return v;
}

// Like a store coroutine, which would touch its owner once resumed.
QCoro::Task<void> waitForWork(QObject* owner, std::shared_future<void> gate, bool* resumed) {
    auto work = [gate] { gate.wait(); };
    co_await runOnPool(owner, work);
    *resumed = true;
}
}  // namespace

TEST(RunOnPool, RunsOffTheLoopThreadAndResumesOnIt) {
    QThread* workedOn = nullptr;
    QThread* resumedOn = nullptr;
    EXPECT_EQ(test::runToCompletion(computeAndNote(&workedOn, &resumedOn)), 42);
    auto* mainThread = QCoreApplication::instance()->thread();
    EXPECT_NE(workedOn, mainThread);
    EXPECT_NE(workedOn, nullptr);
    EXPECT_EQ(resumedOn, mainThread);
}

TEST(RunOnPool, TheOriginalExceptionReachesTheAwaiter) {
    try {
        test::runToCompletion(runOnPool([]() -> int { throw DecodeError(3); }));
        FAIL() << "expected DecodeError";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.code, 3);
    }
    EXPECT_THROW(test::runToCompletion(runOnPool([] { throw DecodeError(4); })), DecodeError);
}

TEST(RunOnPool, MoveOnlyResults) {
    auto p = test::runToCompletion(runOnPool([] { return std::make_unique<int>(9); }));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 9);
}

TEST(RunOnPool, AnOwnerDestroyedWhileTheWorkRunsIsNotResumedInto) {
    for (const bool destroyOwner : {false, true}) {
        SCOPED_TRACE(destroyOwner ? "owner destroyed" : "owner kept");
        auto owner = std::make_unique<QObject>();
        std::promise<void> release;
        bool resumed = false;
        auto task = waitForWork(owner.get(), release.get_future().share(), &resumed);
        if (destroyOwner) owner.reset();
        release.set_value();
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
        test::drainEvents();
        EXPECT_EQ(resumed, !destroyOwner);
    }
}
