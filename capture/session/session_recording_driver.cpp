#include "capture/session/session_recording_driver.h"

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/driver/capture_health_telemetry.h"
#include "capture/legacy/audio_recording_coordinator.h"
#include "capture/driver/capture_route_sampler.h"
#include "capture/recording/startup_diagnostics.h"
#include "capture/session/managed_recording_coordinator.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/audio/pulse_audio.h"
#include "platform/system/process_activity.h"
#include "speech/admission/local_speech_resource_admission.h"

namespace velnor::capture {

namespace {

constexpr const char* kLegacyUnavailable = "The legacy capture back end is not available.";

// Stands in when a driver is given no legacy back end: every start and
// route check fails, nothing is recorded, and it never claims a capture.
class UnavailableLegacyBackEnd final : public SessionRecordingDriving {
public:
    RecordingCapturePipeline capturePipeline() const override { return RecordingCapturePipeline::legacy; }
    bool usesSystemManagedCapture() const override { return false; }
    std::shared_ptr<RecordingStartupDiagnostics> startupDiagnostics() const override { return diagnostics_; }
    void setStartupDiagnostics(std::shared_ptr<RecordingStartupDiagnostics> d) override { diagnostics_ = std::move(d); }
    std::shared_ptr<CaptureHealthTelemetry> activeCaptureHealth() const override { return nullptr; }
    void setAutomaticCaptureRecoveryDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
    RecordingDriverHandlers& handlers() override { return handlers_; }
    std::optional<uint32_t> microphoneDeviceID() const override { return deviceID_; }
    void setMicrophoneDeviceID(std::optional<uint32_t> id) override { deviceID_ = id; }
    bool isRecording() const override { return false; }
    std::optional<UUID> captureGeneration() const override { return std::nullopt; }
    RecordingEchoCancellationMode echoCancellationMode() const override { return RecordingEchoCancellationMode::disabled; }
    bool activeCaptureIncludesMicrophone() const override { return false; }
    bool activeCaptureIncludesSystemAudio() const override { return false; }
    QCoro::Task<void> prewarmMicrophoneRoute(double) override {
        throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kLegacyUnavailable);
        co_return;
    }
    QCoro::Task<void> prepareCapture(bool, double) override {
        throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kLegacyUnavailable);
        co_return;
    }
    QCoro::Task<RecordingCaptureMetadata> startRecording(const RecordingFileSet&, bool, bool,
                                                         RecordingEchoCancellationMode, OutputRouteProbe,
                                                         double) override {
        throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kLegacyUnavailable);
        co_return RecordingCaptureMetadata{};
    }
    QCoro::Task<RecordingStopMetadata> stopRecording(bool) override { co_return RecordingStopMetadata::empty(); }
    std::optional<RecordingCommittedAudioExtent> committedAudioExtent(RecordingCaptureTrack) const override {
        return std::nullopt;
    }
    QCoro::Task<bool> verifyCommittedAudio(RecordingCaptureTrack) override { co_return false; }
    std::optional<RecordingCommittedAudioExtent> committedRawMicrophoneExtent() const override { return std::nullopt; }
    bool commitEchoCancellationFailover(const RecordingEchoCancellationFailover&) override { return false; }

private:
    std::shared_ptr<RecordingStartupDiagnostics> diagnostics_;
    RecordingDriverHandlers handlers_;
    std::optional<uint32_t> deviceID_;
};

}  // namespace

SessionRecordingDriver::SessionRecordingDriver() : SessionRecordingDriver(std::make_shared<RecordingLiveAudioMeters>()) {}

// Both back ends share the meters the interface reads.
SessionRecordingDriver::SessionRecordingDriver(std::shared_ptr<RecordingLiveAudioMeters> meters)
    : SessionRecordingDriver(meters,
                             std::make_unique<AudioRecordingCoordinator>(meters, productionEchoCancellationEngineFactory()),
                             nullptr) {}

SessionRecordingDriver::SessionRecordingDriver(std::shared_ptr<RecordingLiveAudioMeters> meters,
                                               std::unique_ptr<SessionRecordingDriving> legacy,
                                               std::unique_ptr<AppleManagedRecordingCoordinator> native)
    : meters_(std::move(meters)),
      legacy_(legacy ? std::move(legacy) : std::make_unique<UnavailableLegacyBackEnd>()),
      native_(native ? std::move(native) : makeProductionManagedCoordinator(meters_)) {
    forwardHandlers();
}

SessionRecordingDriver::~SessionRecordingDriver() = default;

