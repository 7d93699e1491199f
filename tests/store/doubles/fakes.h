#pragma once

// Test doubles of the areas the session store reaches through interfaces.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/recording/startup_diagnostics.h"
#include "platform/async/continuation.h"
#include "store/session_store_dependencies.h"
#include "store/services/replication.h"

namespace velnor {
// The dictation driver's failure is opaque to the store; the double gives it a body.
struct RecordingCaptureFailure {};
}  // namespace velnor

namespace velnor::test {

// Shared log of calls, to check their order across doubles.
using CallLog = std::shared_ptr<std::vector<std::string>>;

struct FakeProbe : LiveAudioMeterProbe {};

// The recording driver on virtual time: a start or stop may be held open
// (hold...) until the test releases it, and each step can be made to fail.
class FakeRecordingDriver : public SessionRecordingDriving {
public:
    RecordingCapturePipeline pipeline = RecordingCapturePipeline::legacy;
    capture::RecordingDriverHandlers handlerSet;
    std::shared_ptr<capture::RecordingStartupDiagnostics> diagnostics;
    std::optional<uint32_t> deviceID;
    bool recording = false;
    std::optional<UUID> generation;
    std::vector<std::string> steps;  // "prepare", "start", "stop"
    // Failures to throw, and gates that hold a call until released.
    std::exception_ptr prepareError, startError;
    std::shared_ptr<platform::async::Promise<>> holdPrepare, holdStart, holdStop;
    // What a start returns and a stop reports.
    capture::RecordingCaptureMetadata startMetadata;
    capture::RecordingStopMetadata stopMetadata;
    // Called when a start succeeds (e.g. to write audio files).
    std::function<void(const capture::RecordingFileSet&)> onStarted;
    capture::RecordingFileSet lastFiles;
    // A start that fails after it recorded: called with its files, and the
    // stop that follows reports failedStartStop.
    std::function<void(const capture::RecordingFileSet&)> onFailedStart;
    std::optional<capture::RecordingStopMetadata> failedStartStop;
    std::optional<capture::RecordingStopMetadata> pendingFailedStartStop;
    // Whether a committed-audio check of a track passes; by default while recording.
    std::function<bool(RecordingCaptureTrack)> verifies;

