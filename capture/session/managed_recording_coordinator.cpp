#include "capture/session/managed_recording_coordinator.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/driver/capture_health_telemetry.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/async/sleep.h"
#include "platform/foundation/clock.h"

namespace velnor::capture {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::async::TaskHandle;
using Coordinator = AppleManagedRecordingCoordinator;

namespace {

// Signed seconds from b to a on the host clock.
double hostSecondsBetween(uint64_t a, uint64_t b) {
    return a >= b ? double(a - b) / 1e9 : -double(b - a) / 1e9;
}

bool withinEdge(double seconds) { return seconds >= 0 && seconds <= Coordinator::kEdgeWindowSeconds; }

RecordingEchoCancellationDiagnostics deferredDiagnostics() {
    RecordingEchoCancellationDiagnostics d;
    d.requestedMode = RecordingEchoCancellationMode::active;
    d.recoveryStatus = RecordingEchoCancellationRecoveryStatus::pending;
    return d;
}

// A system-audio recorder that cannot record: the stand-in until a real one
// is supplied.
class UnavailableSystemAudioRecorder final : public SystemAudioRecording {
public:
    void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe>) override {}
    void setCaptureFailureHandler(std::function<void(const RecordingCaptureFailure&)>) override {}
    std::optional<RecordingCommittedAudioExtent> committedAudioExtent() const override { return std::nullopt; }
    std::optional<uint64_t> timelineOriginHostTime() const override { return std::nullopt; }
    QCoro::Task<void> startRecording(std::optional<std::string>, std::shared_ptr<RecordingStartupDiagnostics>,
                                     CancellationToken) override {
        throw RecordingStartError(RecordingStartError::Kind::systemAudioUnavailable);
        co_return;
    }
    QCoro::Task<RecorderWriteDiagnostics> stopRecording() override { co_return RecorderWriteDiagnostics{}; }
};

}  // namespace

bool isSpeakerObservation(const std::optional<AudioOutputRouteObservation>& observation) {
    return observation && observation->headphoneStatus == HeadphoneStatusKind::notConnected &&
           observation->route == AudioOutputTelemetryRoute::builtInSpeakers;
}

Coordinator::AppleManagedRecordingCoordinator(Dependencies dependencies)
    : d_(std::move(dependencies)),
      clock_(d_.clock ? d_.clock : platform::foundation::SystemClock::shared()) {}

Coordinator::~AppleManagedRecordingCoordinator() {
    routeTask_.cancel();
    endSleepActivity();
}

uint64_t Coordinator::hostNow() const { return uint64_t(clock_->monotonic().count()); }

RecordingCapturePipeline Coordinator::capturePipeline() const { return RecordingCapturePipeline::appleManagedPCM; }
bool Coordinator::usesSystemManagedCapture() const { return true; }
std::shared_ptr<RecordingStartupDiagnostics> Coordinator::startupDiagnostics() const { return startupDiagnostics_; }
void Coordinator::setStartupDiagnostics(std::shared_ptr<RecordingStartupDiagnostics> diagnostics) {
    startupDiagnostics_ = std::move(diagnostics);
}
std::shared_ptr<CaptureHealthTelemetry> Coordinator::activeCaptureHealth() const {
    if (!session_ || !startupDiagnostics_) return nullptr;
    return startupDiagnostics_->captureHealth();
}
void Coordinator::setAutomaticCaptureRecoveryDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    automaticCaptureRecoveryDeadline_ = deadline;
}
RecordingDriverHandlers& Coordinator::handlers() { return handlers_; }
std::optional<uint32_t> Coordinator::microphoneDeviceID() const { return microphoneDeviceID_; }
void Coordinator::setMicrophoneDeviceID(std::optional<uint32_t> deviceID) { microphoneDeviceID_ = deviceID; }
bool Coordinator::isRecording() const { return isRecording_; }
std::optional<UUID> Coordinator::captureGeneration() const { return captureGeneration_; }
RecordingEchoCancellationMode Coordinator::echoCancellationMode() const { return RecordingEchoCancellationMode::disabled; }
bool Coordinator::activeCaptureIncludesMicrophone() const { return includesMicrophone_; }
bool Coordinator::activeCaptureIncludesSystemAudio() const { return includesSystemAudio_; }
bool Coordinator::commitEchoCancellationFailover(const RecordingEchoCancellationFailover&) { return false; }

QCoro::Task<void> Coordinator::prewarmMicrophoneRoute(double) {
    if (session_) throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kRecordingAlreadyInProgress);
    co_return;
}

QCoro::Task<void> Coordinator::prepareCapture(bool systemManaged, double timeoutSeconds) {
    if (systemManaged) co_return;
    auto prewarm = prewarmMicrophoneRoute(timeoutSeconds);
    co_await prewarm;
}