void SessionRecordingDriver::forwardHandlers() {
    std::weak_ptr<int> alive = alive_;
    auto forward = [this, alive](RecordingDriverHandlers& backEnd, bool withFailover) {
        backEnd.systemAudioCaptureEventHandler = [this, alive](const SystemAudioCaptureEvent& e) {
            if (alive.lock()) deliver(handlers_.systemAudioCaptureEventHandler, e);
        };
        backEnd.recordingDidFail = [this, alive](const RecordingCoordinatorFailure& f) {
            if (alive.lock()) deliver(handlers_.recordingDidFail, f);
        };
        if (withFailover)
            backEnd.echoCancellationDidFailOpen = [this, alive](const RecordingEchoCancellationFailover& f) {
                if (alive.lock()) deliver(handlers_.echoCancellationDidFailOpen, f);
            };
        backEnd.microphoneCaptureDidStall = [this, alive](const MicrophoneCaptureInterruption& i) {
            if (alive.lock()) deliver(handlers_.microphoneCaptureDidStall, i);
        };
        backEnd.microphoneRouteRecoveryRequested = [this, alive](const MicrophoneRouteRecoveryRequest& r) {
            if (alive.lock()) deliver(handlers_.microphoneRouteRecoveryRequested, r);
        };
    };
    forward(legacy_->handlers(), true);
    forward(native_->handlers(), false);  // the system-managed back end ignores fail-open reports
}

RecordingCapturePipeline SessionRecordingDriver::capturePipeline() const { return pipeline_; }
void SessionRecordingDriver::setCapturePipelineForTesting(RecordingCapturePipeline pipeline) { pipeline_ = pipeline; }
bool SessionRecordingDriver::usesSystemManagedCapture() const {
    return active_ ? active_->usesSystemManagedCapture() : pipeline_ != RecordingCapturePipeline::legacy;
}
std::shared_ptr<RecordingStartupDiagnostics> SessionRecordingDriver::startupDiagnostics() const {
    return startupDiagnostics_;
}
void SessionRecordingDriver::setStartupDiagnostics(std::shared_ptr<RecordingStartupDiagnostics> diagnostics) {
    startupDiagnostics_ = std::move(diagnostics);
}
std::shared_ptr<CaptureHealthTelemetry> SessionRecordingDriver::activeCaptureHealth() const {
    return native_->activeCaptureHealth();
}
void SessionRecordingDriver::setAutomaticCaptureRecoveryDeadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    automaticCaptureRecoveryDeadline_ = deadline;
}
RecordingDriverHandlers& SessionRecordingDriver::handlers() { return handlers_; }
std::optional<uint32_t> SessionRecordingDriver::microphoneDeviceID() const { return microphoneDeviceID_; }
void SessionRecordingDriver::setMicrophoneDeviceID(std::optional<uint32_t> deviceID) {
    microphoneDeviceID_ = deviceID;
    legacy_->setMicrophoneDeviceID(deviceID);  // the legacy back end hands it to its microphone recorder
}
bool SessionRecordingDriver::isRecording() const { return active_ && active_->isRecording(); }
std::optional<UUID> SessionRecordingDriver::captureGeneration() const {
    return active_ ? active_->captureGeneration() : std::nullopt;
}
RecordingEchoCancellationMode SessionRecordingDriver::echoCancellationMode() const {
    return active_ ? active_->echoCancellationMode() : RecordingEchoCancellationMode::disabled;
}
bool SessionRecordingDriver::activeCaptureIncludesMicrophone() const {
    return active_ && active_->activeCaptureIncludesMicrophone();
}
bool SessionRecordingDriver::activeCaptureIncludesSystemAudio() const {
    return active_ && active_->activeCaptureIncludesSystemAudio();
}

QCoro::Task<void> SessionRecordingDriver::prewarmMicrophoneRoute(double timeoutSeconds) {
    SessionRecordingDriving& backEnd = pipeline_ == RecordingCapturePipeline::legacy
                                           ? *legacy_
                                           : static_cast<SessionRecordingDriving&>(*native_);
    auto prewarm = backEnd.prewarmMicrophoneRoute(timeoutSeconds);
    co_await prewarm;
}

QCoro::Task<void> SessionRecordingDriver::prepareCapture(bool systemManaged, double timeoutSeconds) {
    SessionRecordingDriving& backEnd = systemManaged ? static_cast<SessionRecordingDriving&>(*native_) : *legacy_;
    auto prewarm = backEnd.prewarmMicrophoneRoute(timeoutSeconds);
    co_await prewarm;
}

