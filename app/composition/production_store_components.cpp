#include "app/composition/production_store_components.h"

#include "capture/devices/device_observer.h"
#include "capture/devices/foreground_audio_meters.h"
#include "capture/devices/input_device_listing.h"
#include "platform/audio/pulse_audio.h"
#include "platform/system/process_activity.h"
#include "speech/admission/local_speech_inference_arbiter.h"
#include "store/dictation/recording_driver.h"
#include "store/recording/recorded_audio_preparation.h"

namespace velnor {

namespace {

// The store's sleep preventer over the system activity that keeps the
// machine awake.
class SystemSleepPreventer final : public SessionSleepPreventer {
public:
    explicit SystemSleepPreventer(std::string reason) : preventer_(std::move(reason)) {}
    const std::string& activityReason() const override { return preventer_.activityReason(); }
    void beginActivity() override { preventer_.begin(); }
    void endActivity() override { preventer_.end(); }
    bool isActive() const override { return preventer_.isHoldingActivity(); }

private:
    platform::system::SessionSleepPreventer preventer_;
};

}  // namespace

ProductionStoreComponentFactory::ProductionStoreComponentFactory(
    std::shared_ptr<LocalSpeechInferenceArbiter> arbiter, std::shared_ptr<platform::audio::AudioHardware> hardware)
    : arbiter_(arbiter ? std::move(arbiter) : std::make_shared<LocalSpeechInferenceArbiter>()),
      hardware_(hardware ? std::move(hardware) : platform::audio::pulseAudioHardware()) {}

ProductionStoreComponentFactory::~ProductionStoreComponentFactory() = default;

std::shared_ptr<ForegroundAudioMeters> ProductionStoreComponentFactory::makeForegroundAudioMeters() {
    return capture::makeSystemForegroundAudioMeters();
}

std::shared_ptr<DictationRecordingDriver> ProductionStoreComponentFactory::makeDictationRecorder(
    std::function<RecordingCapturePipeline()> selection, RecordingStorageSafeguard safeguard) {
    return std::make_shared<MicrophoneDictationRecordingDriver>(std::move(selection), std::move(safeguard));
}

std::shared_ptr<CoreAudioDeviceObserver> ProductionStoreComponentFactory::makeDeviceObserver(
    std::function<void()> onChange,
    std::function<void(const CoreAudioOutputRouteMonitoringState&)> onMonitoringHealthChange) {
    return capture::CoreAudioDeviceObserver::make(hardware_, std::move(onChange), std::move(onMonitoringHealthChange),
                                                  capture::postToApplicationThread);
}

std::shared_ptr<SessionSleepPreventer> ProductionStoreComponentFactory::makeSleepPreventer(std::string activityReason) {
    return std::make_shared<SystemSleepPreventer>(std::move(activityReason));
}

std::shared_ptr<LocalSpeechInferenceArbiter> ProductionStoreComponentFactory::makeInferenceArbiter() {
    return arbiter_;
}

std::shared_ptr<AdditionalContextSummaryCoordinator> ProductionStoreComponentFactory::makeSummaryCoordinator() {
    return std::make_shared<AdditionalContextSummaryCoordinator>();
}

std::shared_ptr<CaptureArea> ProductionStoreComponentFactory::makeCaptureArea(SessionStore& store) {
    return std::make_shared<RecordedAudioPreparation>(store);
}

}  // namespace velnor