    RecordingCapturePipeline capturePipeline() const override { return pipeline; }
    bool usesSystemManagedCapture() const override { return pipeline != RecordingCapturePipeline::legacy; }
    std::shared_ptr<capture::RecordingStartupDiagnostics> startupDiagnostics() const override { return diagnostics; }
    void setStartupDiagnostics(std::shared_ptr<capture::RecordingStartupDiagnostics> d) override {
        diagnostics = std::move(d);
    }
    std::shared_ptr<capture::CaptureHealthTelemetry> captureHealth;
    std::shared_ptr<capture::CaptureHealthTelemetry> activeCaptureHealth() const override { return captureHealth; }
    void setAutomaticCaptureRecoveryDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
    capture::RecordingDriverHandlers& handlers() override { return handlerSet; }
    std::shared_ptr<capture::RecordingLiveAudioMeters> meters = std::make_shared<capture::RecordingLiveAudioMeters>();
    std::shared_ptr<capture::RecordingLiveAudioMeters> liveAudioMeters() const override { return meters; }
    std::optional<uint32_t> microphoneDeviceID() const override { return deviceID; }
    void setMicrophoneDeviceID(std::optional<uint32_t> id) override { deviceID = id; }
    bool isRecording() const override { return recording; }
    std::optional<UUID> captureGeneration() const override { return generation; }
    RecordingEchoCancellationMode mode = RecordingEchoCancellationMode::disabled;
    RecordingEchoCancellationMode echoCancellationMode() const override { return mode; }
    bool activeCaptureIncludesMicrophone() const override { return recording; }
    bool activeCaptureIncludesSystemAudio() const override { return recording; }
    QCoro::Task<void> prewarmMicrophoneRoute(double) override { co_return; }
    QCoro::Task<void> prepareCapture(bool, double) override {
        steps.push_back("prepare");
        if (auto hold = holdPrepare) co_await *hold;
        if (prepareError) std::rethrow_exception(prepareError);
    }
    // The microphone that fails to start, as a device that vanished would.
    std::optional<uint32_t> refusedDeviceID;
    // The running mode follows the request, turned off by a probe that does
    // not see the built-in speakers, as the legacy back end does.
    bool modeFollowsRequest = false;
    QCoro::Task<capture::RecordingCaptureMetadata> startRecording(const capture::RecordingFileSet& files, bool, bool,
                                                                  RecordingEchoCancellationMode requested,
                                                                  capture::OutputRouteProbe probe, double) override {
        steps.push_back("start");
        const auto copy = files;
        if (recording) throw capture::RecordingStartError(capture::RecordingStartError::Kind::recorderUnavailable,
                                                          capture::kCaptureAttemptStillActive);
        if (auto hold = holdStart) co_await *hold;
        if (startError) {
            if (onFailedStart) onFailedStart(copy);
            pendingFailedStartStop = failedStartStop;
            std::rethrow_exception(startError);
        }
        if (refusedDeviceID && deviceID == refusedDeviceID)
            throw capture::RecordingStartError(capture::RecordingStartError::Kind::microphoneUnavailable);
        if (modeFollowsRequest) {
            mode = requested;
            if (requested == RecordingEchoCancellationMode::active && probe) {
                auto probing = probe();
                const auto seen = co_await probing;
                if (seen.headphoneStatus != capture::HeadphoneStatusKind::notConnected ||
                    seen.route != capture::AudioOutputTelemetryRoute::builtInSpeakers)
                    mode = RecordingEchoCancellationMode::disabled;
            }
        }
        recording = true;
        generation = UUID::random();
        lastFiles = copy;
        if (onStarted) onStarted(copy);
        auto metadata = startMetadata;
        metadata.capturePipeline = pipeline;
        metadata.therapistTrackURL = copy.therapistTrackURL;
        metadata.clientTrackURL = copy.clientTrackURL;
        if (modeFollowsRequest) metadata.echoCancellationMode = mode;
        co_return metadata;
    }
    QCoro::Task<capture::RecordingStopMetadata> stopRecording(bool) override {
        steps.push_back("stop");
        if (auto hold = holdStop) co_await *hold;
        if (!recording) {
            auto failed = pendingFailedStartStop.value_or(capture::RecordingStopMetadata::empty());
            pendingFailedStartStop.reset();
            co_return failed;
        }
        recording = false;
        generation.reset();
        auto stop = stopMetadata;
        co_return stop;
    }
    std::optional<capture::RecordingCommittedAudioExtent> committedAudioExtent(RecordingCaptureTrack) const override {
        return std::nullopt;
    }
    QCoro::Task<bool> verifyCommittedAudio(RecordingCaptureTrack track) override {
        co_return recording && (!verifies || verifies(track));
    }
    std::optional<capture::RecordingCommittedAudioExtent> committedRawMicrophoneExtent() const override {
        return std::nullopt;
    }
    // Whether a fail-open hand-off commits; each commit asked is kept.
    bool commitsFailover = false;
    std::vector<RecordingEchoCancellationFailover> failoverCommits;
    bool commitEchoCancellationFailover(const RecordingEchoCancellationFailover& f) override {
        failoverCommits.push_back(f);
        return commitsFailover;
    }
};

class FakeMeters : public ForegroundAudioMeters {
public:
    explicit FakeMeters(CallLog log) : log_(std::move(log)) {}
    std::shared_ptr<RecordingLiveAudioMeters> live;
    std::shared_ptr<LiveAudioMeterProbe> dictation = std::make_shared<FakeProbe>();
    std::optional<UUID> failedGeneration;
    int refreshes = 0;
    std::vector<ForegroundAudioMeterDemand> demands;
    int reconciliations = 0;
    std::function<void()> onReconcile;  // sees what a start did before it suspended the preview
    std::shared_ptr<RecordingLiveAudioMeters> recordingMeters() const override { return live; }
    void setRecordingMeters(std::shared_ptr<RecordingLiveAudioMeters> meters) override { live = std::move(meters); }
    std::shared_ptr<LiveAudioMeterProbe> dictationProbe() const override { return dictation; }
    void handleRecordingSystemAudioEvent(const SystemAudioCaptureEvent& e) override {
        log_->push_back("meters:" + e.captureGeneration.uuidString());
    }
    void setFailedRecordingGeneration(std::optional<UUID> g) override { failedGeneration = g; }
    std::optional<UUID> failedRecordingGeneration() const override { return failedGeneration; }
    void refreshPresentation() override { ++refreshes; }
    std::optional<ForegroundAudioMeterDemand> demand() const override {
        return demands.empty() ? std::nullopt : std::optional(demands.back());
    }
    void setDemand(const ForegroundAudioMeterDemand& d) override { demands.push_back(d); }
    QCoro::Task<void> reconcileMonitoring() override {
        ++reconciliations;
        if (onReconcile) onReconcile();
        co_return;
    }

private:
    CallLog log_;
};

class FakeDictationDriver : public DictationRecordingDriver {
public:
    std::function<RecordingCapturePipeline()> selection;
    RecordingStorageSafeguard safeguard;
    std::shared_ptr<LiveAudioMeterProbe> probe;
    std::function<void(double)> level;
    std::function<void(const RecordingCaptureFailure&)> writeFailure;
    std::function<void()> formatChange;
    void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> p) override { probe = std::move(p); }
    void setLevelHandler(std::function<void(double)> h) override { level = std::move(h); }
    void setWriteFailureHandler(std::function<void(const RecordingCaptureFailure&)> h) override {
        writeFailure = std::move(h);
    }
    void setInputFormatChangeHandler(std::function<void()> h) override { formatChange = std::move(h); }
    std::optional<uint32_t> microphoneDeviceID;
    void setMicrophoneDeviceID(std::optional<uint32_t> id) override { microphoneDeviceID = id; }