QCoro::Task<RecordingCaptureMetadata> SessionRecordingDriver::startRecording(
    const RecordingFileSet& files, bool recordMicrophone, bool recordSystemAudio,
    RecordingEchoCancellationMode requestedMode, OutputRouteProbe outputRouteProbe, double readinessTimeoutSeconds) {
    if (active_) throw RecordingStartError(RecordingStartError::Kind::recorderUnavailable, kCaptureAttemptStillActive);
    const RecordingFileSet fileSet = files;
    SessionRecordingDriving* backEnd = fileSet.capturePipeline == RecordingCapturePipeline::legacy
                                           ? legacy_.get()
                                           : static_cast<SessionRecordingDriving*>(native_.get());
    const UUID token = UUID::random();
    active_ = backEnd;
    activeToken_ = token;
    backEnd->setStartupDiagnostics(startupDiagnostics_);
    backEnd->setAutomaticCaptureRecoveryDeadline(automaticCaptureRecoveryDeadline_);
    std::weak_ptr<int> alive = alive_;
    std::exception_ptr error;
    try {
        auto starting = backEnd->startRecording(fileSet, recordMicrophone, recordSystemAudio, requestedMode,
                                                std::move(outputRouteProbe), readinessTimeoutSeconds);
        RecordingCaptureMetadata metadata = co_await starting;
        co_return metadata;
    } catch (...) {
        error = std::current_exception();
    }
    if (alive.lock() && activeToken_ == token) {
        active_ = nullptr;
        activeToken_.reset();
    }
    std::rethrow_exception(error);
}

QCoro::Task<RecordingStopMetadata> SessionRecordingDriver::stopRecording(bool afterCaptureFailure) {
    if (!active_) co_return RecordingStopMetadata::empty();
    const std::optional<UUID> token = activeToken_;
    std::weak_ptr<int> alive = alive_;
    auto stopping = active_->stopRecording(afterCaptureFailure);
    RecordingStopMetadata stop = co_await stopping;
    if (alive.lock() && activeToken_ == token) {
        active_ = nullptr;
        activeToken_.reset();
    }
    co_return stop;
}

std::optional<RecordingCommittedAudioExtent> SessionRecordingDriver::committedAudioExtent(
    RecordingCaptureTrack track) const {
    return active_ ? active_->committedAudioExtent(track) : std::nullopt;
}

QCoro::Task<bool> SessionRecordingDriver::verifyCommittedAudio(RecordingCaptureTrack track) {
    if (!active_) co_return false;
    auto verifying = active_->verifyCommittedAudio(track);
    co_return co_await verifying;
}

std::optional<RecordingCommittedAudioExtent> SessionRecordingDriver::committedRawMicrophoneExtent() const {
    return active_ ? active_->committedRawMicrophoneExtent() : std::nullopt;
}

bool SessionRecordingDriver::commitEchoCancellationFailover(const RecordingEchoCancellationFailover& failover) {
    return active_ && active_->commitEchoCancellationFailover(failover);
}

std::unique_ptr<AppleManagedRecordingCoordinator> makeProductionManagedCoordinator(
    std::shared_ptr<RecordingLiveAudioMeters> meters) {
    // The route sampler reads the sound server's device table.
    static const bool routeReaderInstalled = [] {
        CaptureRouteSampler::setSharedReader(
            [] { return CaptureRouteSampler::readRoute(*platform::audio::pulseAudioHardware()); });
        return true;
    }();
    (void)routeReaderInstalled;

    AppleManagedRecordingCoordinator::Dependencies d;
    d.meters = std::move(meters);
    d.safeguard = RecordingStorageSafeguard{};  // 256 MiB, checked every second
    d.microphoneRecorders = platform::audio::pulseAudioRecorderFactory();
    d.makeSystemRecorder = [](std::shared_ptr<CaptureHealthTelemetry> health) {
        // Our own sounds cannot be left out of a monitor stream; the flag is
        // still asked for, as on every system-audio capture.
        auto recorder = std::make_shared<ScreenCaptureKitSystemAudioRecorder>(
            true, ScreenCaptureKitSystemAudioRecorder::Configuration{48000, 2, 64, false});
        std::weak_ptr<CaptureHealthTelemetry> weak = health;
        recorder->setLeaseWaitHandler([weak](double seconds) {
            if (auto record = weak.lock()) record->recordLeaseWait(seconds);
        });
        return std::shared_ptr<SystemAudioRecording>(recorder);
    };
    d.resourceAdmission = &LocalSpeechResourceAdmission::shared();
    auto sleepPreventer = std::make_shared<platform::system::SessionSleepPreventer>(
        platform::system::SessionSleepPreventer::kRecordingActivityReason);
    d.sleepPrevention = {[sleepPreventer] { sleepPreventer->begin(); }, [sleepPreventer] { sleepPreventer->end(); }};
    return std::make_unique<AppleManagedRecordingCoordinator>(std::move(d));
}

}  // namespace velnor::capture