std::optional<RecordingCommittedAudioExtent> Coordinator::committedAudioExtent(RecordingCaptureTrack track) const {
    if (!session_) return std::nullopt;
    return session_->committedAudioExtent(track);
}

std::optional<RecordingCommittedAudioExtent> Coordinator::committedRawMicrophoneExtent() const {
    return committedAudioExtent(RecordingCaptureTrack::microphone);
}

QCoro::Task<bool> Coordinator::verifyCommittedAudio(RecordingCaptureTrack track) {
    if (!session_) co_return false;
    co_return session_->verifyCommittedAudio(track);
}

void Coordinator::endSleepActivity() {
    if (!holdsSleepActivity_) return;
    holdsSleepActivity_ = false;
    if (d_.sleepPrevention.endActivity) d_.sleepPrevention.endActivity();
}

void Coordinator::handleCaptureFailure(const UUID& generation, const RecordingCaptureFailure& failure) {
    if (captureGeneration_ != generation || failureReported_) return;
    failureReported_ = true;
    deliver(handlers_.recordingDidFail, RecordingCoordinatorFailure{failure.message, generation, failure});
}

QCoro::Task<RecordingCaptureMetadata> Coordinator::startRecording(const RecordingFileSet& files, bool recordMicrophone,
                                                                  bool recordSystemAudio,
                                                                  RecordingEchoCancellationMode requestedMode,
                                                                  OutputRouteProbe outputRouteProbe,
                                                                  double readinessTimeoutSeconds) {
    if (session_) throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kRecordingAlreadyInProgress);
    if (files.capturePipeline != RecordingCapturePipeline::appleManagedPCM)
        throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kCaptureBackendMismatch);
    const RecordingFileSet fileSet = files;
    const UUID generation = UUID::random();
    captureGeneration_ = generation;
    files_ = fileSet;
    includesMicrophone_ = recordMicrophone;
    includesSystemAudio_ = recordSystemAudio;
    requestedAEC_ = recordMicrophone && recordSystemAudio ? requestedMode : RecordingEchoCancellationMode::disabled;
    failureReported_ = false;
    speakerIntervalStart_.reset();
    speakerIntervals_.clear();
    observedSpeakerRoute_ = false;
    lastRouteObservation_.reset();
    speakerConfirmedBeforeStart_ = false;
    outputRouteValidator_ = requestedAEC_ == RecordingEchoCancellationMode::active ? outputRouteProbe : OutputRouteProbe{};
    const bool activeAEC = requestedAEC_ == RecordingEchoCancellationMode::active;

    // Any thread: post to the main thread; a gone coordinator drops it.
    std::weak_ptr<int> alive = alive_;
    auto onFailure = [alive, this, generation](const RecordingCaptureFailure& failure) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, this, generation, failure] {
                if (alive.lock()) handleCaptureFailure(generation, failure);
            },
            Qt::QueuedConnection);
    };

    const auto diagnostics = startupDiagnostics_;
    AppleManagedCaptureSession::Configuration configuration;
    configuration.generation = generation;
    configuration.files = fileSet;
    configuration.microphoneExpected = recordMicrophone;
    configuration.systemExpected = recordSystemAudio;
    configuration.meters = d_.meters;
    configuration.safeguard = d_.safeguard;
    configuration.onFailure = onFailure;
    configuration.startupDiagnostics = diagnostics;
    configuration.systemRecorder = d_.makeSystemRecorder
                                       ? d_.makeSystemRecorder(diagnostics ? diagnostics->captureHealth() : nullptr)
                                       : std::make_shared<UnavailableSystemAudioRecorder>();
    configuration.microphoneRecorders = d_.microphoneRecorders;
    configuration.resourceAdmission = d_.resourceAdmission;
    configuration.priorityGate = d_.priorityGate;
    configuration.clock = clock_;
    configuration.requestsRouteSample = d_.requestsRouteSample;
    const auto session = AppleManagedCaptureSession::create(std::move(configuration));
    session_ = session;
    if (!holdsSleepActivity_) {
        holdsSleepActivity_ = true;
        if (d_.sleepPrevention.beginActivity) d_.sleepPrevention.beginActivity();
    }
    if (recordSystemAudio)
        deliver(handlers_.systemAudioCaptureEventHandler,
                SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::starting, generation, std::nullopt});

    std::exception_ptr error;
    try {
        if (auto probe = outputRouteValidator_) {
            auto probing = probe();
            const AudioOutputRouteObservation observation = co_await probing;
            if (!alive.lock()) throw CancellationError();
            if (captureGeneration_ != generation) throw CancellationError();
            speakerConfirmedBeforeStart_ = isSpeakerObservation(observation);
        }
        auto starting = session->start(readinessTimeoutSeconds);
        const AppleManagedCaptureSession::Started started = co_await starting;
        if (!alive.lock() || captureGeneration_ != generation) throw CancellationError();
        started_ = started;
        isRecording_ = true;
        if (activeAEC && outputRouteValidator_) startRouteWatch(generation, outputRouteValidator_);
        if (diagnostics) {
            diagnostics->noteMicrophoneReady(recordMicrophone);
            diagnostics->noteSystemFileOpened(recordSystemAudio);
        }
        if (recordSystemAudio)
            deliver(handlers_.systemAudioCaptureEventHandler,
                    SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::started, generation, std::nullopt});

        RecordingCaptureMetadata metadata;
        metadata.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
        metadata.therapistTrackURL = fileSet.therapistTrackURL;
        if (recordMicrophone) metadata.rawTherapistTrackURL = fileSet.rawTherapistTrackURL;
        metadata.clientTrackURL = fileSet.clientTrackURL;
        metadata.captureSampleRate = 48000;
        metadata.captureChannelCount = 1;
        metadata.startedAtHostTime = started.earliestHostTime;
        metadata.microphoneTimelineOriginHostTime = started.microphoneHostTime;
        metadata.systemAudioTimelineOriginHostTime = started.systemHostTime;
        metadata.echoCancellationMode = RecordingEchoCancellationMode::disabled;
        metadata.echoCancellationOutcome =
            activeAEC ? RecordingEchoCancellationOutcome::deferred : RecordingEchoCancellationOutcome::inactive;
        metadata.echoCancellationProfileID = kAppleManagedEchoCancellationProfileID;
        if (activeAEC) metadata.echoCancellationDiagnostics = deferredDiagnostics();
        co_return metadata;
    } catch (...) {
        error = std::current_exception();
    }

    // A failed start: the session is stopped; a newer capture is left alone.
    std::string reason = "deliberate_shutdown";
    auto stopping = session->stop(reason);
    co_await stopping;
    if (alive.lock() && captureGeneration_ == generation) {
        session_.reset();
        files_.reset();
        captureGeneration_.reset();
        outputRouteValidator_ = {};
        isRecording_ = false;
        endSleepActivity();
    }
    std::rethrow_exception(error);
}

