#pragma once

// Memory-pressure and thermal admission of local speech inference.
//
// evaluate() decides from one headroom snapshot and the recovery state: urgent
// memory pressure, a serious or critical thermal state, warning pressure
// while a capture is registered, or no headroom defer; after any deferral the
// machine must stay healthy for recoveryInterval before admission resumes.
// withAdmission() waits until admitted, reporting the wait through the event
// handler; waiters sleep until a change signal (memory-pressure or thermal
// observer, capture registration, signalChange()) or one poll interval.
//
// Confined to the thread that made it; its coroutines run there. Tasks it
// starts (the poll, the observers) hold it weakly and never keep it alive.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "model/error.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"
#include "speech/admission/local_speech_admission_reason.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "speech/admission/transcription_compute_headroom.h"

namespace platform::foundation {
class Clock;
}

namespace velnor {

class LocalSpeechAdmissionWaitError : public Error {
public:
    enum class Kind { deadlineExceeded };
    static LocalSpeechAdmissionWaitError deadlineExceeded();
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;

private:
    explicit LocalSpeechAdmissionWaitError(Kind kind);
    Kind kind_;
};

class LocalSpeechResourceAdmission {
public:
    using Reason = LocalSpeechResourceAdmissionReason;
    using Workload = LocalSpeechWorkload;
    using WaitError = LocalSpeechAdmissionWaitError;

    struct Context {
        std::optional<platform::foundation::UUID> sessionID;
        Workload workload = Workload::transcription;
        bool operator==(const Context&) const = default;
    };

    struct Event {
        enum class Kind { waiting, ended };
        Kind kind = Kind::waiting;
        platform::foundation::UUID id;
        Context context;
        Reason reason = Reason::unavailable;  // waiting only
        bool resumed = false;                 // ended only
        bool operator==(const Event&) const = default;
    };

    struct Evaluation {
        std::optional<Reason> reason;  // empty: admitted
        double urgentMemorySeconds = 0;
    };

    using EventHandler = std::function<QCoro::Task<void>(Event)>;
    // Starts observers that call signal on every memory-pressure or thermal
    // change; what it returns keeps them running and stops them when dropped.
    using ChangeObservers = std::function<std::shared_ptr<void>(std::function<void()> signal)>;

    struct Configuration {
        std::function<TranscriptionComputeHeadroom::Snapshot()> headroom;
        std::shared_ptr<platform::foundation::Clock> clock;  // null: the system clock; now() is its monotonic reading
        double recoveryInterval = 2.0;
        double pollInterval = 1.0;
        EventHandler eventHandler;  // empty: events go nowhere
        ChangeObservers observers;  // empty: none; the poll interval picks up every change
    };

    explicit LocalSpeechResourceAdmission(Configuration configuration);
    ~LocalSpeechResourceAdmission();
    LocalSpeechResourceAdmission(const LocalSpeechResourceAdmission&) = delete;
    LocalSpeechResourceAdmission& operator=(const LocalSpeechResourceAdmission&) = delete;

    // The process-wide instance (system-managed captures, background storage
    // work). Made on first use, on the main thread.
    static LocalSpeechResourceAdmission& shared();

    Evaluation evaluate();
    double now() const;

    QCoro::Task<void> waitForChange(platform::async::CancellationToken token = {});
    void signalChange();
    void cancelWaiter(const platform::foundation::UUID& id);

    // A capture in progress; warning pressure defers while any is registered.
    void registerCapture(const platform::foundation::UUID& captureID);
    void unregisterCapture(const platform::foundation::UUID& captureID);

    struct WaitOptions {
        Context context;
        std::optional<Reason> holdReason;
        double holdUntil = 0;  // on now(); 0 means no hold
        std::function<QCoro::Task<std::optional<Reason>>()> gate;
        std::function<QCoro::Task<std::optional<double>>()> deadline;
        std::function<QCoro::Task<void>(Reason, double urgentMemorySeconds)> onWait;
    };

    // Returns once admitted. Fails with WaitError::deadlineExceeded, with
    // CancellationError, or with what the event handler or onWait threw.
    QCoro::Task<void> withAdmission(WaitOptions options, platform::async::CancellationToken token = {});

    // Waiters in waitForChange() (tests).
    size_t pendingChangeWaiters() const;
    bool hasPendingPoll() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Admission lost after the permit was taken; the caller starts over.
class AdmissionChanged : public std::exception {
public:
    const char* what() const noexcept override { return "local speech admission changed"; }
};

// The protected-inference sequence: wait for admission, take the permit,
// check admission again, run the work, give the permit back. Retries on
// AdmissionChanged when retryOnAdmissionChange is set.
class ResourceProtectedLocalSpeechInference {
public:
    using Work = std::function<QCoro::Task<void>()>;

    // One pass: throws AdmissionChanged when the re-check fails.
    static QCoro::Task<void> runOnce(LocalSpeechResourceAdmission& admission, LocalSpeechInferenceArbiter& arbiter,
                                     LocalSpeechResourceAdmission::WaitOptions options, Work work,
                                     platform::async::CancellationToken token = {});
    // Passes until one is not turned back by AdmissionChanged.
    static QCoro::Task<void> run(LocalSpeechResourceAdmission& admission, LocalSpeechInferenceArbiter& arbiter,
                                 LocalSpeechResourceAdmission::WaitOptions options, Work work,
                                 platform::async::CancellationToken token = {});
};

}  // namespace velnor
