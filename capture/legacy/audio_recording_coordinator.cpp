#include "capture/legacy/audio_recording_coordinator.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <thread>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "capture/devices/core_audio_properties.h"
#include "capture/devices/live_audio_meter_probe.h"
#include "capture/echo/aec3_processor.h"
#include "capture/echo/incremental_processor.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "capture/legacy/microphone_recorder.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/async/cancellation.h"
#include "platform/async/continuation.h"
#include "platform/async/sleep.h"
#include "platform/async/task_handle.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/host_time.h"
#include "platform/audio/pulse_audio.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/log/log.h"
#include "platform/system/process_activity.h"

namespace velnor::capture {

using platform::async::CancellationError;
using platform::async::isCancellation;
using platform::async::CancellationSource;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using platform::foundation::PlatformError;
using platform::log::priv;
using platform::log::pub;
using Verification = MicrophoneRecorder::StartupFrameVerification;
using Snapshot = RemoteEchoCancellationProcessorSnapshot;

namespace {

const platform::log::Logger& legacyLog() {
    static const platform::log::Logger logger("tarnwick.Velnor", "AudioRecording");
    return logger;
}

constexpr const char* kMicrophoneChangedWhileStarting =
    "The selected microphone changed while Velnor was starting. Wait for the audio device to reconnect, then try again.";
constexpr const char* kMicrophoneNotReceived =
    "Velnor could not receive audio from the selected microphone. Reconnect it or choose another microphone and try "
    "again.";
constexpr const char* kMicrophoneStoppedAfterSystem =
    "Velnor could not keep receiving audio from the selected microphone after system audio capture started. "
    "Reconnect it or choose another microphone and try again.";
constexpr const char* kSystemAudioInterruptionDescription =
    "Velnor could not start system audio capture. Try again, and reopen Velnor if the problem continues.";
constexpr const char* kTimelineOriginsUnavailable = "The capture timeline origins were unavailable.";
constexpr const char* kFinalizationDeadline = "AEC3 did not finish within the finalization deadline.";
constexpr int32_t kCoreAudioPermissionsError = 0x21686F67;  // '!hog'

std::string modeText(RecordingEchoCancellationMode mode) {
    switch (mode) {
    case RecordingEchoCancellationMode::disabled: return "disabled";
    case RecordingEchoCancellationMode::shadow: return "shadow";
    case RecordingEchoCancellationMode::active: return "active";
    }
    return "disabled";
}

RecordingStartError recorderUnavailable(const std::string& message) {
    return RecordingStartError(RecordingStartError::Kind::recorderUnavailable, message);
}

// The error's localized description.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e.description().empty() ? std::string(e.what()) : e.description();
    } catch (const velnor::Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}


// An error as a platform error object: domain, code, description.
PlatformError errorObject(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e;
    } catch (const RecordingCaptureFailureError& e) {
        return PlatformError(e.failure().domain, e.failure().code, e.failure().message);
    } catch (const CoreAudioError& e) {
        return PlatformError(kOSStatusErrorDomain, e.status(), e.message());
    } catch (const RecordingStartError& e) {
        return PlatformError("Velnor.RecordingStartError", int(e.kind()), e.message());
    } catch (const std::exception& e) {
        return PlatformError("Velnor.CaptureError", 0, e.what());
    }
}

// The user's error for a system-audio failure of a start.
RecordingStartError startErrorForSystemAudio(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CoreAudioError& e) {
        if (e.status() == kCoreAudioPermissionsError)
            return RecordingStartError(RecordingStartError::Kind::systemAudioPermissionDenied);
    } catch (...) {
    }
    if (isScreenCapturePermissionDeclined(error))
        return RecordingStartError(RecordingStartError::Kind::systemAudioPermissionDenied);
    try {
        std::rethrow_exception(error);
    } catch (const RecordingStartError& e) {
        return e;
    } catch (...) {
    }
    return recorderUnavailable(describe(error));
}

RecordingStartError systemAudioInterruptionStartError(const std::string& domain, int64_t code) {
    return startErrorForSystemAudio(
        std::make_exception_ptr(PlatformError(domain, code, kSystemAudioInterruptionDescription)));
}

// A queue for work that may outlive its deadline: its last owner never
// waits for a running item (a queue drains when destroyed), so a hung
// canceller cannot block the thread that lets go of it.
std::shared_ptr<platform::dispatch::DispatchQueue> makeDetachedQueue(const std::string& label) {
    return std::shared_ptr<platform::dispatch::DispatchQueue>(new platform::dispatch::DispatchQueue(label),
                                                              [](platform::dispatch::DispatchQueue* q) {
                                                                  std::thread([q] { delete q; }).detach();
                                                              });
}

// Resumes its waiter once, with the first result.
template <typename T>
struct Resolver {
    std::mutex lock;
    std::optional<platform::async::Continuation<T>> continuation;
    bool resolve(T value) {
        std::optional<platform::async::Continuation<T>> c;
        {
            std::lock_guard lk(lock);
            c.swap(continuation);
        }
        if (!c) return false;
        c->resume(std::move(value));
        return true;
    }
};

template <typename T>
QCoro::Task<void> resolveAfter(std::shared_ptr<Resolver<T>> resolver, T value, std::chrono::nanoseconds delay,
                               std::shared_ptr<platform::foundation::Clock> clock, CancellationToken token,
                               std::function<void()> onWin) {
    try {
        auto pause = platform::async::sleepFor(delay, token, clock);
        co_await pause;
    } catch (...) {
        co_return;
    }
    if (resolver->resolve(std::move(value)) && onWin) onWin();
}

// Runs work on queue, or answers none after the deadline on clock. running
// counts the work from its queueing until its answer is handed over.
template <typename R>
QCoro::Task<std::optional<R>> runWithDeadline(std::shared_ptr<platform::dispatch::DispatchQueue> queue,
                                              std::shared_ptr<platform::foundation::Clock> clock,
                                              std::chrono::nanoseconds timeout, std::function<R()> work,
                                              std::shared_ptr<std::atomic<int>> running) {
    platform::async::Promise<std::optional<R>> promise;
    auto resolver = std::make_shared<Resolver<std::optional<R>>>();
    resolver->continuation = promise.continuation();
    ++*running;
    queue->async([resolver, work, running] {
        std::optional<R> result;
        try {
            result.emplace(work());
        } catch (...) {
        }
        resolver->resolve(std::move(result));
        --*running;
    });
    CancellationSource timer;
    resolveAfter<std::optional<R>>(resolver, std::nullopt, timeout, clock, timer.token(), {});
    std::optional<R> result = co_await promise;
    // The deadline has nothing left to decide; its sleeper ends now rather
    // than at the deadline.
    timer.cancel();
    co_return result;
}

RecordingEchoCancellationDiagnostics diagnosticsFrom(const std::optional<Snapshot>& s,
                                                      RecordingEchoCancellationMode requested, int64_t backlog,
                                                      std::optional<std::string> reason) {
    RecordingEchoCancellationDiagnostics d;
    d.requestedMode = requested;
    if (s) {
        d.processedFrameCount = s->outputFrameCount;
        d.bypassedFrameCount = std::min(s->fallbackTenMillisecondFrameCount * 160, s->outputFrameCount);
        d.missingRenderFrameCount = std::min(s->zeroReferenceTenMillisecondFrameCount * 160, s->outputFrameCount);
        d.resetCount = 1;
        d.processingDurationSeconds = s->processingDurationSeconds;
    }
    d.maximumBacklogFrameCount = backlog;
    d.failureReason = std::move(reason);
    return d;
}

}  // namespace

EchoCancellationEngineFactory productionEchoCancellationEngineFactory() {
    return [] {
        auto processor = std::make_shared<AEC3Processor>();
        return std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine>(
            std::make_unique<WebRTCAEC3TenMillisecondEngine>(processor));
    };
}

std::string physicalDeviceKey(const std::string& uid) {
    auto colon = uid.find(':');
    return colon == std::string::npos ? uid : uid.substr(0, colon);
}

namespace {
std::string deviceDescription(const platform::audio::AudioHardware& hw, uint32_t device, bool input) {
    auto readOr = [&](uint32_t selector, std::string fallback) {
        try {
            return readAudioObjectStringProperty(hw, device, {selector});
        } catch (const std::exception&) {
            return fallback;
        }
    };
    std::string text = fmt::format("{}Device=id={} name={} uid={} transport=", input ? "input" : "output", device,
                                   readOr(platform::audio::kAudioObjectPropertyName, "Unknown"),
                                   readOr(platform::audio::kAudioDevicePropertyDeviceUID, "unknown"));
    uint32_t transport = 0;
    try {
        transport = readDeviceTransportType(hw, device);
    } catch (const std::exception&) {
    }
    text += fmt::format("{} ", transport);
    try {
        auto f = input ? readDeviceInputStreamFormat(hw, device) : readDeviceOutputStreamFormat(hw, device);
        if (!std::isfinite(f.sampleRate)) throw std::runtime_error("rate");
        text += fmt::format("sampleRate={} channels={}", std::llround(f.sampleRate), f.channelsPerFrame);
    } catch (const std::exception&) {
        text += "format=unknown";
    }
    return text;
}
}  // namespace

std::string legacyInputDeviceDescription(const platform::audio::AudioHardware& hw, uint32_t device) {
    return deviceDescription(hw, device, true);
}
std::string legacyOutputDeviceDescription(const platform::audio::AudioHardware& hw, uint32_t device) {
    return deviceDescription(hw, device, false);
}

// ------------------------------------------------------------------ state