void Coordinator::startRouteWatch(const UUID& generation, OutputRouteProbe probe) {
    std::weak_ptr<int> alive = alive_;
    auto clock = clock_;
    routeTask_ = TaskHandle<void>::start([this, alive, generation, probe, clock](CancellationToken token) -> QCoro::Task<void> {
        for (;;) {
            if (token.isCancelled()) co_return;
            const uint64_t probeStartedAt = uint64_t(clock->monotonic().count());
            auto probing = probe();
            const AudioOutputRouteObservation observation = co_await probing;
            if (!alive.lock() || captureGeneration_ != generation || token.isCancelled()) co_return;
            recordObservation(observation, probeStartedAt);
            try {
                co_await platform::async::sleepFor(kRouteProbeInterval, token, clock);
            } catch (const CancellationError&) {
                co_return;
            }
        }
    });
}

void Coordinator::closeSpeakerInterval(double at) {
    if (speakerIntervalStart_ && *speakerIntervalStart_ < at - kIntervalMarginSeconds)
        speakerIntervals_.push_back({*speakerIntervalStart_, at - kIntervalMarginSeconds});
    speakerIntervalStart_.reset();
}

void Coordinator::recordObservation(const std::optional<AudioOutputRouteObservation>& observation,
                                    uint64_t probeStartedAt) {
    if (!files_) return;
    const auto file = RecordingTrackFileMetadata::read(files_->therapistTrackURL);
    if (!file) return;
    const double length = file->durationSeconds;
    if (lastRouteObservation_ &&
        hostSecondsBetween(probeStartedAt, lastRouteObservation_->probeStartedAt) > kProbeGapSeconds)
        closeSpeakerInterval(lastRouteObservation_->fileSeconds);
    if (!isSpeakerObservation(observation)) {
        closeSpeakerInterval(length);
    } else {
        observedSpeakerRoute_ = true;
        if (!speakerIntervalStart_) {
            // An unknown microphone start counts as infinitely long ago.
            bool fromZero = false;
            if (speakerConfirmedBeforeStart_ && !lastRouteObservation_ && started_ && started_->microphoneHostTime)
                fromZero = withinEdge(hostSecondsBetween(hostNow(), started_->microphoneHostTime.value()));
            speakerIntervalStart_ = fromZero ? 0.0 : length + kIntervalMarginSeconds;
        }
    }
    lastRouteObservation_ = RouteObservationMark{length, probeStartedAt};
}

