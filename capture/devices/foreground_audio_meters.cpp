#include "capture/devices/foreground_audio_meters.h"

#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "capture/devices/audio_level_monitor.h"
#include "capture/devices/audio_level_sources.h"
#include "capture/devices/input_level_monitor.h"
#include "platform/async/sleep.h"
#include "platform/async/task_handle.h"
#include "platform/audio/host_time.h"
#include "platform/audio/system_audio_capture.h"
#include "platform/system/system.h"

namespace velnor::capture {

using platform::foundation::UUID;
using Status = ForegroundAudioSourceStatus;
using Kind = ForegroundAudioCapture::Kind;
using EventKind = SystemAudioCaptureEvent::Kind;

QCoro::Task<void> ForegroundAudioMeters::reconcileMonitoring() { co_return; }

const char* foregroundAudioSourceName(ForegroundAudioSource source) {
    return source == ForegroundAudioSource::microphone ? "Mic" : "System";
}

const char* foregroundAudioStatusText(ForegroundAudioSourceStatus status) {
    switch (status) {
    case Status::idle: return "Not monitoring";
    case Status::unknown: return "Access needs to be checked";
    case Status::permissionRequired: return "Permission required";
    case Status::starting: return "Starting audio";
    case Status::active: return "Listening";
    case Status::unavailable: return "Audio unavailable";
    }
    return "";
}

double foregroundAudioBarValue(double level) {
    if (!std::isfinite(level) || level <= 0) return 0;
    return std::round(std::min(level, 1.0) * 32) / 32;
}

double foregroundAudioRefreshInterval(bool savingPower) { return savingPower ? 0.3 : 0.125; }

namespace {

constexpr uint64_t kFreshLevelNanos = 1'000'000'000;

// What the level monitor is to run.
struct PreviewKey {
    bool microphone = false;
    bool system = false;
    std::optional<uint32_t> deviceID;
    bool operator==(const PreviewKey&) const = default;
};

bool isFresh(uint64_t levelHostTime, uint64_t now) {
    return levelHostTime != 0 && levelHostTime <= now &&
           platform::audio::hostTimeToNanos(now - levelHostTime) < kFreshLevelNanos;
}

void appendBar(ForegroundAudioSourcePresentation& p, double level) {
    for (size_t i = 0; i + 1 < p.bars.size(); ++i) p.bars[i] = p.bars[i + 1];
    p.bars.back() = foregroundAudioBarValue(level);
}

ForegroundAudioSourcePresentation zeroBars(Status status) {
    ForegroundAudioSourcePresentation p;
    p.status = status;
    return p;
}

bool isBlocked(MicrophonePermissionState permission) {
    return permission == MicrophonePermissionState::notDetermined || permission == MicrophonePermissionState::denied ||
           permission == MicrophonePermissionState::restricted;
}

class Meters final : public ForegroundAudioMeters, public std::enable_shared_from_this<Meters> {
public:
    Meters(std::shared_ptr<AudioLevelMonitor> monitor, ForegroundAudioMetersOptions options)
        : monitor_(std::move(monitor)), options_(std::move(options)) {
        if (!options_.savingPower) {
            options_.savingPower = [] {
                const auto state = platform::system::SystemInfo().thermalState();
                return state == platform::system::ThermalState::serious ||
                       state == platform::system::ThermalState::critical;
            };
        }
    }

    void installMonitorHandlers() {
        std::weak_ptr<Meters> weak = shared_from_this();
        monitor_->metersDidChange = [weak](const RecordingMeters& levels) {
            if (auto self = weak.lock()) self->previewLevels_ = levels;
        };
        monitor_->microphoneStatusDidChange = [weak](Status status) {
            if (auto self = weak.lock()) {
                self->microphonePreviewStatus_ = status;
                self->refreshPresentation();
            }
        };
        monitor_->systemAudioCaptureEventHandler = [weak](const SystemAudioCaptureEvent& event) {
            auto self = weak.lock();
            if (!self) return;
            if (self->options_.permissionEventHandler) self->options_.permissionEventHandler(event);
            self->handlePreviewSystemAudioEvent(event);
        };
    }

    ForegroundAudioMetersPresentation presentation() const override { return presentation_; }

    uint64_t observePresentation(std::function<void()> onChange) override {
        const uint64_t token = nextObserver_++;
        observers_[token] = std::move(onChange);
        return token;
    }
    void removePresentationObserver(uint64_t token) override { observers_.erase(token); }

    std::shared_ptr<LiveAudioMeterProbe> dictationProbe() const override { return dictationProbe_; }
    std::shared_ptr<RecordingLiveAudioMeters> recordingMeters() const override { return recordingMeters_; }
    void setRecordingMeters(std::shared_ptr<RecordingLiveAudioMeters> meters) override {
        recordingMeters_ = std::move(meters);
    }
    std::optional<ForegroundAudioMeterDemand> demand() const override { return demand_; }
    std::optional<UUID> failedRecordingGeneration() const override { return failedRecordingGeneration_; }
    void setFailedRecordingGeneration(std::optional<UUID> generation) override {
        failedRecordingGeneration_ = generation;
    }