struct AudioRecordingCoordinator::State : std::enable_shared_from_this<AudioRecordingCoordinator::State> {
    std::shared_ptr<RecordingStartupDiagnostics> startupDiagnostics;
    std::shared_ptr<RecordingLiveAudioMeters> liveAudioMeters;
    RecordingDriverHandlers handlers;
    std::optional<std::chrono::steady_clock::time_point> automaticCaptureRecoveryDeadline;
    std::optional<uint32_t> microphoneDeviceID;
    std::shared_ptr<MicrophoneRecorder> microphoneRecorder;
    std::shared_ptr<ScreenCaptureKitSystemAudioRecorder> systemRecorder;
    std::unique_ptr<platform::system::SessionSleepPreventer> sleepPreventer;
    EchoCancellationEngineFactory echoCancellationEngineFactory;
    std::shared_ptr<platform::foundation::Clock> clock;
    std::shared_ptr<platform::audio::AudioHardware> hardware;

    // Capture state.
    std::optional<RecordingFileSet> currentFiles;
    bool microphoneCaptureExpected = false;
    bool systemAudioCaptureExpected = false;
    TaskHandle<void> microphoneLivenessTask;
    std::optional<MicrophoneCaptureInterruption> microphoneCaptureInterruption;
    std::optional<std::string> microphoneFileWriteFailureMessage;
    std::optional<RecordingCaptureFailure> microphoneFileWriteFailure;
    std::optional<MicrophoneRouteRecoveryRequest> microphoneRouteRecoveryRequest;
    std::shared_ptr<RecordingCaptureInterruptionAccumulator> systemAudioInterruptionAccumulator =
        std::make_shared<RecordingCaptureInterruptionAccumulator>();
    std::optional<UUID> systemAudioEventGeneration;
    std::optional<uint64_t> recordingStartedHostTime;

    // Echo cancellation.
    std::shared_ptr<RemoteEchoCancellationIncrementalProcessor> echoCancellationProcessor;
    std::shared_ptr<platform::dispatch::DispatchQueue> echoCancellationQueue;  // the processor's calls, in order
    // The canceller's calls (creation and processing) not yet answered.
    std::shared_ptr<std::atomic<int>> echoCancellationCallsRunning = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<RemoteEchoCancellationCommittedExtentRelay> echoCancellationExtentRelay;
    TaskHandle<void> echoCancellationProcessingTask;
    std::optional<UUID> echoCancellationProcessingToken;
    std::optional<Snapshot> echoCancellationSnapshot;
    RecordingEchoCancellationMode echoCancellationMode = RecordingEchoCancellationMode::disabled;
    RecordingEchoCancellationMode requestedEchoCancellationMode = RecordingEchoCancellationMode::disabled;
    bool echoCancellationRawSidecarInUse = false;
    std::optional<std::string> echoCancellationProfileID;
    std::optional<std::string> echoCancellationStartupFailureDescription;
    std::optional<std::string> echoCancellationRuntimeFailureDescription;
    bool echoCancellationFailoverPending = false;
    bool echoCancellationUsesCleanedMicrophone = false;
    int64_t maximumEchoCancellationBacklogFrameCount = 0;

    bool isRecording = false;
    std::optional<UUID> captureGeneration;

    uint64_t hostNow() const { return platform::audio::currentHostTime(clock.get()); }
    QCoro::Task<void> pause(std::chrono::nanoseconds d) const {
        try {
            auto sleeping = platform::async::sleepFor(d, {}, clock);
            co_await sleeping;
        } catch (...) {
        }
    }

    // -------------------------------------------------- failures (handlers)

    void handleMicrophoneFileWriteFailure(const RecordingCaptureFailure& failure, const UUID& generation) {
        if (captureGeneration != generation) return;
        if (!microphoneCaptureExpected || microphoneFileWriteFailureMessage) return;
        microphoneFileWriteFailureMessage = failure.message;
        microphoneFileWriteFailure = failure;
        if (!isRecording) return;
        legacyLog().error("Microphone file writer failed during active recording error={}", pub(failure.message));
        deliver(handlers.recordingDidFail, RecordingCoordinatorFailure{failure.message, generation, failure});
    }

    void handleMicrophoneInputFormatChange(const UUID& generation) {
        if (captureGeneration != generation || !microphoneCaptureExpected) return;
        if (microphoneRouteRecoveryRequest) return;
        MicrophoneRouteRecoveryRequest request;
        request.captureGeneration = generation;
        microphoneRouteRecoveryRequest = request;
        if (!isRecording) return;
        legacyLog().error("Microphone input format changed during active recording; requesting automatic audio-route recovery");
        deliver(handlers.microphoneRouteRecoveryRequested, request);
    }

    void reportSystemAudioCaptureFailure(const RecordingCaptureInterruption& interruption, const UUID& generation,
                                         const RecordingCaptureFailure& failure) {
        if (captureGeneration != generation || !systemAudioCaptureExpected) return;
        const bool active = interruption.phase == RecordingCaptureInterruptionPhase::activeCapture;
        if (active)
            deliver(handlers.systemAudioCaptureEventHandler,
                    SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::failed, generation, interruption});
        if (!isRecording) return;
        legacyLog().error("ScreenCaptureKit system audio stream failed phase={} domain={} code={}",
                          pub(std::string(active ? "active_capture" : "deliberate_shutdown")),
                          pub(interruption.errorDomain), interruption.errorCode);
        if (!active) return;
        deliver(handlers.recordingDidFail,
                RecordingCoordinatorFailure{"System audio capture stopped unexpectedly.", generation, failure});
    }

    void installHandlers(const UUID& generation) {
        std::weak_ptr<State> weak = weak_from_this();
        microphoneRecorder->setWriteFailureHandler([weak, generation](const RecordingCaptureFailure& f) {
            if (auto self = weak.lock()) self->handleMicrophoneFileWriteFailure(f, generation);
        });
        microphoneRecorder->setInputFormatChangeHandler([weak, generation] {
            if (auto self = weak.lock()) self->handleMicrophoneInputFormatChange(generation);
        });
        auto accumulator = systemAudioInterruptionAccumulator;
        systemRecorder->setCaptureFailureHandler([weak, generation, accumulator](const RecordingCaptureFailure& f) {
            // At once, on the recorder's queue: the phase and time of the failure.
            auto interruption = accumulator->record(PlatformError(f.domain, f.code, f.message));
            auto report = [weak, generation, interruption, f] {
                if (auto self = weak.lock()) self->reportSystemAudioCaptureFailure(interruption, generation, f);
            };
            if (auto* app = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(app, report, Qt::QueuedConnection);
            } else {
                report();
            }
        });
    }

    // The store counts the restart's deadline on the continuous clock of
    // the clock both were given; the time point carries that reading.
    void checkCaptureStartDeadline() const {
        if (!automaticCaptureRecoveryDeadline) return;
        const auto continuous = clock ? clock->continuous() : platform::foundation::SystemClock::shared()->continuous();
        const std::chrono::steady_clock::time_point now(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(continuous));
        if (now >= *automaticCaptureRecoveryDeadline) throw CancellationError();
    }

    // --------------------------------------------------------- reset

    void resetEchoCancellationState() {
        echoCancellationProcessingTask.cancel();
        echoCancellationProcessingTask = {};
        echoCancellationProcessingToken.reset();
        echoCancellationProcessor.reset();
        echoCancellationQueue.reset();
        echoCancellationExtentRelay.reset();
        echoCancellationSnapshot.reset();
        echoCancellationMode = RecordingEchoCancellationMode::disabled;
        requestedEchoCancellationMode = RecordingEchoCancellationMode::disabled;
        echoCancellationRawSidecarInUse = false;
        echoCancellationFailoverPending = false;
        echoCancellationUsesCleanedMicrophone = false;
        echoCancellationProfileID.reset();
        echoCancellationStartupFailureDescription.reset();
        echoCancellationRuntimeFailureDescription.reset();
        maximumEchoCancellationBacklogFrameCount = 0;
    }

    void resetCaptureState() {
        if (systemAudioEventGeneration) {
            const UUID generation = *systemAudioEventGeneration;
            systemAudioEventGeneration.reset();
            deliver(handlers.systemAudioCaptureEventHandler,
                    SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::stopped, generation, std::nullopt});
        }
        if (sleepPreventer->isHoldingActivity()) {
            sleepPreventer->end();
            legacyLog().notice("Released idle system and display sleep prevention after recording stopped");
        }
        currentFiles.reset();
        microphoneCaptureExpected = false;
        systemAudioCaptureExpected = false;
        microphoneCaptureInterruption.reset();
        microphoneFileWriteFailureMessage.reset();
        microphoneFileWriteFailure.reset();
        microphoneRouteRecoveryRequest.reset();
        systemAudioInterruptionAccumulator = std::make_shared<RecordingCaptureInterruptionAccumulator>();
        recordingStartedHostTime.reset();
        captureGeneration.reset();
        microphoneLivenessTask.cancel();
        microphoneLivenessTask = {};
        resetEchoCancellationState();
    }

    // ------------------------------------------------------- recorders

    static QCoro::Task<RecorderWriteDiagnostics> stopMicrophone(std::shared_ptr<MicrophoneRecorder> recorder,
                                                                bool createEmptyFile) {
        auto work = [recorder, createEmptyFile] { return recorder->stop(createEmptyFile); };
        auto stopping = runBlocking<RecorderWriteDiagnostics>(work);
        co_return co_await stopping;
    }

    template <typename R>
    static QCoro::Task<R> runBlocking(std::function<R()> work) {
        // A thread of its own: the recorder's stop waits for its writer and
        // callbacks, and must not hold a pool thread another task needs.
        platform::async::Promise<R> promise;
        auto continuation = promise.continuation();
        std::thread([work, continuation]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    continuation.resume();
                } else {
                    continuation.resume(work());
                }
            } catch (...) {
                continuation.resumeThrowing(std::current_exception());
            }
        }).detach();
        if constexpr (std::is_void_v<R>) {
            co_await promise;
        } else {
            R result = co_await promise;
            co_return result;
        }
    }

    std::optional<RecordingCommittedAudioExtent> microphoneExtent() const {
        return microphoneRecorder->committedAudioExtent();
    }
    bool microphoneHasCommittedFrames() const {
        auto e = microphoneExtent();
        return e && e->frameCount > 0;
    }

    void noteMicrophoneReady(bool committed) {
        if (startupDiagnostics) startupDiagnostics->noteMicrophoneReady(committed);
    }
    void recordError(const std::exception_ptr& error) {
        if (startupDiagnostics) startupDiagnostics->recordError(error);
    }
    void setReason(RecordingStartupDiagnostics::Reason reason) {
        if (startupDiagnostics) startupDiagnostics->setReason(reason);
    }
    void enterStage(RecordingStartupDiagnostics::Stage stage) {
        if (startupDiagnostics) startupDiagnostics->enterStage(stage);
    }

    void logMicrophoneStartAttempt(int attempt, const std::string& label) {
        if (!microphoneDeviceID) {
            legacyLog().notice("Starting microphone {} attempt={} using default input device", pub(label), attempt);
            return;
        }
        std::string name = "Unknown Microphone";
        if (hardware) {
            try {
                name = readAudioObjectStringProperty(*hardware, *microphoneDeviceID,
                                                     {platform::audio::kAudioObjectPropertyName});
            } catch (const std::exception&) {
            }
        }
        legacyLog().notice("Starting microphone {} attempt={} deviceID={} name={}", pub(label), attempt,
                           *microphoneDeviceID, priv(name));
    }

    QCoro::Task<void> stopStartupMicrophone() {
        if (!automaticCaptureRecoveryDeadline) {
            auto stopping = stopMicrophone(microphoneRecorder, false);
            co_await stopping;
        } else {
            auto stopping = stopMicrophone(microphoneRecorder, true);
            co_await stopping;
        }
    }

    void discardStartupMicrophoneFile(const std::optional<std::string>& target) {
        if (automaticCaptureRecoveryDeadline || !target) return;
        std::error_code ec;
        std::filesystem::remove(*target, ec);
    }
};

