// The dictation recording driver: the capture's bookkeeping on the main
// thread, the legacy recorder's blocking work on one serial worker thread.

#include "store/dictation/recording_driver.h"

#include <exception>
#include <filesystem>

#include <QCoroFuture>
#include <QCoreApplication>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/driver/capture_health_telemetry.h"
#include "capture/files/local_file_store.h"
#include "capture/legacy/microphone_recorder.h"
#include "capture/recording/capture_records.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/session/managed_capture_session.h"
#include "platform/async/cancellation.h"
#include "platform/async/shared_task.h"
#include "platform/audio/pulse_audio.h"
#include "platform/foundation/uuid.h"

namespace velnor {

// The store names the failure without reading it; here it is the capture's own.
struct RecordingCaptureFailure : capture::RecordingCaptureFailure {
    explicit RecordingCaptureFailure(const capture::RecordingCaptureFailure& failure)
        : capture::RecordingCaptureFailure(failure) {}
};

using capture::AppleManagedCaptureSession;
using capture::MicrophoneRecorder;
using capture::RecorderWriteDiagnostics;
using capture::RecordingCommittedAudioExtent;
using capture::RecordingStartError;
using platform::foundation::UUID;

namespace {

constexpr const char* kBusyMessage = "Dictation capture is still active.";
constexpr const char* kLowStorageMessage = "Dictation stopped because free storage is low. Saved audio has been retained.";

std::optional<double> secondsOf(const std::optional<RecordingCommittedAudioExtent>& extent) {
    if (!extent) return std::nullopt;
    return extent->sampleRate > 0 ? double(extent->frameCount) / extent->sampleRate : 0.0;
}

DictationFrameVerification verificationFrom(const MicrophoneRecorder::StartupFrameVerification& verdict) {
    using K = MicrophoneRecorder::StartupFrameVerification::Kind;
    using O = DictationFrameVerification::Outcome;
    switch (verdict.kind) {
    case K::fileWriteFailed: return {O::fileWriteFailed, verdict.message};
    case K::formatChanged: return {O::formatChanged, std::nullopt};
    case K::stable: return {O::stable, std::nullopt};
    case K::unstable: return {O::unstable, std::nullopt};
    case K::noFrames: return {O::noFrames, std::nullopt};
    case K::noCommittedFileFrames: return {O::noCommittedFileFrames, std::nullopt};
    }
    return {};
}

}  // namespace

struct MicrophoneDictationRecordingDriver::State {
    struct Capture {
        UUID id;
        bool legacy = true;
        RecordingCapturePipeline pipeline = RecordingCapturePipeline::legacy;
        std::shared_ptr<AppleManagedCaptureSession> session;
    };
    struct StopOperation {
        UUID id;
        platform::async::SharedTask<RecorderWriteDiagnostics> task;
    };

    std::function<RecordingCapturePipeline()> selection;
    RecordingStorageSafeguard safeguard;
    MicrophoneDictationEnvironment environment;
    std::shared_ptr<MicrophoneRecorder> legacy;
    // The legacy recorder's blocking work, one operation at a time, in order.
    QThreadPool worker;

    std::shared_ptr<capture::RecordingStartupDiagnostics> startupDiagnostics;
    std::shared_ptr<capture::CaptureHealthTelemetry> captureHealth;
    std::shared_ptr<LiveAudioMeterProbe> liveLevelProbe;
    std::function<void(double)> levelHandler;
    std::function<void(const RecordingCaptureFailure&)> writeFailureHandler;
    std::function<void()> inputFormatChangeHandler;

    std::optional<Capture> active;
    std::optional<StopOperation> stopOperation;
    std::optional<RecordingCommittedAudioExtent> lastExtent;
    RecorderWriteDiagnostics lastDiagnostics;

    bool isActive(const UUID& id) const { return active && active->id == id; }

