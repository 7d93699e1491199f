#pragma once

// The objects the session store makes for itself, over the real classes:
// the toolbar meters on the sound server, the dictation driver, the device
// observer on the sound server's device table, the sleep preventer over
// logind, the local speech inference arbiter and recording control's audio
// preparation.

#include <memory>

#include "store/session_store_dependencies.h"

namespace platform::audio {
class AudioHardware;
}

namespace velnor {

class ProductionStoreComponentFactory final : public StoreComponentFactory {
public:
    // arbiter: the one the transcription service takes its permits from; a
    // new one when absent. hardware: the device table; the sound server's
    // when absent.
    explicit ProductionStoreComponentFactory(std::shared_ptr<LocalSpeechInferenceArbiter> arbiter = nullptr,
                                             std::shared_ptr<platform::audio::AudioHardware> hardware = nullptr);
    ~ProductionStoreComponentFactory() override;

    std::shared_ptr<ForegroundAudioMeters> makeForegroundAudioMeters() override;
    std::shared_ptr<DictationRecordingDriver> makeDictationRecorder(std::function<RecordingCapturePipeline()> selection,
                                                                    RecordingStorageSafeguard safeguard) override;
    std::shared_ptr<CoreAudioDeviceObserver> makeDeviceObserver(
        std::function<void()> onChange,
        std::function<void(const CoreAudioOutputRouteMonitoringState&)> onMonitoringHealthChange) override;
    std::shared_ptr<SessionSleepPreventer> makeSleepPreventer(std::string activityReason) override;
    std::shared_ptr<LocalSpeechInferenceArbiter> makeInferenceArbiter() override;
    std::shared_ptr<AdditionalContextSummaryCoordinator> makeSummaryCoordinator() override;
    std::shared_ptr<CaptureArea> makeCaptureArea(SessionStore& store) override;

private:
    std::shared_ptr<LocalSpeechInferenceArbiter> arbiter_;
    std::shared_ptr<platform::audio::AudioHardware> hardware_;
};

}  // namespace velnor