// --------------------------------------------------- verified microphone

namespace {

using StatePtr = std::shared_ptr<AudioRecordingCoordinator::State>;

// True when the capture a start belongs to was stopped (or replaced) while
// the start was suspended.
bool fenceBroken(const StatePtr& s, const std::optional<UUID>& fence) { return fence && s->captureGeneration != *fence; }

QCoro::Task<std::optional<MicrophoneRecorder::StartupTimingDiagnostics>> startVerifiedMicrophone(
    StatePtr s, std::optional<std::string> target, std::string label, double timeout, std::optional<UUID> fence = {}) {
    using Stage = RecordingStartupDiagnostics::Stage;
    using Reason = RecordingStartupDiagnostics::Reason;
    const int allowed = s->automaticCaptureRecoveryDeadline ? 1 : AudioRecordingCoordinator::kMaximumMicrophoneStartupFrameAttempts;
    std::optional<std::string> lastError;
    for (int attempt = 1;; ++attempt) {
        if (fenceBroken(s, fence)) throw CancellationError();
        s->checkCaptureStartDeadline();
        s->enterStage(Stage::microphoneStart);
        s->logMicrophoneStartAttempt(attempt, label);
        std::exception_ptr startError;
        try {
            auto recorder = s->microphoneRecorder;
            std::function<void()> work = [recorder, target, attempt] {
                recorder->stop(true);
                try {
                    recorder->start(target, attempt);
                } catch (...) {
                    recorder->stop(false);
                    throw;
                }
            };
            auto starting = AudioRecordingCoordinator::State::runBlocking<void>(work);
            co_await starting;
        } catch (...) {
            startError = std::current_exception();
        }
        if (fenceBroken(s, fence)) {
            // Stopped while the recorder started: nobody tracks this capture,
            // so it ends here (unless a newer capture owns the recorder).
            if (!s->captureGeneration) {
                auto stopping = AudioRecordingCoordinator::State::stopMicrophone(s->microphoneRecorder, true);
                co_await stopping;
            }
            throw CancellationError();
        }
        std::chrono::nanoseconds retryPause = AudioRecordingCoordinator::kMicrophoneStartupFrameRetryDelay;
        if (startError) {
            s->noteMicrophoneReady(s->microphoneHasCommittedFrames());
            s->recordError(startError);
            auto stopping = s->stopStartupMicrophone();
            co_await stopping;
            s->discardStartupMicrophoneFile(target);
            if (attempt >= allowed) std::rethrow_exception(startError);
            legacyLog().error("Microphone {} start attempt={} failed with error={}; retrying before session start",
                              pub(label), attempt, pub(describe(startError)));
            lastError = describe(startError);
        } else {
            s->enterStage(Stage::microphoneReadiness);
            auto verifying = s->microphoneRecorder->verifyStartupFrames(timeout, target.has_value());
            const Verification verdict = co_await verifying;
            if (fenceBroken(s, fence)) {
                if (!s->captureGeneration) {
                    auto stopping = AudioRecordingCoordinator::State::stopMicrophone(s->microphoneRecorder, true);
                    co_await stopping;
                }
                throw CancellationError();
            }
            const bool committed = s->microphoneHasCommittedFrames();
            s->noteMicrophoneReady(committed);
            std::exception_ptr fatal;
            switch (verdict.kind) {
            case Verification::Kind::stable:
                if (attempt > 1)
                    legacyLog().notice("Microphone {} recovered after callback retry attempt={}", pub(label), attempt);
                if (verdict.timing)
                    legacyLog().notice("Microphone {} startup timing verified {}", pub(label), pub(verdict.timing->text()));
                co_return verdict.timing;
            case Verification::Kind::fileWriteFailed:
                s->setReason(Reason::fileWriteFailed);
                if (s->microphoneFileWriteFailure)
                    s->recordError(std::make_exception_ptr(RecordingCaptureFailureError(*s->microphoneFileWriteFailure)));
                legacyLog().error("Microphone {} failed to commit its recording file during startup error={}", pub(label),
                                  pub(verdict.message));
                if (s->automaticCaptureRecoveryDeadline && s->microphoneFileWriteFailure)
                    fatal = std::make_exception_ptr(RecordingCaptureFailureError(*s->microphoneFileWriteFailure));
                else
                    fatal = std::make_exception_ptr(
                        RecordingStartError(RecordingStartError::Kind::microphoneRecordingUnavailable));
                break;
            case Verification::Kind::noCommittedFileFrames:
                s->setReason(Reason::noCommittedFrames);
                legacyLog().error(
                    "Microphone {} received stable input callbacks but committed no recording file frames within {}s",
                    pub(label), pub(timeout));
                fatal = std::make_exception_ptr(RecordingStartError(RecordingStartError::Kind::microphoneRecordingUnavailable));
                break;
            case Verification::Kind::noFrames: {
                s->setReason(Reason::noInputFrames);
                legacyLog().error(
                    "Microphone {} start attempt={} delivered no audio callbacks within {}s; retrying before session start",
                    pub(label), attempt, pub(timeout));
                auto stopping = s->stopStartupMicrophone();
                co_await stopping;
                break;
            }
            case Verification::Kind::unstable: {
                s->setReason(Reason::unstableTimeline);
                lastError = "The selected microphone delivered audio frames on an unstable timing basis.";
                legacyLog().error(
                    "Microphone {} start attempt={} delivered unstable audio timing; retrying before session start {}",
                    pub(label), attempt, pub(verdict.timing ? verdict.timing->text() : std::string()));
                auto stopping = s->stopStartupMicrophone();
                co_await stopping;
                s->discardStartupMicrophoneFile(target);
                break;
            }
            case Verification::Kind::formatChanged: {
                s->setReason(Reason::inputFormatChanged);
                lastError = "The selected microphone changed audio format while starting.";
                legacyLog().error(
                    "Microphone {} start attempt={} changed input format during startup expectedTap={} actualInput={}; "
                    "retrying with refreshed input format",
                    pub(label), attempt, pub(verdict.expected ? verdict.expected->text() : std::string()),
                    pub(verdict.actual ? verdict.actual->text() : std::string()));
                auto stopping = s->stopStartupMicrophone();
                co_await stopping;
                s->discardStartupMicrophoneFile(target);
                retryPause = AudioRecordingCoordinator::kMicrophoneFormatChangedRetryDelay;
                break;
            }
            }
            if (fatal) {
                s->noteMicrophoneReady(s->microphoneHasCommittedFrames());
                s->recordError(fatal);
                auto stopping = s->stopStartupMicrophone();
                co_await stopping;
                s->discardStartupMicrophoneFile(target);
                std::rethrow_exception(fatal);
            }
        }
        if (attempt >= allowed) {
            legacyLog().error("Microphone {} failed to receive audio callbacks after {} startup attempts.{}", pub(label),
                              allowed, pub(lastError ? " Last error: " + *lastError : std::string()));
            throw recorderUnavailable(kMicrophoneNotReceived);
        }
        auto pausing = s->pause(retryPause);
        co_await pausing;
    }
}

// ------------------------------------------------------- echo cancellation

QCoro::Task<std::optional<Snapshot>> runEchoCancellationOperation(StatePtr s, std::chrono::nanoseconds timeout,
                                                                  std::function<Snapshot()> operation) {
    auto queue = s->echoCancellationQueue;
    auto clock = s->clock;
    auto running = runWithDeadline<Snapshot>(queue, clock, timeout, std::move(operation), s->echoCancellationCallsRunning);
    std::optional<Snapshot> result = co_await running;
    co_return result;
}

void recordEchoCancellationSnapshot(const StatePtr& s, const Snapshot& snapshot) {
    s->echoCancellationSnapshot = snapshot;
    auto extent = s->microphoneExtent();
    if (!extent) return;
    const int64_t raw = extent->sampleRate > 0 ? int64_t(std::floor(double(extent->frameCount) / extent->sampleRate * 16000)) : 0;
    s->maximumEchoCancellationBacklogFrameCount =
        std::max<int64_t>({s->maximumEchoCancellationBacklogFrameCount, raw - snapshot.outputFrameCount, 0});
}

void handleEchoCancellationRuntimeFailure(const StatePtr& s, const std::string& message,
                                          const std::optional<Snapshot>& snapshot, const UUID& generation) {
    if (s->captureGeneration != generation || s->echoCancellationRuntimeFailureDescription) return;
    if (snapshot) recordEchoCancellationSnapshot(s, *snapshot);
    s->echoCancellationRuntimeFailureDescription = message;
    if (s->echoCancellationMode == RecordingEchoCancellationMode::active && !s->echoCancellationFailoverPending &&
        s->currentFiles) {
        s->echoCancellationFailoverPending = true;
        s->echoCancellationProcessingToken.reset();
        const std::optional<Snapshot> used = snapshot ? snapshot : s->echoCancellationSnapshot;
        std::optional<std::string> reason = message;
        if (used && used->fatalErrorDescription) reason = used->fatalErrorDescription;
        auto diagnostics = diagnosticsFrom(used, s->requestedEchoCancellationMode,
                                           s->maximumEchoCancellationBacklogFrameCount, reason);
        legacyLog().error(
            "AEC3 failed during active capture; requesting raw fail-open handoff while physical recording continues "
            "error={}",
            pub(message));
        deliver(s->handlers.echoCancellationDidFailOpen,
                RecordingEchoCancellationFailover{message, generation, s->currentFiles->captureAttemptID,
                                                  s->currentFiles->rawTherapistTrackURL, diagnostics});
        return;
    }
    legacyLog().error("AEC3 shadow processing stopped; raw microphone capture remains authoritative error={}",
                      pub(message));
}

QCoro::Task<void> echoCancellationLoop(std::weak_ptr<AudioRecordingCoordinator::State> weak, UUID token,
                                       std::shared_ptr<RemoteEchoCancellationIncrementalProcessor> processor,
                                       UUID generation, CancellationToken cancel) {
    for (;;) {
        {
            auto s = weak.lock();
            if (cancel.isCancelled() || !s || s->echoCancellationProcessingToken != token) co_return;
        }
        std::optional<Snapshot> result;
        {
            auto s = weak.lock();
            if (!s) co_return;
            std::function<Snapshot()> op = [processor] { return processor->processAvailableAudio(false); };
            auto running = runEchoCancellationOperation(s, AudioRecordingCoordinator::kEchoCancellationOperationTimeout, op);
            s.reset();
            result = co_await running;
        }
        auto s = weak.lock();
        if (!s || s->captureGeneration != generation || s->echoCancellationProcessingToken != token ||
            cancel.isCancelled())
            co_return;
        if (!result) {
            handleEchoCancellationRuntimeFailure(s, "AEC3 did not return within the live processing deadline.",
                                                 std::nullopt, generation);
            co_return;
        }
        recordEchoCancellationSnapshot(s, *result);
        using St = Snapshot::State;
        const bool failedOpen = result->state == St::failedOpen;
        const bool failure = s->echoCancellationMode == RecordingEchoCancellationMode::active
                                 ? (result->fallbackTenMillisecondFrameCount > 0 || failedOpen ||
                                    result->firstEngineErrorDescription.has_value())
                                 : failedOpen;
        if (failure) {
            const std::string message = result->fatalErrorDescription.value_or(
                result->firstEngineErrorDescription.value_or("The echo-cancelled microphone stream stopped."));
            handleEchoCancellationRuntimeFailure(s, message, result, generation);
            co_return;
        }
        if (result->state == St::finished) co_return;
        auto clock = s->clock;
        s.reset();
        try {
            auto sleeping = platform::async::sleepFor(AudioRecordingCoordinator::kEchoCancellationProcessingInterval,
                                                      cancel, clock);
            co_await sleeping;
        } catch (...) {
            co_return;
        }
    }
}

void startEchoCancellationProcessing(const StatePtr& s,
                                     std::shared_ptr<RemoteEchoCancellationIncrementalProcessor> processor,
                                     const UUID& generation) {
    s->echoCancellationProcessingTask.cancel();
    const UUID token = UUID::random();
    s->echoCancellationProcessingToken = token;
    std::weak_ptr<AudioRecordingCoordinator::State> weak = s;
    s->echoCancellationProcessingTask = TaskHandle<void>::start([weak, token, processor, generation](CancellationToken c) {
        return echoCancellationLoop(weak, token, processor, generation, c);
    });
}

QCoro::Task<void> startEchoCancellation(StatePtr s, RecordingFileSet files, uint64_t microphoneOrigin,
                                        uint64_t systemOrigin) {
    std::optional<std::string> failure;
    std::shared_ptr<RemoteEchoCancellationIncrementalProcessor> processor;
    auto relay = std::make_shared<RemoteEchoCancellationCommittedExtentRelay>();
    auto queue = makeDetachedQueue("tarnwick.Velnor.echo-cancellation");
    std::optional<Snapshot> last;
    do {
        // The engine, under its own deadline, on a thread of its own.
        struct Created {
            std::shared_ptr<RemoteEchoCancellationTenMillisecondEngine> engine;
            std::optional<std::string> error;
        };
        auto factory = s->echoCancellationEngineFactory;
        auto factoryQueue = makeDetachedQueue("tarnwick.Velnor.echo-engine");
        std::function<Created()> create = [factory] {
            Created c;
            try {
                c.engine = factory();
                if (!c.engine) c.error = "no engine";
            } catch (const velnor::Error& e) {
                c.error = e.message();
            } catch (const std::exception& e) {
                c.error = e.what();
            }
            return c;
        };
        auto creating = runWithDeadline<Created>(factoryQueue, s->clock, AudioRecordingCoordinator::kEchoCancellationOperationTimeout,
                                                 create, s->echoCancellationCallsRunning);
        std::optional<Created> created = co_await creating;
        if (!created) {
            failure = "AEC3 did not create its processor within the startup deadline.";
            break;
        }
        if (created->error) {
            failure = "AEC3 could not create its processor: " + *created->error;
            break;
        }
        relay->updateCapture(s->microphoneRecorder->committedAudioExtent());
        relay->updateRender(s->systemRecorder->committedAudioExtent());
        RemoteEchoCancellationConfiguration configuration;
        configuration.renderURL = files.clientTrackURL;
        configuration.captureURL = files.rawTherapistTrackURL;
        configuration.cleanedCaptureURL = files.therapistTrackURL;
        configuration.renderTimelineOriginHostTime = systemOrigin;
        configuration.captureTimelineOriginHostTime = microphoneOrigin;
        auto microphone = s->microphoneRecorder;
        auto system = s->systemRecorder;
        CommittedExtentProvider render = [system, relay] {
            auto e = system->committedAudioExtent();
            if (!e) return relay->render();
            relay->updateRender(e);
            return e;
        };
        CommittedExtentProvider capture = [microphone, relay] {
            auto e = microphone->committedAudioExtent();
            if (!e) return relay->capture();
            relay->updateCapture(e);
            return e;
        };
        auto clock = s->clock;
        HostTimeProvider now = [clock] { return platform::audio::currentHostTime(clock.get()); };
        // The engine moves into the processor; the shared handle only carried it here.
        struct EngineHandle final : RemoteEchoCancellationTenMillisecondEngine {
            std::shared_ptr<RemoteEchoCancellationTenMillisecondEngine> inner;
            void resetAdaptiveState() override { inner->resetAdaptiveState(); }
            void processFrame(std::span<const float> r, std::span<const float> c, std::span<float> o) override {
                inner->processFrame(r, c, o);
            }
        };
        auto handle = std::make_unique<EngineHandle>();
        handle->inner = created->engine;
        processor = std::make_shared<RemoteEchoCancellationIncrementalProcessor>(configuration, std::move(handle), render,
                                                                                 capture, now);
        s->echoCancellationQueue = queue;
        std::function<Snapshot()> startOp = [processor] { return processor->start(); };
        auto starting = runEchoCancellationOperation(s, AudioRecordingCoordinator::kEchoCancellationOperationTimeout, startOp);
        std::optional<Snapshot> started = co_await starting;
        if (!started) {
            failure = "AEC3 did not prepare its output within the startup deadline.";
            break;
        }
        if (started->state == Snapshot::State::failedOpen) {
            failure = started->fatalErrorDescription.value_or("AEC3 could not prepare its cleaned output file.");
            break;
        }
        std::function<Snapshot()> initialOp = [processor] { return processor->processAvailableAudio(false); };
        auto initial = runEchoCancellationOperation(s, AudioRecordingCoordinator::kEchoCancellationOperationTimeout, initialOp);
        std::optional<Snapshot> first = co_await initial;
        if (!first) {
            failure = "AEC3 did not process its initial audio within the startup deadline.";
            break;
        }
        if (first->state == Snapshot::State::failedOpen) {
            failure = first->fatalErrorDescription.value_or("AEC3 could not process the initial microphone audio.");
            break;
        }
        if (s->echoCancellationMode == RecordingEchoCancellationMode::active &&
            (first->fallbackTenMillisecondFrameCount >= 1 || first->firstEngineErrorDescription)) {
            failure = first->firstEngineErrorDescription.value_or("AEC3 bypassed one or more initial audio frames.");
            break;
        }
        last = first;
    } while (false);
    if (failure) {
        s->echoCancellationStartupFailureDescription = failure;
        s->echoCancellationProcessor.reset();
        s->echoCancellationExtentRelay.reset();
        s->echoCancellationQueue.reset();
        s->echoCancellationUsesCleanedMicrophone = false;
        s->echoCancellationMode = RecordingEchoCancellationMode::disabled;
        legacyLog().error("AEC3 startup failed; preserving raw microphone audio error={}", pub(*failure));
        co_return;
    }
    s->echoCancellationProcessor = processor;
    s->echoCancellationExtentRelay = relay;
    recordEchoCancellationSnapshot(s, *last);
    s->echoCancellationUsesCleanedMicrophone = s->echoCancellationMode == RecordingEchoCancellationMode::active;
    legacyLog().notice("AEC3 file-tail processing started mode={} profile={}", pub(modeText(s->echoCancellationMode)),
                       pub(s->echoCancellationProfileID.value_or("unknown")));
}

// ------------------------------------------------------------ system audio

QCoro::Task<void> startSystemAudioCapture(StatePtr s, std::string url) {
    s->checkCaptureStartDeadline();
    legacyLog().notice("Starting ScreenCaptureKit system audio capture");
    const std::optional<UUID> generation = s->captureGeneration;
    if (generation) {
        s->systemAudioEventGeneration = generation;
        deliver(s->handlers.systemAudioCaptureEventHandler,
                SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::starting, *generation, std::nullopt});
    }
    auto reportFailed = [&](const std::exception_ptr& error) {
        if (!generation) return;
        RecordingCaptureInterruptionAccumulator fresh;
        auto interruption = fresh.record(errorObject(error));
        deliver(s->handlers.systemAudioCaptureEventHandler,
                SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::failed, *generation, interruption});
    };
    std::exception_ptr error;
    try {
        auto recorder = s->systemRecorder;
        auto starting = recorder->startRecording(url, s->startupDiagnostics);
        co_await starting;
        s->checkCaptureStartDeadline();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        reportFailed(error);
        std::rethrow_exception(error);
    }
    if (generation && !s->systemAudioInterruptionAccumulator->storedInterruption())
        deliver(s->handlers.systemAudioCaptureEventHandler,
                SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::started, *generation, std::nullopt});
}

