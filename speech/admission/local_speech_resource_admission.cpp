#include "speech/admission/local_speech_resource_admission.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "platform/async/continuation.h"
#include "platform/async/sleep.h"
#include "platform/async/task_handle.h"
#include "platform/async/thread.h"
#include "platform/foundation/clock.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::foundation::UUID;
using Reason = LocalSpeechResourceAdmissionReason;
using ThermalState = TranscriptionComputeHeadroom::ThermalState;
using MemoryState = TranscriptionComputeHeadroom::MemoryPressureState;

std::string_view rawValue(LocalSpeechResourceAdmissionReason reason) {
    switch (reason) {
        case Reason::thermal: return "thermal";
        case Reason::memory: return "memory";
        case Reason::thermalAndMemory: return "thermalAndMemory";
        case Reason::unavailable: return "unavailable";
        case Reason::recovering: return "recovering";
    }
    return "unavailable";
}

std::optional<LocalSpeechResourceAdmissionReason> localSpeechResourceAdmissionReasonFromRaw(std::string_view raw) {
    for (Reason r : {Reason::thermal, Reason::memory, Reason::thermalAndMemory, Reason::unavailable, Reason::recovering})
        if (rawValue(r) == raw) return r;
    return std::nullopt;
}

LocalSpeechAdmissionWaitError::LocalSpeechAdmissionWaitError(Kind kind)
    : Error("Speaker processing could not resume within the resource recovery window."), kind_(kind) {}

LocalSpeechAdmissionWaitError LocalSpeechAdmissionWaitError::deadlineExceeded() {
    return LocalSpeechAdmissionWaitError(Kind::deadlineExceeded);
}

std::string LocalSpeechAdmissionWaitError::message() const {
    return "Speaker processing could not resume within the resource recovery window.";
}

struct LocalSpeechResourceAdmission::State {
    Configuration config;
    QPointer<QObject> home;                   // the thread the admission is confined to
    std::optional<double> healthySince;       // start of the healthy stretch after a deferral
    bool hasDeferred = false;                 // a deferral since the last admission
    std::optional<double> urgentMemorySince;  // start of the current urgent-memory stretch
    std::map<UUID, platform::async::Continuation<void>> waiters;
    platform::async::TaskHandle<void> pollTask;  // the pending poll wake-up
    std::shared_ptr<void> observers;             // memory-pressure and thermal observers, once started
    bool observersStarted = false;
    std::set<UUID> activeCaptureIDs;

    double now() const {
        auto clock = config.clock ? config.clock : platform::foundation::SystemClock::shared();
        return std::chrono::duration<double>(clock->monotonic()).count();
    }

    void signalChange() {
        pollTask = {};
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto& [id, continuation] : woken) continuation.resume();
    }

    void cancelWaiter(const UUID& id) {
        auto it = waiters.find(id);
        if (it != waiters.end()) {
            auto continuation = it->second;
            waiters.erase(it);
            continuation.resumeThrowing(CancellationError());
        }
        if (waiters.empty()) pollTask = {};
    }

    // Posts f to the admission's thread if the admission still exists then.
    static void post(const std::weak_ptr<State>& weak, QObject* home, std::function<void(State&)> f) {
        if (!home) return;
        QMetaObject::invokeMethod(
            home, [weak, f = std::move(f)] {
                if (auto s = weak.lock()) f(*s);
            },
            Qt::QueuedConnection);
    }

    void startObservers(const std::shared_ptr<State>& self) {
        if (observersStarted) return;
        observersStarted = true;
        if (!config.observers) return;
        std::weak_ptr<State> weak = self;
        QObject* target = home;
        observers = config.observers([weak, target] { post(weak, target, [](State& s) { s.signalChange(); }); });
    }

    void startPoll(const std::shared_ptr<State>& self) {
        if (pollTask.isValid()) return;
        std::weak_ptr<State> weak = self;
        auto clock = config.clock;
        auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(config.pollInterval));
        pollTask = platform::async::TaskHandle<void>::start([weak, clock, interval](CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await platform::async::sleepFor(interval, token, clock);
            } catch (const CancellationError&) {
                co_return;
            }
            if (token.isCancelled()) co_return;
            if (auto s = weak.lock()) s->signalChange();
        });
    }
};

