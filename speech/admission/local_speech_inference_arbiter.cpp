#include "speech/admission/local_speech_inference_arbiter.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <deque>

#include "platform/async/continuation.h"
#include "platform/async/thread.h"
#include "platform/log/log.h"

namespace velnor {

using platform::async::CancellationError;
using platform::foundation::UUID;

std::string_view rawValue(LocalSpeechWorkload workload) {
    return workload == LocalSpeechWorkload::transcription ? "transcription" : "diarization";
}

std::optional<LocalSpeechWorkload> localSpeechWorkloadFromRaw(std::string_view raw) {
    if (raw == "transcription") return LocalSpeechWorkload::transcription;
    if (raw == "diarization") return LocalSpeechWorkload::diarization;
    return std::nullopt;
}

struct LocalSpeechInferenceArbiter::State {
    struct Waiter {
        UUID id;
        Workload workload;
        platform::async::Continuation<Permit> continuation;
    };
    QPointer<QObject> home;              // the thread the arbiter is confined to
    std::optional<Permit> activePermit;  // the permit currently held
    std::deque<Waiter> waiters;          // oldest first
    uint64_t releaseMismatches = 0;

    void grantNextWaiter() {
        if (waiters.empty()) return;
        Waiter next = std::move(waiters.front());
        waiters.pop_front();
        activePermit = Permit{next.id, next.workload};
        next.continuation.resume(*activePermit);
    }

    void cancelWaiter(const UUID& id) {
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->id != id) continue;
            auto continuation = it->continuation;
            waiters.erase(it);
            continuation.resumeThrowing(CancellationError());
            return;
        }
    }
};

namespace {
const platform::log::Logger& arbiterLog() {
    static const platform::log::Logger logger("LocalSpeechInferenceArbiter");
    return logger;
}
}  // namespace

LocalSpeechInferenceArbiter::LocalSpeechInferenceArbiter() : state_(std::make_shared<State>()) {
    state_->home = platform::async::detail::currentThreadContext();
}

LocalSpeechInferenceArbiter::~LocalSpeechInferenceArbiter() {
    // Nobody may be left suspended on an arbiter that is gone.
    auto waiters = std::move(state_->waiters);
    for (auto& waiter : waiters) waiter.continuation.resumeThrowing(CancellationError());
}

QCoro::Task<LocalSpeechInferenceArbiter::Permit> LocalSpeechInferenceArbiter::acquire(
    Workload workload, platform::async::CancellationToken token) {
    token.throwIfCancelled();
    const UUID id = UUID::random();
    std::shared_ptr<State> state = state_;
    platform::async::Promise<Permit> promise;
    if (!state->activePermit && state->waiters.empty()) {
        state->activePermit = Permit{id, workload};
        co_return *state->activePermit;
    }
    state->waiters.push_back({id, workload, promise.continuation()});
    // The handler may run on any thread: it only asks the arbiter's own thread
    // to drop the waiter, which grants nothing and changes no holder.
    std::weak_ptr<State> weak = state;
    QObject* home = state->home;
    auto registration = token.onCancel([weak, home, id] {
        QMetaObject::invokeMethod(
            home, [weak, id] {
                if (auto s = weak.lock()) s->cancelWaiter(id);
            },
            Qt::QueuedConnection);
    });
    Permit permit = co_await promise;
    registration.remove();
    co_return permit;
}

void LocalSpeechInferenceArbiter::release(const UUID& id) {
    platform::async::assertMainThread();
    if (!state_->activePermit || state_->activePermit->id != id) {
        ++state_->releaseMismatches;
        arbiterLog().fault("Release of a permit that is not the active one (active: {}); ignored",
                           platform::log::pub(state_->activePermit ? "yes" : "no"));
        return;
    }
    state_->activePermit.reset();
    state_->grantNextWaiter();
}

LocalSpeechInferenceArbiter::Snapshot LocalSpeechInferenceArbiter::snapshot() const {
    Snapshot s;
    if (state_->activePermit) s.active = state_->activePermit->workload;
    for (const auto& waiter : state_->waiters) {
        if (waiter.workload == Workload::transcription) ++s.queuedTranscription;
        else ++s.queuedDiarization;
    }
    return s;
}

void LocalSpeechInferenceArbiter::cancelWaiter(const UUID& id) { state_->cancelWaiter(id); }

uint64_t LocalSpeechInferenceArbiter::releaseMismatchCount() const { return state_->releaseMismatches; }

}  // namespace velnor
