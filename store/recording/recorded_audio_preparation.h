#pragma once

// The store's preparation of recorded audio before transcription: movie
// tracks become audio files and interrupted echo cancellation is replayed
// (capture/echo/audio_preparation.h). The work blocks, so it runs on the
// thread pool; every step that reads or writes the store hops back to the
// main thread through the speech area's bind, check and commit.

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "store/services/library_areas.h"

namespace velnor {

class SessionStore;
struct RecordingSegmentMetadata;

class RecordedAudioPreparation : public CaptureArea {
public:
    explicit RecordedAudioPreparation(SessionStore& store);
    ~RecordedAudioPreparation() override;

    // The stored segments of the session, in its recordings folder; PCM
    // recovery is allowed on a retry run (one that starts the scheduler).
    QCoro::Task<void> prepareRecordedAudio(UUID sessionID, UUID pipelineToken, SpeechPipelineRunOptions options) override;
    // The automatic microphone switch of a device change, after its debounce.
    void evaluateAutomaticMicrophoneRouteSwitch(const UUID& sessionID, int reason) override;
    // Forgets microphone trouble noted for a capture that no longer runs.
    void handleMicrophoneCaptureInterruption(const UUID& sessionID) override;
    // The output-route evaluation of a device change or of a transition's end.
    void scheduleEchoCancellationRouteEvaluation(const UUID& sessionID) override;
    // The user's choice of microphone: a capture route switch under the
    // capture start-up priority, which ends the transition itself.
    QCoro::Task<bool> performUserMicrophoneRouteSwitch(UUID sessionID, uint32_t deviceID, std::string deviceUID,
                                                       UUID token) override;
    // The prepared list; a cancellation error when the run is no longer
    // current, else the errors of the steps unchanged.
    QCoro::Task<std::vector<RecordingSegmentMetadata>> prepareRecordedAudioForTranscription(
        UUID sessionID, UUID pipelineToken, std::vector<RecordingSegmentMetadata> segments,
        std::string recordingDirectory, bool allowsPCMRecovery);

private:
    struct Shared;
    SessionStore& store_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velnor