LocalSpeechResourceAdmission::LocalSpeechResourceAdmission(Configuration configuration)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(configuration);
    state_->home = platform::async::detail::currentThreadContext();
    if (!state_->config.headroom) state_->config.headroom = [] { return TranscriptionComputeHeadroom::evaluate(); };
}

LocalSpeechResourceAdmission::~LocalSpeechResourceAdmission() {
    state_->pollTask = {};
    state_->observers.reset();
    auto waiters = std::move(state_->waiters);
    for (auto& [id, continuation] : waiters) continuation.resumeThrowing(CancellationError());
}

LocalSpeechResourceAdmission& LocalSpeechResourceAdmission::shared() {
    static LocalSpeechResourceAdmission* instance = new LocalSpeechResourceAdmission(Configuration{});
    return *instance;
}

double LocalSpeechResourceAdmission::now() const { return state_->now(); }

LocalSpeechResourceAdmission::Evaluation LocalSpeechResourceAdmission::evaluate() {
    State& s = *state_;
    const TranscriptionComputeHeadroom::Snapshot snapshot = s.config.headroom();
    const double now = s.now();
    const bool hot = snapshot.thermalState == ThermalState::serious || snapshot.thermalState == ThermalState::critical;
    const bool urgent = snapshot.memoryPressureState == MemoryState::urgent;
    const bool warningWhileCapturing = snapshot.memoryPressureState == MemoryState::warning && !s.activeCaptureIDs.empty();

    auto defer = [&](Reason reason) {
        s.healthySince.reset();
        s.hasDeferred = true;
        return reason;
    };
    std::optional<Reason> decision;
    if (urgent) {
        if (!s.urgentMemorySince) s.urgentMemorySince = now;
        decision = defer(hot ? Reason::thermalAndMemory : Reason::memory);
    } else {
        s.urgentMemorySince.reset();
        if (hot && warningWhileCapturing) decision = defer(Reason::thermalAndMemory);
        else if (hot) decision = defer(Reason::thermal);
        else if (warningWhileCapturing) decision = defer(Reason::memory);
        else if (snapshot.thermalState == ThermalState::unknown || !snapshot.hasHeadroom) decision = defer(Reason::unavailable);
        else if (s.hasDeferred) {
            if (!s.healthySince) s.healthySince = now;
            if (now - *s.healthySince < s.config.recoveryInterval) decision = Reason::recovering;
        }
        if (!decision) {
            s.healthySince.reset();
            s.hasDeferred = false;
        }
    }
    Evaluation result{decision, 0};
    if (s.urgentMemorySince && now - *s.urgentMemorySince >= 0) result.urgentMemorySeconds = now - *s.urgentMemorySince;
    return result;
}

QCoro::Task<void> LocalSpeechResourceAdmission::waitForChange(CancellationToken token) {
    token.throwIfCancelled();
    std::shared_ptr<State> state = state_;
    const UUID id = UUID::random();
    platform::async::Promise<void> promise;
    state->waiters.emplace(id, promise.continuation());
    state->startObservers(state);
    state->startPoll(state);
    std::weak_ptr<State> weak = state;
    QObject* home = state->home;
    auto registration = token.onCancel([weak, home, id] { State::post(weak, home, [id](State& s) { s.cancelWaiter(id); }); });
    co_await promise;
    registration.remove();
}

void LocalSpeechResourceAdmission::signalChange() { state_->signalChange(); }

void LocalSpeechResourceAdmission::cancelWaiter(const UUID& id) { state_->cancelWaiter(id); }

void LocalSpeechResourceAdmission::registerCapture(const UUID& captureID) {
    state_->activeCaptureIDs.insert(captureID);
    signalChange();
}