    void setDemand(const ForegroundAudioMeterDemand& demand) override {
        // An equal demand still passes while the preview is suspended: that
        // is how a suspension ends.
        if (demand_ == demand && !previewSuspended_) return;
        demand_ = demand;
        if (demand.systemPermission == ScreenCaptureKitPermissionState::notGranted)
            hasSuccessfulSystemCaptureThisLaunch_ = false;
        previewSuspended_ = demand.capture.kind == Kind::transition;
        ++revision_;
        configureProbes();
        if (demand.visible) {
            startClock();
        } else {
            clock_.reset();
            publish({zeroBars(Status::idle), zeroBars(Status::idle)});
        }
        scheduleReconciliation();
        refreshPresentation();
    }

    QCoro::Task<void> reconcileMonitoring() override {
        auto self = shared_from_this();
        previewSuspended_ = true;
        ++revision_;
        configureProbes();
        scheduleReconciliation();
        if (reconciliation_ && !reconciliation_->isFinished()) {
            auto running = reconciliation_->result();
            co_await running;
        }
    }

    void handleRecordingSystemAudioEvent(const SystemAudioCaptureEvent& event) override {
        const auto& id = event.captureGeneration;
        switch (event.kind) {
        case EventKind::starting:
            recordingSystemCaptureID_ = id;
            recordingSystemUnavailable_ = false;
            break;
        case EventKind::started:
            if (recordingSystemCaptureID_ != id) return;
            hasSuccessfulSystemCaptureThisLaunch_ = true;
            break;
        case EventKind::stopped:
            if (recordingSystemCaptureID_ != id) return;
            recordingSystemCaptureID_.reset();
            break;
        case EventKind::failed:
            if (recordingSystemCaptureID_ != id || isDeliberateShutdown(event)) return;
            recordingSystemUnavailable_ = true;
            if (isUserDeclined(event)) hasSuccessfulSystemCaptureThisLaunch_ = false;
            break;
        }
        refreshPresentation();
    }

    void refreshPresentation() override {
        if (!demand_ || !demand_->visible) return;
        const auto& d = *demand_;
        const uint64_t now = platform::audio::currentHostTime(options_.clock.get());
        auto m = presentation_.microphone;
        auto s = presentation_.system;

        if (d.capture.kind == Kind::transition || previewSuspended_) {
            m = zeroBars(Status::starting);
            s = zeroBars(Status::starting);
        } else {
            // Microphone.
            if (d.capture.kind == Kind::dictation || d.capture.isRecordingWithMicrophone()) {
                m.status = Status::active;
                std::shared_ptr<LiveAudioMeterProbe> probe =
                    d.capture.kind == Kind::dictation ? dictationProbe_
                                                      : (recordingMeters_ ? recordingMeters_->microphone : nullptr);
                appendBar(m, probeLevel(probe, now));
            } else if (d.microphonePermission == MicrophonePermissionState::unknown) {
                m = zeroBars(Status::unknown);
            } else if (d.microphonePermission == MicrophonePermissionState::authorized) {
                m.status = microphonePreviewStatus_;
                // A preview that is not active keeps its bars decaying.
                const bool live = m.status == Status::active && isFresh(monitor_->microphoneLevelHostTime(), now);
                appendBar(m, live ? previewLevels_.micLevel : 0);
            } else {
                m = zeroBars(Status::permissionRequired);
            }
            // System audio.
            if (d.capture.isRecordingWithSystemAudio()) {
                if (recordingSystemUnavailable_) {
                    s = zeroBars(Status::unavailable);
                } else {
                    s.status = Status::active;
                    appendBar(s, probeLevel(recordingMeters_ ? recordingMeters_->system : nullptr, now));
                }
            } else if (systemPreviewAllowed(d)) {
                s.status = systemPreviewStatus_;
                const bool live = s.status == Status::active && isFresh(monitor_->systemLevelHostTime(), now);
                appendBar(s, live ? previewLevels_.systemLevel : 0);
            } else {
                s = zeroBars(d.systemPermission == ScreenCaptureKitPermissionState::unknown ? Status::unknown
                                                                                           : Status::permissionRequired);
            }
        }
        if (d.capture.kind == Kind::recording && failedRecordingGeneration_ == d.capture.generation) {
            if (d.capture.microphone) m = zeroBars(Status::unavailable);
            if (d.capture.system) s = zeroBars(Status::unavailable);
        }
        if (isBlocked(d.microphonePermission)) m = zeroBars(Status::permissionRequired);
        if (d.systemPermission == ScreenCaptureKitPermissionState::notGranted) s = zeroBars(Status::permissionRequired);
        publish({m, s});
    }

