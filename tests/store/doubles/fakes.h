#pragma once

// Test doubles of the areas the session store reaches through interfaces.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/session_store_dependencies.h"
#include "store/services/replication.h"

namespace velnor {
// The events are opaque to the store; the doubles give them a body.
struct SystemAudioCaptureEvent {
    int serial = 0;
};
struct RecordingCoordinatorFailure {};
struct RecordingEchoCancellationFailover {};
struct MicrophoneCaptureInterruption {};
struct MicrophoneRouteRecoveryRequest {};
struct RecordingCaptureFailure {};
}  // namespace velnor

namespace velnor::test {

// Shared log of calls, to check their order across doubles.
using CallLog = std::shared_ptr<std::vector<std::string>>;

struct FakeProbe : LiveAudioMeterProbe {};

class FakeRecordingDriver : public SessionRecordingDriving {
public:
    RecordingCapturePipeline pipeline = RecordingCapturePipeline::legacy;
    std::optional<RecordingLiveAudioMeters> meters;
    std::function<void(const SystemAudioCaptureEvent&)> systemAudio;
    std::function<void(const RecordingCoordinatorFailure&)> didFail;
    std::function<void(std::shared_ptr<const RecordingEchoCancellationFailover>)> failOpen;
    std::function<void(const MicrophoneCaptureInterruption&)> stall;
    std::function<void(const MicrophoneRouteRecoveryRequest&)> routeRecovery;
    std::vector<std::string> setterOrder;

    RecordingCapturePipeline capturePipeline() const override { return pipeline; }
    void setLiveAudioMeters(std::optional<RecordingLiveAudioMeters> m) override { meters = std::move(m); }
    void setSystemAudioCaptureEventHandler(std::function<void(const SystemAudioCaptureEvent&)> h) override {
        systemAudio = std::move(h);
        setterOrder.push_back("systemAudioCaptureEventHandler");
    }
    void setRecordingDidFail(std::function<void(const RecordingCoordinatorFailure&)> h) override {
        didFail = std::move(h);
        setterOrder.push_back("recordingDidFail");
    }
    void setEchoCancellationDidFailOpen(
        std::function<void(std::shared_ptr<const RecordingEchoCancellationFailover>)> h) override {
        failOpen = std::move(h);
        setterOrder.push_back("echoCancellationDidFailOpen");
    }
    void setMicrophoneCaptureDidStall(std::function<void(const MicrophoneCaptureInterruption&)> h) override {
        stall = std::move(h);
        setterOrder.push_back("microphoneCaptureDidStall");
    }
    void setMicrophoneRouteRecoveryRequested(std::function<void(const MicrophoneRouteRecoveryRequest&)> h) override {
        routeRecovery = std::move(h);
        setterOrder.push_back("microphoneRouteRecoveryRequested");
    }
};

class FakeMeters : public ForegroundAudioMeters {
public:
    explicit FakeMeters(CallLog log) : log_(std::move(log)) {}
    RecordingLiveAudioMeters live{std::make_shared<FakeProbe>(), std::make_shared<FakeProbe>()};
    std::shared_ptr<LiveAudioMeterProbe> dictation = std::make_shared<FakeProbe>();
    RecordingLiveAudioMeters recordingMeters() const override { return live; }
    std::shared_ptr<LiveAudioMeterProbe> dictationProbe() const override { return dictation; }
    void handleRecordingSystemAudioEvent(const SystemAudioCaptureEvent& e) override {
        log_->push_back("meters:" + std::to_string(e.serial));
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
};

class FakeDeviceObserver : public CoreAudioDeviceObserver {
public:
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
        log_->push_back("permissions:" + std::to_string(e.serial));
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