QCoro::Task<RecordingStopMetadata> Coordinator::stopRecording(bool afterCaptureFailure) {
    if (!session_) co_return RecordingStopMetadata::empty();
    const std::optional<UUID> generation = captureGeneration_;
    routeTask_ = {};
    const bool includesMicrophone = includesMicrophone_;
    const bool includesSystemAudio = includesSystemAudio_;
    const auto started = started_;
    const bool deferred = requestedAEC_ == RecordingEchoCancellationMode::active && observedSpeakerRoute_;
    auto intervals = speakerIntervals_;
    const auto openStart = speakerIntervalStart_;
    const auto lastObservation = lastRouteObservation_;
    const auto validator = outputRouteValidator_;
    const auto session = session_;
    std::weak_ptr<int> alive = alive_;

    std::string reason = afterCaptureFailure ? "capture_failure" : "deliberate_shutdown";
    auto stopping = session->stop(reason);
    const AppleManagedCaptureSession::Stopped stopped = co_await stopping;
    std::optional<AudioOutputRouteObservation> finalObservation;
    if (validator) {
        auto probing = validator();
        finalObservation = co_await probing;
    }
    if (!alive.lock()) co_return RecordingStopMetadata::empty();

    // The interval still open at the end.
    if (openStart && stopped.microphoneMetadata) {
        const double q = stopped.microphoneMetadata->durationSeconds;
        const bool toTheEnd = withinEdge(hostSecondsBetween(hostNow(), stopped.endedAtHostTime)) && lastObservation &&
                              withinEdge(hostSecondsBetween(stopped.endedAtHostTime, lastObservation->probeStartedAt)) &&
                              isSpeakerObservation(finalObservation);
        const double end = toTheEnd ? q : q - kIntervalMarginSeconds;
        if (*openStart < end) intervals.push_back({*openStart, end});
    }

    const auto& snapshot = stopped.events;
    RecordingStopMetadata stop;
    stop.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
    stop.storageStop = stopped.storageStop;
    stop.postSessionAECIntervals = intervals;
    stop.endedAtHostTime = stopped.endedAtHostTime;
    stop.microphoneWriteDiagnostics.failedWriteBufferCount = snapshot.microphoneWriterFailed ? 1 : 0;
    if (snapshot.microphoneWriterFailed && snapshot.firstFailure)
        stop.microphoneWriteDiagnostics.firstErrorMessage = snapshot.firstFailure->message;
    const auto& systemWrite = stopped.systemWriteDiagnostics;
    if (systemWrite.failedWriteBufferCount > 0 || systemWrite.droppedWriteBufferCount > 0) {
        stop.systemAudioWriteDiagnostics = systemWrite;
    } else {
        stop.systemAudioWriteDiagnostics.failedWriteBufferCount = snapshot.systemWriterFailed ? 1 : 0;
        if (snapshot.systemWriterFailed && snapshot.firstFailure)
            stop.systemAudioWriteDiagnostics.firstErrorMessage = snapshot.firstFailure->message;
    }
    stop.microphoneCaptureExpected = includesMicrophone;
    stop.systemAudioCaptureExpected = includesSystemAudio;
    stop.microphoneFileMetadata = stopped.microphoneMetadata;
    stop.rawMicrophoneFileMetadata = stopped.microphoneMetadata;
    stop.systemAudioFileMetadata = stopped.systemMetadata;
    stop.systemAudioCaptureInterruption = snapshot.interruption;
    stop.captureEndedAtHostTime = stopped.endedAtHostTime;
    if (started) {
        stop.microphoneTimelineOriginHostTime = started->microphoneHostTime;
        stop.systemAudioTimelineOriginHostTime = started->systemHostTime;
    }
    stop.echoCancellationMode = RecordingEchoCancellationMode::disabled;
    stop.echoCancellationOutcome =
        deferred ? RecordingEchoCancellationOutcome::deferred : RecordingEchoCancellationOutcome::inactive;
    stop.echoCancellationProfileID = kAppleManagedEchoCancellationProfileID;
    if (deferred) stop.echoCancellationDiagnostics = deferredDiagnostics();

    if (generation && includesSystemAudio)
        deliver(handlers_.systemAudioCaptureEventHandler,
                SystemAudioCaptureEvent{SystemAudioCaptureEvent::Kind::stopped, *generation, std::nullopt});
    if (captureGeneration_ == generation) {
        isRecording_ = false;
        session_.reset();
        files_.reset();
        started_.reset();
        captureGeneration_.reset();
        outputRouteValidator_ = {};
        endSleepActivity();
    }
    co_return stop;
}

}  // namespace velnor::capture
