#pragma once

// Audio preparation before a recorded session is transcribed: movie tracks
// become audio files, then segments whose echo cancellation is pending are
// replayed, and one analytics event reports the outcome (system-managed
// recordings only). The session store is reached through AudioPreparationHost;
// its currency check, persist and checkpoint reset are the callbacks of both
// steps. Blocks the calling thread: the store runs it off the main thread
// and its host hops back where it must.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/echo/audio_preparation_telemetry.h"
#include "capture/echo/native_preparation.h"
#include "capture/echo/recovery_aec.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"

namespace velnor::capture {

// The records one preparation run is tied to.
struct AudioPreparationBinding {
    platform::foundation::UUID sessionID;
    platform::foundation::UUID pipelineToken;
    std::string sessionRecordID;     // persistent identifiers
    std::string audioAssetRecordID;
};

class AudioPreparationHost {
public:
    using Segments = std::vector<RecordingSegmentMetadata>;
    virtual ~AudioPreparationHost() = default;
    virtual bool isCurrentTranscriptionPipelineToken(const platform::foundation::UUID& token,
                                                     const platform::foundation::UUID& sessionID) = 0;
    // The session record and its audio asset record; none when either is
    // missing; the store's lookup error is thrown.
    virtual std::optional<AudioPreparationBinding> bindRecords(const platform::foundation::UUID& sessionID,
                                                               const platform::foundation::UUID& token) = 0;
    // Stops the session's transcription work and returns when it is done.
    virtual void cancelTranscription(const platform::foundation::UUID& sessionID) = 0;
    // Throws a cancellation error when the run is no longer current.
    virtual void ensureCurrent(const AudioPreparationBinding& binding) = 0;
    virtual void persistSegments(const AudioPreparationBinding& binding, const Segments& segments) = 0;
    // Discards the checkpoint in "transcription-v2" inside the recording folder.
    virtual void resetTranscriptionCheckpoint(const AudioPreparationBinding& binding,
                                              const std::string& recordingDirectory) = 0;
    virtual void trackSessionAnalyticsEvent(const std::string& name, const platform::foundation::UUID& sessionID,
                                            const AnalyticsProperties& properties) = 0;
};

struct AudioPreparationRunner {
    using Segments = std::vector<RecordingSegmentMetadata>;
    RecordingRecoveryAEC recoveryAEC;  // 600 s budget
    // A new native preparation for each run.
    std::function<RecordingNativeAudioPreparation()> makeNativePreparation = [] {
        return RecordingNativeAudioPreparation{};
    };
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

    // Returns the prepared list; throws a cancellation error when the run is
    // no longer current, and the errors of the steps unchanged.
    Segments prepareRecordedAudio(AudioPreparationHost& host, const platform::foundation::UUID& sessionID,
                                  const platform::foundation::UUID& pipelineToken, const Segments& segments,
                                  const std::string& recordingDirectory, bool allowsPCMRecovery,
                                  const platform::async::CancellationToken& cancellation = {}) const;
};

// What the idle test reads of the store, at one moment.
struct AudioPreparationContentionState {
    bool isCurrentToken = false;
    bool stopTransitionOfThisSession = false;  // the active capture transition is this session's stop
    bool driverIsRecording = false;
    bool hasActiveCaptureWork = false;  // recording, pending recovery, capture transition or recording dictation
    bool otherSessionSpeechRunRegistered = false;
    bool processingDictations = false;
    bool speechWorkerRelaunchRequired = false;
    bool hasHeadroom = false;
    bool memoryPressureNormal = false;
    bool diarizationWorkerActive = false;
};

// Whether the store is otherwise idle while the session's audio is prepared.
bool isAudioPreparationUncontended(const std::vector<RecordingSegmentMetadata>& segments,
                                   const AudioPreparationContentionState& state);

}  // namespace velnor::capture
