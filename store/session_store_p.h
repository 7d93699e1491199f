#pragma once

// Private state of the session store itself: its collaborators, the model
// context, the persistence gateway's counters, the caches every commit
// drops, and the areas. Included only by the store's own units in store/
// (and by its tests); areas reach the store through its public operations.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/log/log.h"
#include "platform/persistence/context.h"
#include "store/dictation_meter_state.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/services/replication.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"
#include "store/clients/client_editor_area.h"
#include "store/retention/retention_area.h"
#include "store/recording/recording_control_area.h"
#include "store/dictation/dictation_area.h"

namespace velnor {

struct SessionStoreState {
    SessionStoreDependencies dependencies;
    std::shared_ptr<ForegroundAudioMeters> foregroundAudioMeters;
    DictationMeterState dictationMeterState;
    std::shared_ptr<SessionSleepPreventer> dictationSleepPreventer;
    std::shared_ptr<LocalSpeechInferenceArbiter> localSpeechInferenceArbiter;
    std::shared_ptr<AdditionalContextSummaryCoordinator> additionalContextSummaryCoordinator;
    platform::log::Logger summaryLogger{std::string(platform::log::kDefaultSubsystem), "AdditionalContextSummary"};
    platform::log::Logger performanceLogger{std::string(platform::log::kDefaultSubsystem), "Performance"};
    platform::log::Logger storeLogger{std::string(platform::log::kDefaultSubsystem), "SessionStore"};
    std::unique_ptr<platform::persistence::ModelContext> context;
    std::shared_ptr<DictationRecordingDriver> dictationRecorder;
    std::shared_ptr<CoreAudioDeviceObserver> audioDeviceObserver;
    std::shared_ptr<ReplicaSaveIntegration> replicaSaveIntegration;
    std::weak_ptr<ReplicaAppSettingsCoordinator> replicaSettingsCoordinator;
    SessionStore::DocumentNormalizer normalizeDocuments;

    // Persistence gateway.
    bool accountClosureBlocksPersistence = false;
    int64_t replicaPersistenceReadRevision = 0;  // moves with every commit
    // Unreadable stored data already reported (one alert per session and blob kind).
    std::set<std::string> reportedCorruptSessionBlobKeys;
    // Practice analytics summaries; dropped by every commit and reload.
    std::map<PracticeAnalyticsPeriod, PracticeAnalyticsSummaryCacheEntry> practiceAnalyticsSummaryCache;
    // The selection while an assignment of selectedSessionID is under way.
    std::optional<UUID> selectionBeforeAssignment;

    // States of the areas not built yet.
    RecordingControlState recordingControl;
    DictationState dictation;
    CaptureRecoveryState captureRecovery;
    NoteGenerationState noteGeneration;
    DocumentsState documents;
    SessionPrepState sessionPrep;

    // The areas (made last: they may read the store as they start).
    std::unique_ptr<LibraryArea> library;
    std::unique_ptr<SpeechArea> speech;
    std::unique_ptr<ClientEditorArea> clientEditor;
    std::unique_ptr<RetentionArea> retention;
    std::unique_ptr<RecordingControlArea> recording;
    std::unique_ptr<DictationArea> dictations;
};

}  // namespace velnor