QCoro::Task<void> waitForFirstSystemAudioFrames(StatePtr s) {
    if (s->systemRecorder->capturedFrameCount() > 0) co_return;
    for (int i = 0; i < 10; ++i) {
        auto pausing = s->pause(std::chrono::milliseconds(50));
        co_await pausing;
        if (s->systemRecorder->capturedFrameCount() > 0) co_return;
    }
    legacyLog().error(
        "System audio capture started without immediate frames; continuing because output may be silent until remote "
        "audio is present");
}

void logAudioRouteDiagnostics(const StatePtr& s) {
    std::string inputText = "input=unknown", outputText = "output=unknown";
    bool same = false;
    if (s->hardware) {
        std::optional<uint32_t> input = s->microphoneDeviceID;
        std::optional<uint32_t> output;
        try {
            if (!input) input = defaultInputDeviceID(*s->hardware);
        } catch (const std::exception&) {
        }
        try {
            output = defaultOutputDeviceID(*s->hardware);
        } catch (const std::exception&) {
        }
        if (input) inputText = legacyInputDeviceDescription(*s->hardware, *input);
        if (output) outputText = legacyOutputDeviceDescription(*s->hardware, *output);
        if (input && output) {
            try {
                auto a = readAudioObjectStringProperty(*s->hardware, *input, {platform::audio::kAudioDevicePropertyDeviceUID});
                auto b = readAudioObjectStringProperty(*s->hardware, *output, {platform::audio::kAudioDevicePropertyDeviceUID});
                same = physicalDeviceKey(a) == physicalDeviceKey(b);
            } catch (const std::exception&) {
            }
        }
    }
    legacyLog().notice("Audio route diagnostics {} {} samePhysicalDevice={}", pub(inputText), pub(outputText), same);
}

