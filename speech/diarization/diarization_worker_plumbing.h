#pragma once

// The plumbing under the diarization worker client: the sequencer that
// carries connection callbacks into the client one at a time, in arrival
// order, and the resume-once boxes shared between a waiting caller and every
// path that may finish its wait (reply, timeout, interruption, cancellation).
// Each box decides under its own lock who takes the continuation and resumes
// it after releasing the lock.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QCoroTask>
#include <QPointer>

#include "platform/async/continuation.h"
#include "speech/diarization/diarization_worker_transport.h"

namespace velnor {

// Runs enqueued operations on the thread of its context, strictly one after
// another in enqueue order: each starts only once the previous one has
// completed, also when that one suspended. The lock guards only the tail.
class DiarizationWorkerCallbackSequencer {
public:
    using Operation = std::function<QCoro::Task<void>()>;

    explicit DiarizationWorkerCallbackSequencer(QObject* context);

    // Returns at once; callable from any thread. Dropped once the context's
    // thread object is gone (a connection may call back while the process
    // ends).
    void enqueue(Operation operation);

private:
    std::mutex lock_;
    std::shared_ptr<platform::async::Promise<void>> tail_;  // completes when the last enqueued operation did
    QPointer<QObject> context_;
};

// Holds the caller of one request while its reply is awaited.
class DataContinuation {
public:
    explicit DataContinuation(platform::async::Continuation<DiarizationWireBytes> continuation);

    // True when a waiting continuation was resumed; false when another path
    // already finished the wait.
    bool resume(DiarizationWireBytes bytes);
    bool resumeThrowing(std::exception_ptr error);

private:
    std::optional<platform::async::Continuation<DiarizationWireBytes>> take();

    std::mutex lock_;
    std::optional<platform::async::Continuation<DiarizationWireBytes>> continuation_;
};

// Holds a waiter of the operation gate or of a retirement.
class VoidContinuation {
public:
    explicit VoidContinuation(platform::async::Continuation<void> continuation);

    bool resume();
    bool resumeThrowing(std::exception_ptr error);

private:
    std::optional<platform::async::Continuation<void>> take();

    std::mutex lock_;
    std::optional<platform::async::Continuation<void>> continuation_;
};

// A one-shot meeting point between a waiter and whatever finishes first:
// the first completion wins, whichever of attach and complete comes first.
class VoidContinuationBox {
public:
    // A null error is success.
    void attach(platform::async::Continuation<void> continuation);
    void complete(std::exception_ptr error);

private:
    std::mutex lock_;
    std::optional<platform::async::Continuation<void>> continuation_;
    std::optional<std::exception_ptr> result_;
};

}  // namespace velnor