    // Runs blocking recorder work on the worker; rethrows its error here.
    template <typename R>
    QCoro::Task<R> onWorker(std::function<R()> work) {
        auto future = QtConcurrent::run(&worker, [work]() -> std::pair<std::optional<R>, std::exception_ptr> {
            try {
                return {work(), nullptr};
            } catch (...) {
                return {std::nullopt, std::current_exception()};
            }
        });
        auto outcome = co_await future;
        if (outcome.second) std::rethrow_exception(outcome.second);
        co_return std::move(*outcome.first);
    }
};

namespace {

// Runs on the main thread when an application object exists; directly otherwise.
void onMainThread(std::function<void()> work) {
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    else
        work();
}

QCoro::Task<RecorderWriteDiagnostics> stopCapture(std::shared_ptr<MicrophoneDictationRecordingDriver::State> s,
                                                  MicrophoneDictationRecordingDriver::State::Capture capture) {
    std::optional<RecordingCommittedAudioExtent> extent;
    RecorderWriteDiagnostics diagnostics;
    if (capture.legacy) {
        extent = s->legacy->committedAudioExtent();
        auto recorder = s->legacy;
        auto stopping = s->onWorker<RecorderWriteDiagnostics>([recorder] { return recorder->stop(true); });
        diagnostics = co_await stopping;
    } else {
        auto stopping = capture.session->stop("deliberate_shutdown");
        const AppleManagedCaptureSession::Stopped stopped = co_await stopping;
        if (stopped.microphoneMetadata)
            extent = RecordingCommittedAudioExtent{stopped.microphoneMetadata->frameCount,
                                                   stopped.microphoneMetadata->sampleRate};
        // A low-storage stop is reported before any failure it caused.
        if (stopped.storageStop) {
            diagnostics.failedWriteBufferCount = 1;
            diagnostics.firstErrorMessage = kLowStorageMessage;
        } else if (stopped.events.firstFailure) {
            diagnostics.failedWriteBufferCount = 1;
            diagnostics.firstErrorMessage = stopped.events.firstFailure->message;
        }
    }
    if (s->isActive(capture.id)) {
        s->active.reset();
        s->captureHealth.reset();
        s->lastExtent = extent;
        s->lastDiagnostics = diagnostics;
    }
    co_return diagnostics;
}

}  // namespace

MicrophoneDictationRecordingDriver::MicrophoneDictationRecordingDriver(
    std::function<RecordingCapturePipeline()> selection, RecordingStorageSafeguard safeguard,
    MicrophoneDictationEnvironment environment)
    : s_(std::make_shared<State>()) {
    s_->selection = std::move(selection);
    s_->safeguard = std::move(safeguard);
    s_->environment = std::move(environment);
    s_->legacy = s_->environment.legacy ? s_->environment.legacy : std::make_shared<MicrophoneRecorder>();
    if (!s_->environment.microphoneRecorders)
        s_->environment.microphoneRecorders = platform::audio::pulseAudioRecorderFactory();
    s_->worker.setMaxThreadCount(1);
}

MicrophoneDictationRecordingDriver::~MicrophoneDictationRecordingDriver() {
    // A recorder left running by a driver going away is stopped, never leaked.
    auto recorder = s_->legacy;
    if (s_->active && s_->active->legacy)
        QtConcurrent::run(&s_->worker, [recorder] { recorder->stop(true); });
    s_->worker.waitForDone();
}

void MicrophoneDictationRecordingDriver::setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe) {
    // The toolbar's dictation probe: both back ends publish the microphone's level into it.
    s_->liveLevelProbe = probe;
    s_->legacy->setLiveLevelProbe(std::move(probe));
}
void MicrophoneDictationRecordingDriver::setLevelHandler(std::function<void(double)> handler) {
    s_->levelHandler = std::move(handler);
}
void MicrophoneDictationRecordingDriver::setWriteFailureHandler(
    std::function<void(const RecordingCaptureFailure&)> handler) {
    s_->writeFailureHandler = std::move(handler);
}
void MicrophoneDictationRecordingDriver::setInputFormatChangeHandler(std::function<void()> handler) {
    s_->inputFormatChangeHandler = std::move(handler);
}
void MicrophoneDictationRecordingDriver::setStartupDiagnostics(
    std::shared_ptr<capture::RecordingStartupDiagnostics> diagnostics) {
    s_->startupDiagnostics = std::move(diagnostics);
}
void MicrophoneDictationRecordingDriver::setMicrophoneDeviceID(std::optional<uint32_t> deviceID) {
    s_->legacy->setDeviceID(deviceID);
}

bool MicrophoneDictationRecordingDriver::usesSystemManagedCapture() const {
    if (s_->active) return !s_->active->legacy && s_->active->pipeline != RecordingCapturePipeline::legacy;
    return s_->selection && s_->selection() != RecordingCapturePipeline::legacy;
}

std::shared_ptr<capture::CaptureHealthTelemetry> MicrophoneDictationRecordingDriver::captureHealthForActiveSegment()
    const {
    return s_->captureHealth;
}

std::optional<double> MicrophoneDictationRecordingDriver::committedDurationSeconds() const {
    if (s_->lastExtent) return secondsOf(s_->lastExtent);
    return secondsOf(s_->legacy->committedAudioExtent());
}

