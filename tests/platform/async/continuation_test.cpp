#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/async/continuation.h"
#include "platform/async/testing.h"

using namespace platform::async;
using namespace std::chrono_literals;

namespace {
QCoro::Task<int> awaitAndNote(Promise<int> promise, QThread** resumedOn) {
    int v = co_await promise;
    *resumedOn = QThread::currentThread();
    co_return v;
}
}  // namespace

TEST(Continuation, ResumedFromAnotherThreadContinuesOnTheLoopThread) {
    Promise<int> promise;
    QThread* resumedOn = nullptr;
    auto task = awaitAndNote(promise, &resumedOn);
    auto cont = promise.continuation();
    std::thread([cont]() mutable { cont.resume(42); }).join();
    EXPECT_TRUE(promise.isResolved());
    EXPECT_FALSE(task.isReady()) << "must not resume inline on the resuming thread";
    EXPECT_EQ(test::runToCompletion(std::move(task)), 42);
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}

TEST(Continuation, AwaiterOnAWorkerLoopResumesOnThatLoop) {
    QThread worker;
    worker.start();
    QObject anchor;
    anchor.moveToThread(&worker);

    Promise<int> promise;
    std::promise<std::pair<QThread*, int>> seen;
    QMetaObject::invokeMethod(&anchor, [&] {
        [](Promise<int> p, std::promise<std::pair<QThread*, int>>* out) -> QCoro::Task<void> {
            int v = co_await p;
            out->set_value({QThread::currentThread(), v});
        }(promise, &seen);
    }, Qt::QueuedConnection);

    auto result = seen.get_future();
    // The worker may not have reached the await yet; either way the value
    // must arrive on the worker's loop.
    promise.continuation().resume(7);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto [thread, value] = result.get();
    EXPECT_EQ(thread, &worker);
    EXPECT_EQ(value, 7);
    worker.quit();
    worker.wait();
}

TEST(Continuation, ErrorIsRethrownToTheAwaiter) {
    auto task = withContinuation<std::string>([](Continuation<std::string> c) {
        c.resumeThrowing(std::runtime_error("device gone"));
    });
    try {
        test::runToCompletion(std::move(task));
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device gone");
    }
}

TEST(Continuation, WithContinuationDeliversTheValue) {
    std::optional<Continuation<std::string>> stash;
    auto task = withContinuation<std::string>([&](Continuation<std::string> c) { stash = c; });
    test::drainEvents();
    EXPECT_FALSE(task.isReady());
    stash->resume("done");
    EXPECT_EQ(test::runToCompletion(std::move(task)), "done");
}

#ifdef NDEBUG
TEST(Continuation, SecondResumeIsIgnored) {
    Promise<int> promise;
    auto c = promise.continuation();
    c.resume(1);
    c.resume(2);
    c.resumeThrowing(std::runtime_error("late"));
    auto task = [](Promise<int> p) -> QCoro::Task<int> { co_return co_await p; }(promise);
    EXPECT_EQ(test::runToCompletion(std::move(task)), 1);
}
#else
TEST(ContinuationDeathTest, SecondResumeAsserts) {
    EXPECT_DEATH(
        {
            Promise<void> promise;
            auto c = promise.continuation();
            c.resume();
            c.resume();
        },
        "resumed twice");
}
#endif