    // The capture: each call is logged; a start can be held or refused.
    std::vector<std::string> captureCalls;
    bool capturing = false;
    std::exception_ptr startError;
    std::shared_ptr<platform::async::Promise<>> holdStart;
    std::shared_ptr<platform::async::Promise<>> holdVerify;
    DictationFrameVerification verification{DictationFrameVerification::Outcome::stable, std::nullopt};
    capture::RecorderWriteDiagnostics stopDiagnostics;
    std::optional<double> committedSeconds;
    QCoro::Task<void> start(std::optional<std::string>, int, RecordingCapturePipeline) override {
        captureCalls.push_back("start");
        if (auto hold = holdStart) co_await *hold;
        if (startError) std::rethrow_exception(startError);
        capturing = true;
    }
    QCoro::Task<DictationFrameVerification> verifyStartupFrames(bool, double) override {
        captureCalls.push_back("verify");
        if (auto hold = holdVerify) co_await *hold;
        co_return DictationFrameVerification(verification);
    }
    QCoro::Task<capture::RecorderWriteDiagnostics> stop() override {
        captureCalls.push_back("stop");
        capturing = false;
        co_return capture::RecorderWriteDiagnostics(stopDiagnostics);
    }
    std::optional<double> committedDurationSeconds() const override { return committedSeconds; }
    std::shared_ptr<capture::CaptureHealthTelemetry> captureHealth;  // a system-managed capture's
    std::shared_ptr<capture::CaptureHealthTelemetry> captureHealthForActiveSegment() const override {
        return captureHealth;
    }
    // The start-up diagnostics the store attached, and every one it set.
    std::shared_ptr<capture::RecordingStartupDiagnostics> startupDiagnostics;
    int startupDiagnosticsSets = 0;
    void setStartupDiagnostics(std::shared_ptr<capture::RecordingStartupDiagnostics> d) override {
        startupDiagnostics = std::move(d);
        ++startupDiagnosticsSets;
    }
};

class FakeDeviceObserver : public CoreAudioDeviceObserver {
public:
    int stops = 0;
    void stop() override {
        ++stops;
        observing = false;
    }
    bool observing = false;
    bool monitoringHealthy = false;
    bool isObserving() const override { return observing; }
    bool isOutputRouteMonitoringHealthy() const override { return monitoringHealthy; }
    std::function<void()> onChange;
    std::function<void(const CoreAudioOutputRouteMonitoringState&)> onHealth;
};