void LocalSpeechResourceAdmission::unregisterCapture(const UUID& captureID) {
    state_->activeCaptureIDs.erase(captureID);
    signalChange();
}

size_t LocalSpeechResourceAdmission::pendingChangeWaiters() const { return state_->waiters.size(); }
bool LocalSpeechResourceAdmission::hasPendingPoll() const { return state_->pollTask.isValid(); }

namespace {

QCoro::Task<void> report(const LocalSpeechResourceAdmission::EventHandler& handler, LocalSpeechResourceAdmission::Event event) {
    if (handler) co_await handler(std::move(event));
}

}  // namespace

QCoro::Task<void> LocalSpeechResourceAdmission::withAdmission(WaitOptions options, CancellationToken token) {
    token.throwIfCancelled();
    std::shared_ptr<State> state = state_;
    const EventHandler handler = state->config.eventHandler;
    std::optional<UUID> waitID;
    std::optional<Reason> previous;
    std::exception_ptr failure;
    try {
        for (;;) {
            Evaluation evaluation = evaluate();
            std::optional<Reason> reason = evaluation.reason;
            double duration = evaluation.urgentMemorySeconds;
            if (!reason) {
                if (state->now() < options.holdUntil) {
                    reason = options.holdReason ? *options.holdReason : Reason::recovering;
                    duration = 0;
                } else if (options.gate) {
                    reason = co_await options.gate();
                    duration = 0;
                }
            }
            if (waitID && options.deadline) {
                auto deadline = co_await options.deadline();
                if (deadline && state->now() >= *deadline) throw WaitError::deadlineExceeded();
            }
            if (!reason) {
                if (waitID) co_await report(handler, Event{Event::Kind::ended, *waitID, options.context, Reason::unavailable, true});
                token.throwIfCancelled();
                co_return;
            }
            if (!waitID || reason != previous) {
                if (!waitID) waitID = UUID::random();
                co_await report(handler, Event{Event::Kind::waiting, *waitID, options.context, *reason, false});
            }
            if (options.onWait) co_await options.onWait(*reason, duration);
            if (options.deadline) {
                auto deadline = co_await options.deadline();
                if (deadline && state->now() >= *deadline) throw WaitError::deadlineExceeded();
            }
            token.throwIfCancelled();
            co_await waitForChange(token);
            token.throwIfCancelled();
            previous = reason;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (waitID) {
        try {
            co_await report(handler, Event{Event::Kind::ended, *waitID, options.context, Reason::unavailable, false});
        } catch (...) {
            // The first failure is the one the caller needs.
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> ResourceProtectedLocalSpeechInference::runOnce(LocalSpeechResourceAdmission& admission,
                                                                 LocalSpeechInferenceArbiter& arbiter,
                                                                 LocalSpeechResourceAdmission::WaitOptions options, Work work,
                                                                 CancellationToken token) {
    auto gate = options.gate;
    const auto workload = options.context.workload;
    co_await admission.withAdmission(options, token);
    auto permit = co_await arbiter.acquire(workload, token);
    std::exception_ptr failure;
    try {
        token.throwIfCancelled();
        std::optional<LocalSpeechResourceAdmission::Reason> lost;
        if (gate) lost = co_await gate();
        auto evaluation = admission.evaluate();
        if (lost || evaluation.reason) throw AdmissionChanged();
        co_await work();
    } catch (...) {
        failure = std::current_exception();
    }
    arbiter.release(permit.id);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ResourceProtectedLocalSpeechInference::run(LocalSpeechResourceAdmission& admission,
                                                             LocalSpeechInferenceArbiter& arbiter,
                                                             LocalSpeechResourceAdmission::WaitOptions options, Work work,
                                                             CancellationToken token) {
    for (;;) {
        try {
            co_await runOnce(admission, arbiter, options, work, token);
            co_return;
        } catch (const AdmissionChanged&) {
        }
    }
}

}  // namespace velnor