QCoro::Task<void> livenessWatchdog(std::weak_ptr<AudioRecordingCoordinator::State> weak, CancellationToken cancel) {
    for (;;) {
        if (cancel.isCancelled()) co_return;
        std::shared_ptr<platform::foundation::Clock> clock;
        {
            auto s = weak.lock();
            if (!s) co_return;
            clock = s->clock;
        }
        try {
            auto sleeping = platform::async::sleepFor(AudioRecordingCoordinator::kMicrophoneLivenessCheckInterval, cancel, clock);
            co_await sleeping;
        } catch (...) {
            co_return;
        }
        auto s = weak.lock();
        if (!s || cancel.isCancelled()) co_return;
        if (!s->isRecording || !s->microphoneCaptureExpected || s->microphoneCaptureInterruption) co_return;
        auto latest = s->microphoneRecorder->latestHostTime();
        const uint64_t now = s->hostNow();
        if (!latest || now < *latest) continue;
        const double age = platform::audio::hostTicksToSeconds(now - *latest);
        if (age < AudioRecordingCoordinator::kMicrophoneLivenessStallSeconds) continue;
        latest = s->microphoneRecorder->latestHostTime();
        if (!latest) continue;
        MicrophoneCaptureInterruption interruption;
        if (s->recordingStartedHostTime && *s->recordingStartedHostTime <= *latest)
            interruption.lastAudioOffsetSeconds = platform::audio::hostTicksToSeconds(*latest - *s->recordingStartedHostTime);
        interruption.callbackAgeSeconds = age;
        interruption.stallThresholdSeconds = AudioRecordingCoordinator::kMicrophoneLivenessStallSeconds;
        interruption.detectedAt = s->clock ? s->clock->now() : platform::foundation::SystemClock::shared()->now();
        interruption.captureGeneration = s->captureGeneration;
        s->microphoneCaptureInterruption = interruption;
        legacyLog().error("Microphone liveness watchdog detected active recording interruption callbackAge={}s", pub(age));
        deliver(s->handlers.microphoneCaptureDidStall, interruption);
        co_return;
    }
}

void startMicrophoneLivenessWatchdog(const StatePtr& s) {
    s->microphoneLivenessTask.cancel();
    s->microphoneLivenessTask = {};
    if (!s->microphoneCaptureExpected) return;
    std::weak_ptr<AudioRecordingCoordinator::State> weak = s;
    s->microphoneLivenessTask =
        TaskHandle<void>::start([weak](CancellationToken c) { return livenessWatchdog(weak, c); });
}

// ------------------------------------------------------------- roll-back

QCoro::Task<void> rollBack(StatePtr s) {
    const std::optional<UUID> generation = s->captureGeneration;
    auto system = s->systemRecorder;
    auto stoppingSystem = system->stopRecording();
    co_await stoppingSystem;
    auto stoppingMicrophone = AudioRecordingCoordinator::State::stopMicrophone(s->microphoneRecorder, true);
    co_await stoppingMicrophone;
    // A stop that came in meanwhile has reset already; never reset a newer capture.
    if (s->captureGeneration == generation) s->resetCaptureState();
}

std::exception_ptr systemPhaseError(const StatePtr& s, const std::exception_ptr& error) {
    if (!s->automaticCaptureRecoveryDeadline) return std::make_exception_ptr(startErrorForSystemAudio(error));
    if (isCancellation(error)) return error;
    try {
        std::rethrow_exception(error);
    } catch (const RecordingCaptureFailureError&) {
        return error;
    } catch (...) {
    }
    return std::make_exception_ptr(RecordingCaptureFailureError(RecordingCaptureFailure::rootCaptureError(
        RecordingCaptureTrack::systemAudio, RecordingCaptureFailure::Origin::stream, errorObject(error))));
}

std::exception_ptr interruptionError(const StatePtr& s, const RecordingCaptureInterruption& interruption) {
    if (!s->automaticCaptureRecoveryDeadline)
        return std::make_exception_ptr(systemAudioInterruptionStartError(interruption.errorDomain, interruption.errorCode));
    return std::make_exception_ptr(RecordingCaptureFailureError(
        RecordingCaptureFailure{RecordingCaptureTrack::systemAudio, RecordingCaptureFailure::Origin::stream,
                                interruption.errorDomain, interruption.errorCode, "System audio startup was interrupted."}));
}

std::exception_ptr microphoneFileError(const StatePtr& s, const std::optional<RecordingCaptureFailure>& stored) {
    if (s->automaticCaptureRecoveryDeadline && stored)
        return std::make_exception_ptr(RecordingCaptureFailureError(*stored));
    return std::make_exception_ptr(RecordingStartError(RecordingStartError::Kind::microphoneRecordingUnavailable));
}

// One check phase of the start; the error to end it with, or none.
struct CheckOutcome {
    std::exception_ptr error;
};

QCoro::Task<CheckOutcome> checkPhase(StatePtr s, bool second) {
    using Reason = RecordingStartupDiagnostics::Reason;
    if (s->microphoneFileWriteFailureMessage) {
        const std::string message = *s->microphoneFileWriteFailureMessage;
        const auto stored = s->microphoneFileWriteFailure;
        if (!second) {
            s->setReason(Reason::fileWriteFailed);
            if (stored) s->recordError(std::make_exception_ptr(RecordingCaptureFailureError(*stored)));
        }
        auto rolling = rollBack(s);
        co_await rolling;
        if (second)
            legacyLog().error("Microphone recording file failed during AEC startup error={}", pub(message));
        else
            legacyLog().error("Microphone recording file failed before startup completed error={}", pub(message));
        co_return CheckOutcome{microphoneFileError(s, stored)};
    }
    if (s->microphoneRouteRecoveryRequest) {
        if (!second) s->setReason(Reason::inputFormatChanged);
        auto rolling = rollBack(s);
        co_await rolling;
        if (second)
            legacyLog().error("Microphone input format changed during AEC startup");
        else
            legacyLog().error("Microphone input format changed before recording startup completed");
        co_return CheckOutcome{std::make_exception_ptr(recorderUnavailable(kMicrophoneChangedWhileStarting))};
    }
    if (auto interruption = s->systemAudioInterruptionAccumulator->storedInterruption()) {
        if (s->captureGeneration)
            deliver(s->handlers.systemAudioCaptureEventHandler,
                    SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::failed, *s->captureGeneration, interruption});
        auto rolling = rollBack(s);
        co_await rolling;
        co_return CheckOutcome{interruptionError(s, *interruption)};
    }
    co_return CheckOutcome{};
}

// ------------------------------------------------------------------ start