class FakeSleepPreventer : public SessionSleepPreventer {
public:
    explicit FakeSleepPreventer(std::string reason) : reason_(std::move(reason)) {}
    const std::string& activityReason() const override { return reason_; }
    void beginActivity() override { active_ = true; }
    void endActivity() override { active_ = false; }
    bool isActive() const override { return active_; }

private:
    std::string reason_;
    bool active_ = false;
};

struct FakeArbiter : LocalSpeechInferenceArbiter {};
struct FakeSummaryCoordinator : AdditionalContextSummaryCoordinator {};

class FakeComponentFactory : public StoreComponentFactory {
public:
    explicit FakeComponentFactory(CallLog log) : log_(std::move(log)) {}
    std::shared_ptr<FakeMeters> meters;
    std::shared_ptr<FakeDictationDriver> dictation;
    std::shared_ptr<FakeDeviceObserver> observer;
    std::shared_ptr<FakeSleepPreventer> sleepPreventer;

    std::shared_ptr<ForegroundAudioMeters> makeForegroundAudioMeters() override {
        return meters = std::make_shared<FakeMeters>(log_);
    }
    std::shared_ptr<DictationRecordingDriver> makeDictationRecorder(std::function<RecordingCapturePipeline()> selection,
                                                                    RecordingStorageSafeguard safeguard) override {
        dictation = std::make_shared<FakeDictationDriver>();
        dictation->selection = std::move(selection);
        dictation->safeguard = std::move(safeguard);
        return dictation;
    }
    std::shared_ptr<CoreAudioDeviceObserver> makeDeviceObserver(
        std::function<void()> onChange,
        std::function<void(const CoreAudioOutputRouteMonitoringState&)> onHealth) override {
        observer = std::make_shared<FakeDeviceObserver>();
        observer->onChange = std::move(onChange);
        observer->onHealth = std::move(onHealth);
        return observer;
    }
    std::shared_ptr<SessionSleepPreventer> makeSleepPreventer(std::string reason) override {
        return sleepPreventer = std::make_shared<FakeSleepPreventer>(std::move(reason));
    }
    std::shared_ptr<LocalSpeechInferenceArbiter> makeInferenceArbiter() override {
        return std::make_shared<FakeArbiter>();
    }
    std::shared_ptr<AdditionalContextSummaryCoordinator> makeSummaryCoordinator() override {
        return std::make_shared<FakeSummaryCoordinator>();
    }

private:
    CallLog log_;
};

class FakePermissionManager : public PermissionManager {
public:
    explicit FakePermissionManager(CallLog log) : log_(std::move(log)) {}
    void handleSystemAudioCaptureEvent(const SystemAudioCaptureEvent& e) override {
        log_->push_back("permissions:" + e.captureGeneration.uuidString());
    }

private:
    CallLog log_;
};

class FakeAdditionalContextFileStore : public ClientAdditionalContextFileStore {
public:
    int purges = 0;
    void purgeStaging() override { ++purges; }
    void removeClientFolder(const UUID&) override {}
    void deleteFile(const UUID&, const std::string&, const UUID&) override {}
};

class FakeReplicaSaveIntegration : public ReplicaSaveIntegration {
public:
    explicit FakeReplicaSaveIntegration(CallLog log) : log_(std::move(log)) {}
    bool failCapture = false;
    void capturePendingSave(platform::persistence::ModelContext& context) override {
        log_->push_back(std::string("capture:") + (context.hasChanges() ? "changes" : "none"));
        if (failCapture) throw std::runtime_error("journal capture failed");
    }
    void clearStagedChanges() override { log_->push_back("clearStaged"); }
    void didCommit() override { log_->push_back("didCommit"); }
    void stageSessionDeletion(const UUID& id, bool automatic, bool exact) override {
        log_->push_back("stageSession:" + id.uuidString() + (automatic ? ":automatic" : ":manual") +
                        (exact ? ":exact" : ":inexact"));
    }
    void stageClientDeletion(const UUID& id) override { log_->push_back("stageClient:" + id.uuidString()); }
    void recoverBootRecoveryIntents() override { log_->push_back("recoverIntents"); }
    QCoro::Task<void> clearSavedRequests() override {
        log_->push_back("clearSavedRequests");
        co_return;
    }

private:
    CallLog log_;
};

struct FakeCloudSyncController : CloudSyncController {};

}  // namespace velnor::test
