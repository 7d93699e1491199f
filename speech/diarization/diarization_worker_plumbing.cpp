#include "speech/diarization/diarization_worker_plumbing.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace velnor {

namespace {

using platform::async::Continuation;
using platform::async::Promise;

// Waits for the previous operation (whatever its outcome), runs this one, and
// tells the next one.
QCoro::Task<void> runInTurn(std::shared_ptr<Promise<void>> previous, std::shared_ptr<Promise<void>> mine,
                            DiarizationWorkerCallbackSequencer::Operation operation) {
    if (previous) {
        try {
            co_await *previous;
        } catch (...) {
        }
    }
    try {
        co_await operation();
    } catch (...) {
        // A callback's failure must not stall the ones behind it.
    }
    mine->continuation().resume();
}

void resumeVoid(Continuation<void>& continuation, const std::exception_ptr& error) {
    if (error) {
        continuation.resumeThrowing(error);
    } else {
        continuation.resume();
    }
}

}  // namespace

DiarizationWorkerCallbackSequencer::DiarizationWorkerCallbackSequencer(QObject* context) : context_(context) {}

void DiarizationWorkerCallbackSequencer::enqueue(Operation operation) {
    auto mine = std::make_shared<Promise<void>>();
    std::lock_guard guard(lock_);
    QObject* context = context_.data();
    if (!context) return;
    auto previous = std::exchange(tail_, mine);
    // Posted under the lock so the posting order is the enqueue order too.
    QMetaObject::invokeMethod(
        context,
        [previous = std::move(previous), mine, operation = std::move(operation)]() mutable {
            runInTurn(std::move(previous), std::move(mine), std::move(operation));
        },
        Qt::QueuedConnection);
}

DataContinuation::DataContinuation(Continuation<DiarizationWireBytes> continuation)
    : continuation_(std::move(continuation)) {}

std::optional<Continuation<DiarizationWireBytes>> DataContinuation::take() {
    std::lock_guard guard(lock_);
    return std::exchange(continuation_, std::nullopt);
}

bool DataContinuation::resume(DiarizationWireBytes bytes) {
    auto taken = take();
    if (!taken) return false;
    taken->resume(std::move(bytes));
    return true;
}

bool DataContinuation::resumeThrowing(std::exception_ptr error) {
    auto taken = take();
    if (!taken) return false;
    taken->resumeThrowing(std::move(error));
    return true;
}

VoidContinuation::VoidContinuation(Continuation<void> continuation) : continuation_(std::move(continuation)) {}

std::optional<Continuation<void>> VoidContinuation::take() {
    std::lock_guard guard(lock_);
    return std::exchange(continuation_, std::nullopt);
}

bool VoidContinuation::resume() {
    auto taken = take();
    if (!taken) return false;
    taken->resume();
    return true;
}

bool VoidContinuation::resumeThrowing(std::exception_ptr error) {
    auto taken = take();
    if (!taken) return false;
    taken->resumeThrowing(std::move(error));
    return true;
}

void VoidContinuationBox::attach(Continuation<void> continuation) {
    std::unique_lock guard(lock_);
    if (result_) {
        const auto result = *result_;
        guard.unlock();
        resumeVoid(continuation, result);
        return;
    }
    continuation_ = std::move(continuation);
}

void VoidContinuationBox::complete(std::exception_ptr error) {
    std::optional<Continuation<void>> waiting;
    {
        std::lock_guard guard(lock_);
        if (result_) return;  // the first completion wins
        result_ = error;
        waiting = std::exchange(continuation_, std::nullopt);
    }
    if (waiting) resumeVoid(*waiting, error);
}

}  // namespace velnor