    bool wantsMicrophonePreview() const override {
        return demand_ && demand_->visible && demand_->capture.kind != Kind::transition &&
               demand_->capture.kind != Kind::dictation && !demand_->capture.isRecordingWithMicrophone() &&
               demand_->microphonePermission == MicrophonePermissionState::authorized;
    }

    bool wantsSystemPreview() const override {
        return demand_ && demand_->visible && demand_->capture.kind != Kind::transition &&
               !demand_->capture.isRecordingWithSystemAudio() && systemPreviewAllowed(*demand_);
    }

    void retryPreview() override {
        if (!wantsMicrophonePreview() && !wantsSystemPreview()) return;
        // Forgetting what runs makes the reconciliation stop and start the monitor.
        previewKey_.reset();
        ++revision_;
        scheduleReconciliation();
    }

private:
    static bool isDeliberateShutdown(const SystemAudioCaptureEvent& event) {
        return event.interruption && event.interruption->phase == RecordingCaptureInterruptionPhase::deliberateShutdown;
    }
    static bool isUserDeclined(const SystemAudioCaptureEvent& event) {
        return event.interruption && event.interruption->errorDomain == platform::audio::kSCStreamErrorDomain &&
               event.interruption->errorCode == int64_t(platform::audio::SCStreamErrorCode::userDeclined);
    }

    bool systemPreviewAllowed(const ForegroundAudioMeterDemand& d) const {
        return d.systemPermission == ScreenCaptureKitPermissionState::granted ||
               (d.systemPermission == ScreenCaptureKitPermissionState::unknown && hasSuccessfulSystemCaptureThisLaunch_);
    }

    double refreshInterval() const { return foregroundAudioRefreshInterval(options_.savingPower()); }

    static double probeLevel(const std::shared_ptr<LiveAudioMeterProbe>& probe, uint64_t now) {
        if (!probe) return 0;
        const auto sample = probe->sample();
        return sample && isFresh(sample->hostTime, now) ? sample->level : 0;
    }

    void publish(const ForegroundAudioMetersPresentation& next) {
        if (next == presentation_) return;
        presentation_ = next;
        std::vector<std::function<void()>> observers;
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
        for (const auto& observer : observers) observer();
    }

    void handlePreviewSystemAudioEvent(const SystemAudioCaptureEvent& event) {
        const auto& id = event.captureGeneration;
        switch (event.kind) {
        case EventKind::starting:
            systemCaptureID_ = id;
            systemPreviewStatus_ = Status::starting;
            break;
        case EventKind::started:
            if (systemCaptureID_ != id || systemPreviewStatus_ != Status::starting) return;
            systemPreviewStatus_ = Status::active;
            hasSuccessfulSystemCaptureThisLaunch_ = true;
            break;
        case EventKind::stopped:
            if (systemCaptureID_ != id) return;
            systemCaptureID_.reset();
            if (systemPreviewStatus_ != Status::unavailable) systemPreviewStatus_ = Status::idle;
            break;
        case EventKind::failed:
            if (systemCaptureID_ != id || isDeliberateShutdown(event)) return;
            systemPreviewStatus_ = Status::unavailable;
            if (isUserDeclined(event)) hasSuccessfulSystemCaptureThisLaunch_ = false;
            previewLevels_.systemLevel = 0;
            break;
        }
        refreshPresentation();
    }

    void configureProbes() {
        const bool active = demand_ && demand_->visible && demand_->capture.kind != Kind::transition && !previewSuspended_;
        const double t = refreshInterval();
        if (recordingMeters_) {
            if (recordingMeters_->microphone)
                recordingMeters_->microphone->configure(active && demand_->capture.isRecordingWithMicrophone(), t);
            if (recordingMeters_->system)
                recordingMeters_->system->configure(active && demand_->capture.isRecordingWithSystemAudio(), t);
        }
        dictationProbe_->configure(active && demand_->capture.kind == Kind::dictation, t);
    }

    std::optional<PreviewKey> desiredPreviewKey() const {
        if (!demand_ || previewSuspended_ || !demand_->visible) return std::nullopt;
        const auto& d = *demand_;
        const bool transition = d.capture.kind == Kind::transition;
        PreviewKey key;
        key.system = !transition && !d.capture.isRecordingWithSystemAudio() && systemPreviewAllowed(d);
        key.microphone = !transition && d.capture.kind != Kind::dictation && !d.capture.isRecordingWithMicrophone() &&
                         d.microphonePermission == MicrophonePermissionState::authorized;
        if (key.microphone) key.deviceID = d.microphoneDeviceID;
        if (!key.microphone && !key.system) return std::nullopt;
        return key;
    }