// A start whose capture was stopped while it was suspended: the stop has
// already reset the capture state; what the start began since then ends
// here, unless a newer capture owns the recorders by now.
QCoro::Task<void> abandonStart(StatePtr s) {
    if (s->captureGeneration) co_return;
    auto system = s->systemRecorder;
    auto stoppingSystem = system->stopRecording();
    co_await stoppingSystem;
    auto stoppingMicrophone = AudioRecordingCoordinator::State::stopMicrophone(s->microphoneRecorder, true);
    co_await stoppingMicrophone;
    legacyLog().notice("Capture start abandoned because the capture was stopped while it started");
}

QCoro::Task<RecordingCaptureMetadata> startCapture(StatePtr s, RecordingFileSet files, bool captureMicrophone,
                                                   bool captureSystemAudio, RecordingEchoCancellationMode requested,
                                                   OutputRouteProbe probe, double readinessTimeout) {
    using Stage = RecordingStartupDiagnostics::Stage;
    using Mode = RecordingEchoCancellationMode;
    if (s->isRecording) throw recorderUnavailable(kRecordingAlreadyInProgress);
    // A start over a running microphone (a probe, a start being abandoned)
    // would leave a capture nobody tracks.
    if (s->captureGeneration) throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kCaptureAttemptStillActive);
    const Mode effective = (requested != Mode::disabled && captureMicrophone && captureSystemAudio) ? requested : Mode::disabled;
    const std::string microphoneTarget = effective != Mode::disabled ? files.rawTherapistTrackURL : files.therapistTrackURL;

    s->currentFiles = files;
    s->microphoneCaptureExpected = captureMicrophone;
    s->systemAudioCaptureExpected = captureSystemAudio;
    s->microphoneCaptureInterruption.reset();
    s->microphoneFileWriteFailureMessage.reset();
    s->microphoneFileWriteFailure.reset();
    s->microphoneRouteRecoveryRequest.reset();
    s->systemAudioInterruptionAccumulator = std::make_shared<RecordingCaptureInterruptionAccumulator>();
    s->recordingStartedHostTime.reset();
    s->resetEchoCancellationState();
    s->requestedEchoCancellationMode = effective;
    s->echoCancellationMode = effective;
    s->echoCancellationRawSidecarInUse = effective != Mode::disabled;
    if (effective != Mode::disabled) s->echoCancellationProfileID = WebRTCAEC3TenMillisecondEngine::profileIdentifier();
    const UUID generation = UUID::random();
    s->captureGeneration = generation;
    s->installHandlers(generation);

    std::exception_ptr failure;
    // Microphone.
    if (captureMicrophone) {
        s->enterStage(Stage::microphoneStart);
        s->microphoneRecorder->setDeviceID(s->microphoneDeviceID);
        try {
            auto verified = startVerifiedMicrophone(s, microphoneTarget, "recording", readinessTimeout, generation);
            co_await verified;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            s->noteMicrophoneReady(s->microphoneHasCommittedFrames());
            s->recordError(failure);
            // After a stop during the start, the state is the stop's (or a newer capture's).
            if (!fenceBroken(s, generation)) s->resetCaptureState();
            std::rethrow_exception(failure);
        }
        s->noteMicrophoneReady(true);
    } else {
        legacyLog().notice("Skipping microphone recording because system-audio-only capture is enabled");
    }
    // System audio.
    if (captureSystemAudio) {
        const int64_t baseline = captureMicrophone ? s->microphoneRecorder->writtenFrameCount() : 0;
        logAudioRouteDiagnostics(s);
        try {
            auto starting = startSystemAudioCapture(s, files.clientTrackURL);
            co_await starting;
        } catch (...) {
            failure = std::current_exception();
        }
        if (fenceBroken(s, generation)) {
            auto abandoning = abandonStart(s);
            co_await abandoning;
            throw CancellationError();
        }
        if (failure) {
            s->recordError(failure);
            auto rolling = rollBack(s);
            co_await rolling;
            std::rethrow_exception(systemPhaseError(s, failure));
        }
        auto waiting = waitForFirstSystemAudioFrames(s);
        co_await waiting;
        if (fenceBroken(s, generation)) {
            auto abandoning = abandonStart(s);
            co_await abandoning;
            throw CancellationError();
        }
        if (captureMicrophone) {
            s->enterStage(Stage::postSystemMicrophoneReadiness);
            const double ratio = readinessTimeout / 0.05;
            int64_t attempts = std::isfinite(ratio) && ratio < 1e12 ? int64_t(std::ceil(ratio - 1e-9)) : 1;
            if (attempts < 2) attempts = 1;
            bool passed = false;
            for (int64_t count = 0;;) {
                if (s->microphoneRecorder->writtenFrameCount() > baseline) {
                    passed = true;
                    break;
                }
                auto pausing = s->pause(std::chrono::milliseconds(50));
                co_await pausing;
                if (fenceBroken(s, generation)) break;
                if (++count >= attempts) {
                    passed = s->microphoneRecorder->writtenFrameCount() > baseline;
                    break;
                }
            }
            if (fenceBroken(s, generation)) {
                auto abandoning = abandonStart(s);
                co_await abandoning;
                throw CancellationError();
            }
            if (!passed) {
                s->setReason(RecordingStartupDiagnostics::Reason::noInputFrames);
                auto error = std::make_exception_ptr(recorderUnavailable(kMicrophoneStoppedAfterSystem));
                s->recordError(error);
                legacyLog().error(
                    "Microphone recording stopped delivering audio callbacks after system audio capture started; "
                    "aborting startup to avoid a partial microphone track");
                auto rolling = rollBack(s);
                co_await rolling;
                std::rethrow_exception(systemPhaseError(s, error));
            }
        }
    } else {
        legacyLog().notice("Skipping ScreenCaptureKit system audio for microphone-only session");
        logAudioRouteDiagnostics(s);
    }
    // Check phase 1.
    {
        auto checking = checkPhase(s, false);
        const CheckOutcome outcome = co_await checking;
        if (outcome.error) std::rethrow_exception(outcome.error);
    }
    // Timelines.
    const int micRate = captureMicrophone ? s->microphoneRecorder->sampleRate() : 0;
    const int sysRate = captureSystemAudio ? s->systemRecorder->sampleRate() : 0;
    const int micChannels = captureMicrophone ? s->microphoneRecorder->channelCount() : 0;
    const int sysChannels = captureSystemAudio ? s->systemRecorder->channelCount() : 0;
    const std::optional<uint64_t> micOrigin = captureMicrophone ? s->microphoneRecorder->firstHostTime() : std::nullopt;
    const std::optional<uint64_t> sysOrigin = captureSystemAudio ? s->systemRecorder->timelineOriginHostTime() : std::nullopt;
    std::optional<uint64_t> started = micOrigin;
    if (sysOrigin && (!started || *sysOrigin < *started)) started = sysOrigin;
    s->recordingStartedHostTime = started;
    // Output-route validation.
    std::optional<AudioOutputRouteObservation> observation;
    if (s->echoCancellationMode == Mode::active && probe) {
        auto observing = probe();
        observation = co_await observing;
        if (fenceBroken(s, generation)) {
            auto abandoning = abandonStart(s);
            co_await abandoning;
            throw CancellationError();
        }
        const bool stands = s->echoCancellationMode == Mode::shadow ||
                            (s->echoCancellationMode == Mode::active &&
                             observation->headphoneStatus == HeadphoneStatusKind::notConnected &&
                             observation->route == AudioOutputTelemetryRoute::builtInSpeakers);
        if (!stands) {
            legacyLog().notice("AEC3 provisional speaker-route activation was rejected by the final output-route observation");
            s->echoCancellationMode = Mode::disabled;
            s->requestedEchoCancellationMode = Mode::disabled;
            s->echoCancellationProfileID.reset();
        }
    }
    // Echo-cancellation start-up.
    if (s->echoCancellationMode != Mode::disabled) {
        if (micOrigin && sysOrigin) {
            auto starting = startEchoCancellation(s, files, *micOrigin, *sysOrigin);
            co_await starting;
            if (fenceBroken(s, generation)) {
                auto abandoning = abandonStart(s);
                co_await abandoning;
                throw CancellationError();
            }
        } else {
            s->echoCancellationStartupFailureDescription = kTimelineOriginsUnavailable;
            legacyLog().error(
                "AEC3 startup failed because a capture timeline origin was unavailable; preserving raw microphone audio");
            s->echoCancellationMode = Mode::disabled;
        }
    }
    // Check phase 2.
    {
        auto checking = checkPhase(s, true);
        const CheckOutcome outcome = co_await checking;
        if (outcome.error) std::rethrow_exception(outcome.error);
    }
    // Commit.
    s->isRecording = true;
    if (s->echoCancellationProcessor) startEchoCancellationProcessing(s, s->echoCancellationProcessor, generation);
    if (!s->sleepPreventer->isHoldingActivity()) {
        s->sleepPreventer->begin();
        legacyLog().notice("Preventing idle system and display sleep while recording is active");
    }
    startMicrophoneLivenessWatchdog(s);

    RecordingCaptureMetadata m;
    m.capturePipeline = RecordingCapturePipeline::legacy;
    m.therapistTrackURL = s->echoCancellationUsesCleanedMicrophone ? files.therapistTrackURL : microphoneTarget;
    if (s->echoCancellationRawSidecarInUse) m.rawTherapistTrackURL = files.rawTherapistTrackURL;
    if (s->echoCancellationProcessor) m.enhancedTherapistTrackURL = files.therapistTrackURL;
    m.clientTrackURL = files.clientTrackURL;
    m.captureSampleRate = std::max(micRate, sysRate);
    m.captureChannelCount = std::max(micChannels, sysChannels);
    m.startedAtHostTime = started;
    m.microphoneTimelineOriginHostTime = micOrigin;
    m.systemAudioTimelineOriginHostTime = sysOrigin;
    m.echoCancellationMode = s->echoCancellationMode;
    if (s->requestedEchoCancellationMode == Mode::disabled)
        m.echoCancellationOutcome = RecordingEchoCancellationOutcome::inactive;
    else
        m.echoCancellationOutcome = s->echoCancellationProcessor ? RecordingEchoCancellationOutcome::processing
                                                                 : RecordingEchoCancellationOutcome::failed;
    m.echoCancellationProfileID = s->echoCancellationProfileID;
    if (s->echoCancellationStartupFailureDescription)
        m.echoCancellationDiagnostics = diagnosticsFrom(std::nullopt, s->requestedEchoCancellationMode, 0,
                                                        s->echoCancellationStartupFailureDescription);
    m.echoCancellationActivationOutputObservation = observation;
    co_return m;
}