QCoro::Task<void> MicrophoneDictationRecordingDriver::start(std::optional<std::string> microphoneFile, int attempt,
                                                            RecordingCapturePipeline pipeline) {
    auto s = s_;
    if (s->active || s->stopOperation)
        throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kBusyMessage);
    const UUID id = UUID::random();
    s->lastExtent.reset();
    s->lastDiagnostics = {};

    std::exception_ptr failure;
    try {
        if (pipeline == RecordingCapturePipeline::legacy) {
            s->active = State::Capture{id, true, pipeline, nullptr};
            std::weak_ptr<State> weak = s;
            s->legacy->setLevelHandler([weak, id](double level) {
                auto st = weak.lock();
                if (st && st->isActive(id) && st->levelHandler) st->levelHandler(level);
            });
            s->legacy->setWriteFailureHandler([weak, id](const capture::RecordingCaptureFailure& f) {
                auto st = weak.lock();
                if (st && st->isActive(id) && st->writeFailureHandler) st->writeFailureHandler(RecordingCaptureFailure(f));
            });
            s->legacy->setInputFormatChangeHandler([weak, id] {
                auto st = weak.lock();
                if (st && st->isActive(id) && st->inputFormatChangeHandler) st->inputFormatChangeHandler();
            });
            auto recorder = s->legacy;
            auto starting = s->onWorker<bool>([recorder, microphoneFile, attempt] {
                recorder->stop(true);
                try {
                    recorder->start(microphoneFile, attempt);
                } catch (...) {
                    recorder->stop(false);
                    throw;
                }
                return true;
            });
            co_await starting;
        } else {
            if (!microphoneFile) throw RecordingStartError(RecordingStartError::Kind::diskUnavailable);
            capture::RecordingFileSet files;
            files.capturePipeline = pipeline;
            files.directory = std::filesystem::path(*microphoneFile).parent_path().string();
            files.therapistTrackURL = *microphoneFile;
            files.rawTherapistTrackURL = *microphoneFile;
            files.clientTrackURL =
                (std::filesystem::path(files.directory) / ("unused-system-" + id.uuidString() + ".caf")).string();
            s->captureHealth = s->startupDiagnostics ? s->startupDiagnostics->captureHealth() : nullptr;

            std::weak_ptr<State> weak = s;
            AppleManagedCaptureSession::Configuration c;
            c.generation = id;
            c.files = files;
            c.microphoneExpected = true;
            c.systemExpected = false;
            // The system probe is one nothing reads.
            c.meters = std::make_shared<capture::RecordingLiveAudioMeters>(
                s->liveLevelProbe ? s->liveLevelProbe : std::make_shared<capture::LiveAudioMeterProbe>(),
                std::make_shared<capture::LiveAudioMeterProbe>());
            c.safeguard.minimumFreeBytes = s->safeguard.minimumFreeBytes;
            c.safeguard.interval = std::chrono::duration_cast<std::chrono::milliseconds>(s->safeguard.interval);
            if (s->safeguard.availableBytes) c.safeguard.availableBytes = s->safeguard.availableBytes;
            c.onMicrophoneLevel = [weak, id](double level) {
                onMainThread([weak, id, level] {
                    auto st = weak.lock();
                    if (st && st->isActive(id) && st->levelHandler) st->levelHandler(level);
                });
            };
            c.onFailure = [weak, id](const capture::RecordingCaptureFailure& failure) {
                onMainThread([weak, id, failure] {
                    auto st = weak.lock();
                    if (st && st->isActive(id) && st->writeFailureHandler)
                        st->writeFailureHandler(RecordingCaptureFailure(failure));
                });
            };
            c.startupDiagnostics = s->startupDiagnostics;
            c.microphoneRecorders = s->environment.microphoneRecorders;
            c.clock = s->environment.clock;
            c.requestsRouteSample = s->environment.requestsRouteSample;
            auto session = AppleManagedCaptureSession::create(std::move(c));
            s->active = State::Capture{id, false, pipeline, session};
            auto starting = session->start(kSystemManagedStartTimeoutSeconds);
            co_await starting;
        }
        // A stop (running or done) or another start came in while the back end started.
        if (!s->isActive(id) || s->stopOperation) throw platform::async::CancellationError();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The step that fails before anything began stops nothing.
    if (s->active || s->stopOperation) {
        auto stopping = stop();
        co_await stopping;
    }
    std::rethrow_exception(failure);
}

QCoro::Task<DictationFrameVerification> MicrophoneDictationRecordingDriver::verifyStartupFrames(
    bool checkFileWriteFailure, double timeoutSeconds) {
    auto s = s_;
    if (!s->active) co_return DictationFrameVerification{};
    if (s->active->legacy) {
        auto verifying = s->legacy->verifyStartupFrames(timeoutSeconds, checkFileWriteFailure);
        const auto verdict = co_await verifying;
        co_return verificationFrom(verdict);
    }
    const bool verified = s->active->session->verifyCommittedAudio(RecordingCaptureTrack::microphone);
    co_return DictationFrameVerification{
        verified ? DictationFrameVerification::Outcome::stable : DictationFrameVerification::Outcome::noCommittedFileFrames,
        std::nullopt};
}

QCoro::Task<RecorderWriteDiagnostics> MicrophoneDictationRecordingDriver::stop() {
    auto s = s_;
    if (s->stopOperation) {
        // Every caller during a stop shares it.
        auto joining = s->stopOperation->task.value();
        co_return co_await joining;
    }
    if (!s->active) co_return s->lastDiagnostics;
    const UUID id = s->active->id;
    s->stopOperation = State::StopOperation{id, platform::async::SharedTask<RecorderWriteDiagnostics>(stopCapture(s, *s->active))};
    auto waiting = s->stopOperation->task.value();
    RecorderWriteDiagnostics diagnostics = co_await waiting;
    if (s->stopOperation && s->stopOperation->id == id) s->stopOperation.reset();
    co_return diagnostics;
}

}  // namespace velnor
