#pragma once

// What the runtime hands the session store, in the order the store takes
// it, and the factory of the objects the store creates for itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/uuid.h"
#include "store/services/analytics.h"
#include "store/services/capture_devices.h"
#include "store/services/capture_start.h"
#include "store/services/client_context.h"
#include "store/services/dictation.h"
#include "store/services/cloud_backup.h"
#include "store/services/echo_cancellation.h"
#include "store/services/generation.h"
#include "store/services/library_areas.h"
#include "store/services/permissions.h"
#include "store/services/recording_driver.h"
#include "store/services/speech.h"

namespace platform::defaults {
class UserDefaults;
}

namespace velnor {
class NoteTemplateLookup;
class SessionStore;
class ReplicaRetentionRules;
}

namespace platform::persistence {
class ModelContainer;
class ModelContext;
}  // namespace platform::persistence

namespace velnor {

// Objects the store makes at construction whose implementations belong to
// the capture, speech and generation areas.
class StoreComponentFactory {
public:
    virtual ~StoreComponentFactory() = default;
    virtual std::shared_ptr<ForegroundAudioMeters> makeForegroundAudioMeters() = 0;
    // selection is asked for the pipeline at every dictation start.
    virtual std::shared_ptr<DictationRecordingDriver> makeDictationRecorder(
        std::function<RecordingCapturePipeline()> selection, RecordingStorageSafeguard safeguard) = 0;
    virtual std::shared_ptr<CoreAudioDeviceObserver> makeDeviceObserver(
        std::function<void()> onChange,
        std::function<void(const CoreAudioOutputRouteMonitoringState&)> onMonitoringHealthChange) = 0;
    virtual std::shared_ptr<SessionSleepPreventer> makeSleepPreventer(std::string activityReason) = 0;
    virtual std::shared_ptr<LocalSpeechInferenceArbiter> makeInferenceArbiter() = 0;
    virtual std::shared_ptr<AdditionalContextSummaryCoordinator> makeSummaryCoordinator() = 0;
    // Recording control's capture work (audio preparation, route switches),
    // which needs the store itself; none keeps the dependencies' area.
    virtual std::shared_ptr<CaptureArea> makeCaptureArea(SessionStore& /*store*/) { return nullptr; }
};

using RetrySleep = std::function<QCoro::Task<void>(std::chrono::nanoseconds, platform::async::CancellationToken)>;

struct SessionStoreDependencies {
    std::shared_ptr<platform::persistence::ModelContainer> modelContainer;
    std::shared_ptr<CloudSyncController> cloudSyncController;
    std::shared_ptr<PermissionManager> permissionManager;
    std::shared_ptr<SessionRecordingDriving> recordingDriver;
    std::function<void()> participantTranscriptCorrectionPreSave;
    std::function<QCoro::Task<bool>()> interruptedSessionRecovery;
    std::shared_ptr<ClientAdditionalContextFileStore> additionalContextFileStore;
    std::shared_ptr<LocalFileStore> fileStore;
    // Retention's rules of a replicated library; absent until replication provides them.
    std::shared_ptr<ReplicaRetentionRules> replicaRetentionRules;
    RecordingRecoveryAEC recoveryAEC;
    std::function<void(platform::persistence::ModelContext&)> persistenceCommit;
    std::function<void(const std::string& recordTypeName)> persistenceReadCheck;
    std::shared_ptr<OpenAINoteService> noteService;
    std::shared_ptr<GeneratedArtifactGenerating> artifactGenerationService;
    std::shared_ptr<RunningFormulationGenerating> runningFormulationService;
    std::shared_ptr<SessionPrepGenerating> sessionPrepService;
    std::shared_ptr<TranscriptionService> transcriptionServiceOverride;
    std::shared_ptr<SessionDiarizationClient> diarizationClientOverride;
    std::function<TranscriptionComputeHeadroomSnapshot()> transcriptionHeadroom;
    std::chrono::nanoseconds recordingASRPrewarmDelay = std::chrono::seconds(60);
    std::function<QCoro::Task<void>(platform::foundation::UUID sessionID)> dictationNoteGeneration;
    // Local transcription of saved dictations; "not available" when absent.
    std::shared_ptr<DictationTranscription> dictationTranscription;
    // The will-sleep notification a capturing dictation observes; none when absent.
    std::shared_ptr<SystemSleepNotifications> systemSleepNotifications;
    std::function<QCoro::Task<std::optional<AccountAuthenticationProof>>()> noteAuthenticationProof;
    std::shared_ptr<SessionResourceTelemetry> sessionResourceTelemetry;
    RetrySleep captureRecoveryRetrySleep;
    // Recording control's neighbours (live speech, prewarm, recordings layout).
    RecordingControlServices recordingControl;

    // Not among the runtime's inputs: what the store needs of the platform.
    std::shared_ptr<StoreComponentFactory> components;
    std::shared_ptr<platform::foundation::Clock> clock;  // system clock when absent
    // Free bytes of the library volume; absent when unknown. When not set
    // the store reads the volume of its Application Support folder.
    std::function<std::optional<int64_t>()> availableStorageCapacity;
    // The store's other areas and neighbouring services (inert until built).
    LibraryAreas areas;
    // The standard preferences; the shared preference file when absent.
    std::shared_ptr<platform::defaults::UserDefaults> defaults;
    // The note templates (built-in and custom); none known when absent.
    std::shared_ptr<NoteTemplateLookup> noteTemplates;
    // The crash recovery service, made on first use unless
    // interruptedSessionRecovery replaces it.
    std::function<std::shared_ptr<CrashRecoveryService>()> makeCrashRecoveryService;
    // Free bytes of the volume holding a path, for the dictation safeguard.
    std::function<std::optional<int64_t>(const std::string& path)> volumeAvailableBytes;
    // Samples the audio routes into a running capture's health record after
    // a device change; the shared route sampler when absent.
    std::function<void(const std::shared_ptr<capture::CaptureHealthTelemetry>&)> requestCaptureRouteSample;
};

}  // namespace velnor