// ------------------------------------------------------------------- stop

QCoro::Task<RecordingStopMetadata> stopCapture(StatePtr s, bool afterCaptureFailure) {
    using Mode = RecordingEchoCancellationMode;
    using Outcome = RecordingEchoCancellationOutcome;
    auto accumulator = s->systemAudioInterruptionAccumulator;
    if (!afterCaptureFailure) accumulator->setPhase(RecordingCaptureInterruptionPhase::deliberateShutdown);
    s->microphoneLivenessTask.cancel();
    s->microphoneLivenessTask = {};
    auto loop = std::move(s->echoCancellationProcessingTask);
    s->echoCancellationProcessingTask = {};
    s->echoCancellationProcessingToken.reset();
    if (loop.isValid()) {
        loop.cancel();
        try {
            auto ending = loop.result();
            co_await ending;
        } catch (...) {
        }
    }
    const auto files = s->currentFiles;
    const bool micExpected = s->microphoneCaptureExpected;
    const bool sysExpected = s->systemAudioCaptureExpected;
    const auto stall = s->microphoneCaptureInterruption;
    const auto processor = s->echoCancellationProcessor;
    const auto relay = s->echoCancellationExtentRelay;
    const Mode mode = s->echoCancellationMode;
    const Mode requested = s->requestedEchoCancellationMode;
    const bool rawSidecar = s->echoCancellationRawSidecarInUse;
    const auto profile = s->echoCancellationProfileID;
    const auto startupFailure = s->echoCancellationStartupFailureDescription;
    const auto runtimeFailure = s->echoCancellationRuntimeFailureDescription;
    const bool usesCleaned = s->echoCancellationUsesCleanedMicrophone;
    const int64_t backlogMax = s->maximumEchoCancellationBacklogFrameCount;
    const uint64_t captureEnd = s->hostNow();
    const auto micOrigin = micExpected ? s->microphoneRecorder->firstHostTime() : std::nullopt;
    const auto sysOrigin = sysExpected ? s->systemRecorder->timelineOriginHostTime() : std::nullopt;
    if (relay) {
        relay->updateCapture(s->microphoneRecorder->committedAudioExtent());
        relay->updateRender(s->systemRecorder->committedAudioExtent());
    }
    legacyLog().notice("Stopping audio recording coordinator");

    legacyLog().notice("Stopping microphone recording");
    auto stoppingMicrophone = AudioRecordingCoordinator::State::stopMicrophone(s->microphoneRecorder, true);
    const RecorderWriteDiagnostics micDiagnostics = co_await stoppingMicrophone;
    legacyLog().notice("Microphone recording stopped");
    legacyLog().notice("Stopping system audio recording coordinator");
    auto system = s->systemRecorder;
    auto stoppingSystem = system->stopRecording();
    const RecorderWriteDiagnostics sysDiagnostics = co_await stoppingSystem;
    legacyLog().notice("System audio recording coordinator stopped");
    const uint64_t ended = s->hostNow();
    std::optional<RecordingTrackFileMetadata> raw, sysMeta;
    if (micExpected && files) raw = RecordingTrackFileMetadata::read(rawSidecar ? files->rawTherapistTrackURL : files->therapistTrackURL);
    if (sysExpected && files) sysMeta = RecordingTrackFileMetadata::read(files->clientTrackURL);
    if (relay) {
        relay->updateCapture(raw ? std::optional<RecordingCommittedAudioExtent>({raw->frameCount, raw->sampleRate}) : std::nullopt);
        relay->updateRender(sysMeta ? std::optional<RecordingCommittedAudioExtent>({sysMeta->frameCount, sysMeta->sampleRate})
                                    : std::nullopt);
    }
    // Final processing.
    std::optional<Snapshot> finalSnapshot = s->echoCancellationSnapshot;
    std::optional<std::string> deadlineMessage;
    bool finalFault = false;
    if (processor && !runtimeFailure && s->echoCancellationQueue) {
        std::function<Snapshot()> op = [processor] { return processor->processAvailableAudio(true); };
        auto finishing = runEchoCancellationOperation(s, AudioRecordingCoordinator::kEchoCancellationFinalizationTimeout, op);
        std::optional<Snapshot> result = co_await finishing;
        if (result) {
            recordEchoCancellationSnapshot(s, *result);
            finalSnapshot = result;
            if (requested != Mode::disabled) {
                if (result->state != Snapshot::State::finished || result->fatalErrorDescription) finalFault = true;
                else if (requested == Mode::active &&
                         (result->fallbackTenMillisecondFrameCount > 0 || result->firstEngineErrorDescription))
                    finalFault = true;
            }
        } else {
            finalSnapshot = s->echoCancellationSnapshot;
            deadlineMessage = kFinalizationDeadline;
            finalFault = true;
        }
    }
    // The record.
    std::optional<RecordingTrackFileMetadata> cleaned;
    if (processor && files) cleaned = RecordingTrackFileMetadata::read(files->therapistTrackURL);
    Outcome outcome = Outcome::inactive;
    if (requested != Mode::disabled) {
        const auto& f = finalSnapshot;
        if (deadlineMessage || runtimeFailure || startupFailure || !f || f->state != Snapshot::State::finished ||
            f->fatalErrorDescription ||
            (requested == Mode::active && (f->fallbackTenMillisecondFrameCount > 0 || f->firstEngineErrorDescription)))
            outcome = Outcome::failed;
        else if (f->processedTenMillisecondFrameCount >= 1 &&
                 (f->processedTenMillisecondFrameCount == f->fallbackTenMillisecondFrameCount ||
                  f->processedTenMillisecondFrameCount == f->zeroReferenceTenMillisecondFrameCount))
            outcome = Outcome::bypassed;
        else
            outcome = Outcome::processed;
    }
    std::optional<std::string> validation;
    if (outcome == Outcome::processed || outcome == Outcome::bypassed) {
        if (!raw || !raw->isUsable()) validation = "raw_microphone_output_missing_or_unreadable";
        else if (!cleaned || !cleaned->isUsable()) validation = "cleaned_microphone_output_missing_or_unreadable";
        else if (std::fabs(raw->durationSeconds - cleaned->durationSeconds) > 0.02)
            validation = "cleaned_microphone_duration_mismatch";
    }
    std::optional<RecordingTrackFileMetadata> candidate;
    if ((outcome == Outcome::processed || outcome == Outcome::bypassed) && !validation && cleaned) candidate = cleaned;
    const Outcome finalOutcome =
        (processor && (outcome == Outcome::processed || outcome == Outcome::bypassed) && !candidate) ? Outcome::failed
                                                                                                    : outcome;
    RecordingStopMetadata r;
    r.capturePipeline = RecordingCapturePipeline::legacy;
    r.endedAtHostTime = ended;
    r.microphoneWriteDiagnostics = micDiagnostics;
    r.systemAudioWriteDiagnostics = sysDiagnostics;
    r.microphoneCaptureExpected = micExpected;
    r.systemAudioCaptureExpected = sysExpected;
    r.microphoneFileMetadata =
        (mode != Mode::disabled && usesCleaned && finalOutcome != Outcome::failed) ? candidate : raw;
    if (rawSidecar) r.rawMicrophoneFileMetadata = raw;
    r.systemAudioFileMetadata = sysMeta;
    r.microphoneCaptureInterruption = stall;
    r.systemAudioCaptureInterruption = accumulator->storedInterruption();
    r.captureEndedAtHostTime = captureEnd;
    r.microphoneTimelineOriginHostTime = micOrigin;
    r.systemAudioTimelineOriginHostTime = sysOrigin;
    r.echoCancellationMode = finalOutcome == Outcome::failed ? Mode::disabled : mode;
    r.echoCancellationOutcome = finalOutcome;
    if (finalFault || validation) r.echoCancellationFailurePhase = RecordingEchoCancellationFailurePhase::finalOutputValidation;
    else if (runtimeFailure) r.echoCancellationFailurePhase = RecordingEchoCancellationFailurePhase::runtimeProcessing;
    else if (startupFailure) r.echoCancellationFailurePhase = RecordingEchoCancellationFailurePhase::activation;
    r.echoCancellationProfileID = profile;
    if (requested != Mode::disabled) {
        std::optional<std::string> reason = validation;
        if (!reason && finalSnapshot && finalSnapshot->fatalErrorDescription) reason = finalSnapshot->fatalErrorDescription;
        if (!reason) reason = deadlineMessage ? deadlineMessage : runtimeFailure;
        if (!reason) reason = startupFailure;
        if (!reason && finalSnapshot) reason = finalSnapshot->firstEngineErrorDescription;
        int64_t backlog = backlogMax;
        if (raw && finalSnapshot)
            backlog = std::max<int64_t>({backlogMax, int64_t(std::floor(raw->durationSeconds * 16000)) - finalSnapshot->outputFrameCount, 0});
        r.echoCancellationDiagnostics = diagnosticsFrom(finalSnapshot, requested, backlog, reason);
    }
    s->resetCaptureState();
    s->isRecording = false;
    co_return r;
}

}  // namespace

// ----------------------------------------------------------------- public