    void scheduleReconciliation() {
        if (reconciliation_ && !reconciliation_->isFinished()) return;
        std::weak_ptr<Meters> weak = shared_from_this();
        reconciliation_ = platform::async::TaskHandle<>::start(
            [weak](platform::async::CancellationToken token) -> QCoro::Task<void> {
                for (;;) {
                    auto self = weak.lock();
                    if (!self || token.isCancelled()) co_return;
                    const uint64_t r = self->revision_;
                    const auto want = self->desiredPreviewKey();
                    auto monitor = self->monitor_;
                    const bool restart = want != self->previewKey_ || (!want && monitor->isMonitoring());
                    if (!restart) co_return;
                    self->previewKey_.reset();
                    self->systemCaptureID_.reset();
                    self.reset();
                    auto stopping = monitor->stop();
                    co_await stopping;
                    self = weak.lock();
                    if (!self) co_return;
                    self->previewLevels_ = {};
                    self->microphonePreviewStatus_ = Status::idle;
                    self->systemPreviewStatus_ = Status::idle;
                    if (self->revision_ != r) continue;
                    if (!want) {
                        self->refreshPresentation();
                        if (self->revision_ == r) co_return;
                        continue;
                    }
                    self->previewKey_ = want;
                    // A start that a newer demand made obsolete opens no device.
                    auto isCurrent = [weak, r, key = *want] {
                        auto meters = weak.lock();
                        return meters && meters->revision_ == r && meters->desiredPreviewKey() == key;
                    };
                    self.reset();
                    auto starting = monitor->start(want->deviceID, want->microphone, want->system, isCurrent);
                    co_await starting;
                    self = weak.lock();
                    if (!self) co_return;
                    self->refreshPresentation();
                    if (self->revision_ == r) co_return;
                }
            });
    }

    void startClock() {
        if (clock_ && !clock_->isFinished()) return;
        std::weak_ptr<Meters> weak = shared_from_this();
        clock_ = platform::async::TaskHandle<>::start([weak](platform::async::CancellationToken token) -> QCoro::Task<void> {
            for (;;) {
                auto self = weak.lock();
                if (!self || token.isCancelled()) co_return;
                const double t = self->refreshInterval();
                self->configureProbes();
                self->refreshPresentation();
                auto clock = self->options_.clock;
                self.reset();
                try {
                    auto sleeping = platform::async::sleepFor(
                        std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(t)),
                        token, clock);
                    co_await sleeping;
                } catch (const platform::async::CancellationError&) {
                    co_return;
                }
            }
        });
    }

    const std::shared_ptr<AudioLevelMonitor> monitor_;
    ForegroundAudioMetersOptions options_;
    const std::shared_ptr<LiveAudioMeterProbe> dictationProbe_ = std::make_shared<LiveAudioMeterProbe>();
    ForegroundAudioMetersPresentation presentation_;
    std::map<uint64_t, std::function<void()>> observers_;
    uint64_t nextObserver_ = 1;
    std::shared_ptr<RecordingLiveAudioMeters> recordingMeters_;
    std::optional<ForegroundAudioMeterDemand> demand_;
    uint64_t revision_ = 0;                              // every change of what the preview should run
    bool previewSuspended_ = false;                      // the preview keeps off the devices
    std::optional<PreviewKey> previewKey_;               // what the monitor was last started with
    std::optional<platform::async::TaskHandle<>> reconciliation_;
    std::optional<platform::async::TaskHandle<>> clock_;
    RecordingMeters previewLevels_;                      // last levels the monitor reported
    std::optional<UUID> systemCaptureID_;                // the preview's system capture
    bool hasSuccessfulSystemCaptureThisLaunch_ = false;
    std::optional<UUID> recordingSystemCaptureID_;       // the recording's system capture
    bool recordingSystemUnavailable_ = false;
    std::optional<UUID> failedRecordingGeneration_;
    Status microphonePreviewStatus_ = Status::idle;
    Status systemPreviewStatus_ = Status::idle;
};

}  // namespace

std::shared_ptr<ForegroundAudioMeters> makeForegroundAudioMeters(std::shared_ptr<AudioLevelMonitor> monitor,
                                                                 ForegroundAudioMetersOptions options) {
    auto meters = std::make_shared<Meters>(std::move(monitor), std::move(options));
    meters->installMonitorHandlers();
    return meters;
}

std::shared_ptr<ForegroundAudioMeters> makeSystemForegroundAudioMeters(ForegroundAudioMetersOptions options) {
    auto monitor = std::make_shared<AudioLevelMonitor>(makeCoreAudioInputLevelMonitor(), makeSystemAudioLevelSource());
    return makeForegroundAudioMeters(std::move(monitor), std::move(options));
}

}  // namespace velnor::capture