AudioRecordingCoordinator::AudioRecordingCoordinator(std::shared_ptr<RecordingLiveAudioMeters> meters,
                                                     EchoCancellationEngineFactory factory,
                                                     LegacyCaptureEnvironment environment)
    : s_(std::make_shared<State>()) {
    s_->liveAudioMeters = std::move(meters);
    s_->echoCancellationEngineFactory = std::move(factory);
    s_->clock = environment.clock;
    s_->hardware = environment.hardware ? environment.hardware : platform::audio::pulseAudioHardware();
    s_->microphoneRecorder = environment.microphone ? environment.microphone : std::make_shared<MicrophoneRecorder>();
    s_->systemRecorder = environment.systemAudio
                             ? environment.systemAudio
                             : std::make_shared<ScreenCaptureKitSystemAudioRecorder>(
                                   true, ScreenCaptureKitSystemAudioRecorder::Configuration{16000, 1, 2, true});
    if (environment.beginSleepPrevention || environment.endSleepPrevention) {
        auto begin = environment.beginSleepPrevention;
        auto end = environment.endSleepPrevention;
        s_->sleepPreventer = std::make_unique<platform::system::SessionSleepPreventer>(
            platform::system::SessionSleepPreventer::kRecordingActivityReason,
            [begin](uint64_t, const std::string&) {
                if (begin) begin();
                struct Held final : platform::system::ActivityToken {
                    bool holdsLock() const override { return true; }
                };
                return std::shared_ptr<platform::system::ActivityToken>(std::make_shared<Held>());
            },
            [end](const platform::system::SessionSleepPreventer::Token&) {
                if (end) end();
            });
    } else {
        s_->sleepPreventer = std::make_unique<platform::system::SessionSleepPreventer>(
            platform::system::SessionSleepPreventer::kRecordingActivityReason);
    }
    s_->microphoneRecorder->setLiveLevelProbe(s_->liveAudioMeters ? s_->liveAudioMeters->microphone : nullptr);
    s_->systemRecorder->setLiveLevelProbe(s_->liveAudioMeters ? s_->liveAudioMeters->system : nullptr);
}

AudioRecordingCoordinator::~AudioRecordingCoordinator() {
    s_->microphoneLivenessTask.cancel();
    s_->echoCancellationProcessingTask.cancel();
}

RecordingCapturePipeline AudioRecordingCoordinator::capturePipeline() const { return RecordingCapturePipeline::legacy; }
bool AudioRecordingCoordinator::usesSystemManagedCapture() const { return false; }
std::shared_ptr<RecordingStartupDiagnostics> AudioRecordingCoordinator::startupDiagnostics() const {
    return s_->startupDiagnostics;
}
void AudioRecordingCoordinator::setStartupDiagnostics(std::shared_ptr<RecordingStartupDiagnostics> diagnostics) {
    s_->startupDiagnostics = std::move(diagnostics);
}
std::shared_ptr<CaptureHealthTelemetry> AudioRecordingCoordinator::activeCaptureHealth() const { return nullptr; }
void AudioRecordingCoordinator::setAutomaticCaptureRecoveryDeadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    s_->automaticCaptureRecoveryDeadline = deadline;
}
RecordingDriverHandlers& AudioRecordingCoordinator::handlers() { return s_->handlers; }
std::optional<uint32_t> AudioRecordingCoordinator::microphoneDeviceID() const { return s_->microphoneDeviceID; }
void AudioRecordingCoordinator::setMicrophoneDeviceID(std::optional<uint32_t> deviceID) {
    s_->microphoneDeviceID = deviceID;
    s_->microphoneRecorder->setDeviceID(deviceID);
}
bool AudioRecordingCoordinator::isRecording() const { return s_->isRecording; }
std::optional<UUID> AudioRecordingCoordinator::captureGeneration() const { return s_->captureGeneration; }
RecordingEchoCancellationMode AudioRecordingCoordinator::echoCancellationMode() const { return s_->echoCancellationMode; }
bool AudioRecordingCoordinator::activeCaptureIncludesMicrophone() const { return s_->microphoneCaptureExpected; }
bool AudioRecordingCoordinator::activeCaptureIncludesSystemAudio() const { return s_->systemAudioCaptureExpected; }

QCoro::Task<void> AudioRecordingCoordinator::prewarmMicrophoneRoute(double timeoutSeconds) {
    auto s = s_;
    if (s->isRecording) throw recorderUnavailable(kRecordingAlreadyInProgress);
    // A probe while a start is under way would take its microphone away.
    if (s->captureGeneration) throw recorderUnavailable(kCaptureAttemptStillActive);
    s->microphoneRecorder->setDeviceID(s->microphoneDeviceID);
    legacyLog().notice("Preparing microphone route with verified AVAudioEngine dry run");
    std::optional<MicrophoneRecorder::StartupTimingDiagnostics> timing;
    std::exception_ptr error;
    try {
        auto verifying = startVerifiedMicrophone(s, std::nullopt, "route-probe", timeoutSeconds);
        timing = co_await verifying;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        auto stopping = s->stopStartupMicrophone();
        co_await stopping;
        std::rethrow_exception(error);
    }
    const int rate = s->microphoneRecorder->sampleRate();
    const int channels = s->microphoneRecorder->channelCount();
    auto stopping = s->stopStartupMicrophone();
    co_await stopping;
    if (timing)
        legacyLog().notice("Microphone route probe completed sampleRate={} channels={} {}", rate, channels,
                           pub(timing->text()));
    else
        legacyLog().notice("Microphone route probe completed sampleRate={} channels={}", rate, channels);
}

QCoro::Task<void> AudioRecordingCoordinator::prepareCapture(bool systemManaged, double timeoutSeconds) {
    if (systemManaged) co_return;
    auto probing = prewarmMicrophoneRoute(timeoutSeconds);
    co_await probing;
}

QCoro::Task<RecordingCaptureMetadata> AudioRecordingCoordinator::startRecording(
    const RecordingFileSet& files, bool recordMicrophone, bool recordSystemAudio,
    RecordingEchoCancellationMode requestedMode, OutputRouteProbe outputRouteProbe, double readinessTimeoutSeconds) {
    auto starting = startCapture(s_, files, recordMicrophone, recordSystemAudio, requestedMode,
                                 std::move(outputRouteProbe), readinessTimeoutSeconds);
    RecordingCaptureMetadata metadata = co_await starting;
    co_return metadata;
}

QCoro::Task<RecordingStopMetadata> AudioRecordingCoordinator::stopRecording(bool afterCaptureFailure) {
    auto stopping = stopCapture(s_, afterCaptureFailure);
    RecordingStopMetadata stop = co_await stopping;
    co_return stop;
}

std::optional<RecordingCommittedAudioExtent> AudioRecordingCoordinator::committedAudioExtent(
    RecordingCaptureTrack track) const {
    if (track == RecordingCaptureTrack::systemAudio) return s_->systemRecorder->committedAudioExtent();
    if (s_->echoCancellationUsesCleanedMicrophone)
        return s_->echoCancellationSnapshot ? s_->echoCancellationSnapshot->committedExtent : std::nullopt;
    return s_->microphoneRecorder->committedAudioExtent();
}

QCoro::Task<bool> AudioRecordingCoordinator::verifyCommittedAudio(RecordingCaptureTrack track) {
    auto e = committedAudioExtent(track);
    if (!e || e->frameCount <= 0 || !(e->sampleRate > 0)) co_return false;
    const double seconds = double(e->frameCount) / e->sampleRate;
    co_return seconds > 0 && std::isfinite(seconds);
}

std::optional<RecordingCommittedAudioExtent> AudioRecordingCoordinator::committedRawMicrophoneExtent() const {
    return s_->microphoneRecorder->committedAudioExtent();
}

bool AudioRecordingCoordinator::commitEchoCancellationFailover(const RecordingEchoCancellationFailover& failover) {
    auto& s = *s_;
    if (s.captureGeneration != failover.captureGeneration || !s.isRecording || !s.echoCancellationFailoverPending)
        return false;
    s.echoCancellationProcessingToken.reset();
    s.echoCancellationProcessingTask.cancel();
    s.echoCancellationProcessingTask = {};
    s.echoCancellationProcessor.reset();
    s.echoCancellationExtentRelay.reset();
    s.echoCancellationUsesCleanedMicrophone = false;
    s.echoCancellationMode = RecordingEchoCancellationMode::disabled;
    s.echoCancellationFailoverPending = false;
    legacyLog().notice("AEC3 fail-open handoff committed; physical recording continues on the raw microphone track");
    return true;
}

MicrophoneRecorder& AudioRecordingCoordinator::microphoneRecorder() { return *s_->microphoneRecorder; }
ScreenCaptureKitSystemAudioRecorder& AudioRecordingCoordinator::systemAudioRecorder() { return *s_->systemRecorder; }
std::shared_ptr<RecordingLiveAudioMeters> AudioRecordingCoordinator::liveAudioMeters() const {
    return s_->liveAudioMeters;
}
bool AudioRecordingCoordinator::hasEchoCancellationProcessor() const { return s_->echoCancellationProcessor != nullptr; }
std::optional<std::string> AudioRecordingCoordinator::echoCancellationStartupFailureDescription() const {
    return s_->echoCancellationStartupFailureDescription;
}
std::optional<std::string> AudioRecordingCoordinator::echoCancellationRuntimeFailureDescription() const {
    return s_->echoCancellationRuntimeFailureDescription;
}
int64_t AudioRecordingCoordinator::maximumEchoCancellationBacklogFrameCount() const {
    return s_->maximumEchoCancellationBacklogFrameCount;
}
int AudioRecordingCoordinator::echoCancellationCallsRunning() const { return *s_->echoCancellationCallsRunning; }
bool AudioRecordingCoordinator::isHoldingSleepPrevention() const { return s_->sleepPreventer->isHoldingActivity(); }
std::optional<MicrophoneCaptureInterruption> AudioRecordingCoordinator::microphoneCaptureInterruption() const {
    return s_->microphoneCaptureInterruption;
}

}  // namespace velnor::capture
