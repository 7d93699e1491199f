#pragma once

// SessionStore: the one observable store of the application, confined to
// the main thread. It publishes the library, the selection, the client
// editor, the alerts and the state of every functional area, and owns the
// one model context through which the store reads and writes records.
//
// Observers connect to propertyWillChange/propertyChanged, which fire around
// every assignment of a published property. The store has no teardown:
// releasing it cancels no stored task and saves nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "model/documents/ask_conversation.h"
#include "model/documents/blob_codec.h"
#include "model/documents/generated_notes_metadata.h"
#include "model/documents/generated_session_document.h"
#include "model/documents/recording_segment.h"
#include "model/records.h"
#include "platform/log/log.h"
#include "platform/persistence/context.h"
#include "platform/async/shared_task.h"
#include "store/dictation_meter_state.h"
#include "store/library/list_snapshot.h"
#include "store/published_state.h"
#include "store/services/replication.h"
#include "store/session_store_dependencies.h"
#include "store/store_task.h"

namespace platform::defaults {
class UserDefaults;
}

namespace velnor {

// True when the error, or one nested under it at most three levels down, is
// a full disk.
bool isDiskFullError(const std::exception& error, int depth = 0);

// Clears the asset's segment list and track references and marks both
// tracks deleted; no commit.
void markAudioDeleted(SessionAudioAssetRecord& asset);

class SessionStore : public QObject, public SessionStorePublishedState {
    Q_OBJECT

public:
    explicit SessionStore(SessionStoreDependencies dependencies, QObject* parent = nullptr);
    ~SessionStore() override;

    // ------------------------------------------------------------ state
    // Library-side private state.
    struct LibraryState {
        bool accountClosureBlocksPersistence = false;
        int64_t replicaPersistenceReadRevision = 0;
        std::optional<UUID> replicaReloadAttemptID;
        std::function<void(const std::string& page, int count)> replicaListReadPageCompletedForTesting;
        std::function<QCoro::Task<void>(platform::persistence::ModelContext&)> replicaBeforeOrphanReadForTesting;
        std::vector<VelnorNotificationChip> pendingNotificationChips;
        std::optional<StoreTask<>> notificationChipDismissalTask;
        std::optional<StoreTask<>> runningFormulationNoticeDismissalTask;
        std::optional<StoreTask<>> dataRetentionCleanupTask;
        std::set<UUID> autoDeleteCandidateDraftSessionIDs;
        std::set<std::string> reportedCorruptSessionBlobKeys;
        std::shared_ptr<CrashRecoveryService> crashRecoveryService;  // lazy
        std::optional<std::vector<SessionListItem>> searchIndex;
        std::map<PracticeAnalyticsPeriod, PracticeAnalyticsSummaryCacheEntry> practiceAnalyticsSummaryCache;
        // The boot recovery pass in flight; a second call joins it.
        std::optional<platform::async::SharedTask<void>> bootRecoveryPass;
        // The selection while an assignment of selectedSessionID is under way.
        std::optional<UUID> selectionBeforeAssignment;
    };

    struct ClientEditorState {
        std::optional<UUID> pendingNewClientSessionID;
        std::optional<UUID> pendingEditClientID;
        std::optional<ClientEditorNavigation> pendingClientEditorNavigation;
        std::string clientEditorOriginalName;
        std::string clientEditorOriginalAdditionalContext;
        std::set<UUID> clientEditorOriginalAdditionalContextFileIDs;
        std::optional<UUID> clientAdditionalContextFileImportToken;
        std::map<UUID, StoreTask<ClientAdditionalContextFileDraft>> clientAdditionalContextFileImportTasks;
    };

    struct RecordingControlState {
        std::optional<CoreAudioOutputRouteMonitoringState> lastOutputRouteMonitoringState;
        std::optional<UUID> pendingStopSessionID;
        std::optional<UUID> stoppingSessionID;
        std::optional<UUID> activeRecordingSessionID;
        std::set<UUID> activeRecordingFailureSessionIDs;
        SessionCaptureTransitionGate sessionCaptureTransitionGate;
        std::set<UUID> captureShutdownRequestedSessionIDs;
        std::optional<AudioInputDeviceReference> userSelectedMicrophoneDevice;
        std::set<std::string> lastInputMicrophoneKeys;
        std::set<std::string> lastBluetoothMicrophoneKeys;
    };

    struct DictationState {
        std::optional<UUID> activeSessionDictationID;
        std::map<UUID, UUID> processingDictations;  // session -> run token
        std::shared_ptr<void> sessionDictationSleepObserver;  // absent when null
        std::optional<std::string> transcriptDictationAudioPath;
        double smoothedDictationLevel = 0;
        std::optional<RecordingPrewarmCapture> recordingPrewarmCapture;
    };

    struct CaptureRecoveryState {
        std::optional<StoreTask<>> captureRecoveryRetryTask;
        std::map<UUID, std::shared_ptr<RecordingCaptureRecoveryCadence>> captureRecoveryCadence;
        std::optional<StoreTask<>> captureRecoveryTask;
        std::optional<UUID> captureRecoveryTaskGeneration;
        std::optional<std::chrono::nanoseconds> captureRecoveryDeadline;  // continuous clock
        std::map<UUID, StoreTask<>> captureVerificationTasks;
        std::set<UUID> activeEchoCancellationFailoverSessionIDs;
        std::set<UUID> echoCancellationDisabledSessionIDs;
        std::set<UUID> echoCancellationFallbackTelemetryReportedSessionIDs;
        std::map<UUID, UUID> activeMicrophoneInterruptionGenerationBySessionID;
        std::map<UUID, UUID> pendingMicrophoneFormatRecoveryGenerationBySessionID;
        std::map<UUID, std::shared_ptr<const MicrophoneCaptureInterruption>> pendingMicrophoneCaptureInterruptionsBySessionID;
        std::optional<ActiveRecordingMicrophoneRoute> activeRecordingMicrophoneRoute;
        std::optional<StoreTask<>> automaticMicrophoneRouteSwitchTask;
        std::optional<UUID> automaticMicrophoneRouteSwitchEvaluationToken;
        RemoteEchoCancellationRouteEvaluationScheduler echoCancellationRouteEvaluationScheduler;
        std::set<UUID> pendingEchoCancellationOutputRouteEvaluationSessionIDs;
        std::map<UUID, std::shared_ptr<RemoteEchoCancellationRouteTransitionState>>
            echoCancellationRouteTransitionStateBySessionID;
        std::map<UUID, int> microphoneRouteRetryCountBySessionID;
    };

    struct SpeechState {
        std::map<UUID, UUID> transcriptionPipelineTokensBySessionID;
        std::map<UUID, StoreTask<>> transcriptionPipelineTasksBySessionID;
        std::vector<SpeakerRoleConfirmationPresentation> queuedSpeakerRoleConfirmations;
        bool inPersonTherapistRoleConfirmationIsUserInitiated = false;
        std::vector<QueuedInPersonTherapistRoleConfirmation> queuedInPersonTherapistRoleConfirmations;
        std::set<UUID> speechWorkerRelaunchRequiredSessionIDs;
        std::map<UUID, SessionProcessingProgress> transcriptionProgressStatesBySessionID;
        std::map<UUID, StoreTask<>> transcriptionProgressTasksBySessionID;
        std::map<UUID, PendingCompletedTherapistCorrection> pendingCompletedTherapistCorrections;
        std::map<UUID, PendingTherapyGenerationRoleReview> pendingTherapyGenerationRoleReviews;
        // The ledgers, run registry, confirmation continuations and the lazily
        // created controllers are added by speech orchestration.
    };

    struct NoteGenerationState {
        std::map<UUID, UUID> primaryNoteGenerationTokensBySessionID;
        std::map<UUID, StoreTask<>> primaryNoteGenerationTasksBySessionID;
        std::map<UUID, GenerationSourceSnapshot> primaryGenerationSources;
        bool isReconcilingPendingNoteJobs = false;
        std::map<std::string, StoreTask<>> processNoteMetadataTasks;
        std::map<UUID, bool> deferredPostNoteGenerationFollowUpsBySessionID;
        std::map<UUID, UUID> priorContextGenerationTokensBySessionID;
        std::map<UUID, UUID> priorContextGenerationTokensByClientID;
        std::map<UUID, std::string> priorContextGenerationSourceFingerprintsBySessionID;
        std::map<UUID, StoreTask<>> priorContextGenerationTasksBySessionID;
    };

    struct DocumentsState {
        std::map<ArtifactGenerationKey, ArtifactGenerationRun> artifactGenerationRuns;
    };

    struct SessionPrepState {
        std::set<UUID> deferredRunningFormulationInitialisationClientIDs;
        std::set<UUID> attemptedRunningFormulationInitialisationClientIDs;
        std::map<UUID, SessionPrepRun> sessionPrepRuns;
        bool isReconcilingSessionPrepJobs = false;
        bool sessionPrepRecoveryRequested = false;
        bool deferredSessionPrepRecovery = false;
        std::set<std::string> completedSessionPrepSources;
        std::map<UUID, SessionPrepRetryState> sessionPrepRetryStates;
        RetrySleep sessionPrepRetrySleep;
        std::set<UUID> deferredSessionPrepClientIDs;
        std::set<UUID> pendingSessionPrepFormulationSessionIDs;
    };

    LibraryState& library() noexcept { return library_; }
    const LibraryState& library() const noexcept { return library_; }
    ClientEditorState& clientEditor() noexcept { return clientEditor_; }
    RecordingControlState& recordingControl() noexcept { return recordingControl_; }
    DictationState& dictation() noexcept { return dictation_; }
    CaptureRecoveryState& captureRecovery() noexcept { return captureRecovery_; }
    SpeechState& speech() noexcept { return speech_; }
    NoteGenerationState& noteGeneration() noexcept { return noteGeneration_; }
    DocumentsState& documents() noexcept { return documents_; }
    SessionPrepState& sessionPrep() noexcept { return sessionPrep_; }
    const SessionPrepState& sessionPrep() const noexcept { return sessionPrep_; }

    // ------------------------------------------------------------ collaborators
    platform::persistence::ModelContainer& modelContainer() const noexcept { return *dependencies_.modelContainer; }
    platform::persistence::ModelContext& context() noexcept { return *context_; }
    const SessionStoreDependencies& dependencies() const noexcept { return dependencies_; }
    platform::foundation::Clock& clock() const noexcept { return *dependencies_.clock; }
    SessionRecordingDriving& recordingCoordinator() const noexcept { return *dependencies_.recordingDriver; }
    ForegroundAudioMeters& foregroundAudioMeters() const noexcept { return *foregroundAudioMeters_; }
    DictationMeterState& dictationMeterState() noexcept { return dictationMeterState_; }
    DictationRecordingDriver& dictationRecorder() const noexcept { return *dictationRecorder_; }
    SessionSleepPreventer& dictationSleepPreventer() const noexcept { return *dictationSleepPreventer_; }
    CoreAudioDeviceObserver* audioDeviceObserver() const noexcept { return audioDeviceObserver_.get(); }
    LocalSpeechInferenceArbiter& localSpeechInferenceArbiter() const noexcept { return *localSpeechInferenceArbiter_; }
    AdditionalContextSummaryCoordinator& additionalContextSummaryCoordinator() const noexcept {
        return *additionalContextSummaryCoordinator_;
    }
    const platform::log::Logger& additionalContextSummaryLogger() const noexcept { return summaryLogger_; }

    // Attached by the runtime when the library is replicated.
    ReplicaSaveIntegration* replicaSaveIntegration() const noexcept { return replicaSaveIntegration_.get(); }
    void setReplicaSaveIntegration(std::shared_ptr<ReplicaSaveIntegration> integration) {
        replicaSaveIntegration_ = std::move(integration);
    }
    std::shared_ptr<ReplicaAppSettingsCoordinator> replicaSettingsCoordinator() const {
        return replicaSettingsCoordinator_.lock();
    }
    void setReplicaSettingsCoordinator(const std::shared_ptr<ReplicaAppSettingsCoordinator>& coordinator) {
        replicaSettingsCoordinator_ = coordinator;
    }

    // Resolves each document's template and title against the current
    // templates; set by the documents area (until then documents pass as read).
    using DocumentNormalizer = std::function<std::vector<GeneratedSessionDocument>(std::vector<GeneratedSessionDocument>)>;
    void setGeneratedDocumentNormalizer(DocumentNormalizer normalizer) { normalizeDocuments_ = std::move(normalizer); }

    // ------------------------------------------------------------ persistence gateway
    // Throws StorePersistenceError(pendingChanges) while the context holds
    // an unsaved change; neither saves nor rolls back.
    void ensureNoPendingChanges();
    // Commits the context (replica capture, commit hook or save), moves the
    // revisions and drops the caches. A full disk becomes the recording-start
    // storage message. Callers call it only when the context has changes.
    void savePersistentChanges(bool localMutation);
    // After a failed change: rolls the context back and drops the staged
    // replica changes.
    void discardFailedChanges();
    // One local change: the pending-change guard, `change`, then the commit
    // when anything changed. A failure after the guard rolls back; failures
    // are rethrown.
    void commitChange(const std::function<void()>& change);
    // commitChange for user actions: a failure is shown instead of thrown
    // (a refused guard leaves the earlier unsaved change for a retry) and
    // gives false.
    bool commitChangeReportingFailure(const std::function<void()>& change);
    // The assistant panel's save of a session's conversation, up to the
    // commit: guard, write, commit when changed. Failures after the guard
    // roll back and are rethrown.
    void saveAskConversation(const std::vector<AskVelnorConversationMessage>& messages, const UUID& sessionID);
    // The whole save of the assistant panel: saveAskConversation, then the
    // library reload, whose own failure is not passed on.
    QCoro::Task<void> persistAskConversation(std::vector<AskVelnorConversationMessage> messages, UUID sessionID);

    // ------------------------------------------------------------ record fetches
    std::shared_ptr<SessionRecord> fetchSessionRecord(const UUID& sessionID);
    std::shared_ptr<SessionAudioAssetRecord> fetchSessionAudioAssetRecord(const UUID& sessionID);
    std::shared_ptr<SessionAttributionRecord> fetchSessionAttributionRecord(const UUID& sessionID);
    std::shared_ptr<SessionResourceWaitRecord> fetchResourceWaitRecord(const UUID& sessionID);
    std::shared_ptr<SessionDiarizationDeferralRecord> fetchDiarizationDeferralRecord(const UUID& sessionID);
    std::shared_ptr<SessionParticipantTranscriptRecord> fetchParticipantTranscriptRecord(const UUID& sessionID);
    std::shared_ptr<SessionDictationRecord> fetchSessionDictationRecord(const UUID& sessionID);
    std::shared_ptr<SessionPrepRecord> fetchSessionPrepRecord(const UUID& sessionID);
    std::shared_ptr<PracticeSessionAnalyticsRecord> fetchPracticeSessionAnalyticsRecord(const UUID& sessionID);
    std::shared_ptr<PracticeAnalyticsSessionContributionRecord> fetchPracticeAnalyticsSessionContributionRecord(
        const UUID& sessionID);
    std::shared_ptr<PracticeAnalyticsDailyAggregateRecord> fetchPracticeAnalyticsDailyAggregateRecords(
        const std::string& dayKey);
    std::shared_ptr<PracticeAnalyticsYearlyClientAggregateRecord> fetchPracticeAnalyticsYearlyClientAggregateRecords(
        const std::string& yearClientKey);
    std::shared_ptr<PracticeAnalyticsEventRecord> fetchPracticeAnalyticsEventRecord(const UUID& eventID);
    std::shared_ptr<ClientRecord> fetchClientRecord(const UUID& clientID);
    std::shared_ptr<ClientSessionPreferencesRecord> fetchClientSessionPreferencesRecord(const UUID& clientID);
    std::shared_ptr<ClientNoteTemplatePreferenceRecord> fetchClientNoteTemplatePreferenceRecord(const UUID& clientID);
    // Reads from `from` when given, else from the store's context.
    std::vector<std::shared_ptr<ClientPreviousSessionNoteRecord>> fetchPreviousSessionNoteRecords(
        const UUID& clientID, platform::persistence::ModelContext* from = nullptr);
    std::shared_ptr<ClientAdditionalContextRecord> fetchClientAdditionalContextRecord(const UUID& clientID);
    // Oldest first; files of the same instant in the order Finder shows names.
    std::vector<std::shared_ptr<ClientAdditionalContextFileRecord>> fetchAdditionalContextFileRecords(
        const UUID& clientID);
    std::shared_ptr<ClientAdditionalContextSummaryRecord> fetchClientAdditionalContextSummaryRecord(
        const UUID& clientID);
    std::shared_ptr<ClientRunningFormulationRecord> fetchRunningFormulationRecord(const UUID& clientID);
    std::shared_ptr<ClientSessionPrepRecord> fetchClientSessionPrepRecord(const UUID& clientID);

    // Libraries of schema version 12 and later keep session-prep records.
    bool supportsSessionPrepRecords() const;
    // The session's record; a failing read is shown in the error alert and
    // gives nothing.
    std::shared_ptr<SessionRecord> fetchSessionRecordReportingFailure(const UUID& sessionID);
    // Inserts the session's deferral record unless it has one; no commit.
    void ensureDiarizationDeferralRecord(const UUID& sessionID, SessionDiarizationMemoryDeferralTrigger trigger);
    // Persists a diarization resource wait so it survives a relaunch.
    void persistDiarizationResourceWait(const UUID& sessionID);
    // The store's timing line; with a start instant of the continuous clock
    // it adds the seconds elapsed since.
    void logPerformance(const std::string& message, std::optional<std::chrono::nanoseconds> start = std::nullopt);

    // ------------------------------------------------------------ unreadable stored data
    std::vector<GeneratedSessionDocument> decodeGeneratedDocuments(const SessionRecord& record);
    std::optional<GeneratedNotesMetadata> decodeGeneratedNotesMetadata(const SessionRecord& record);
    // True when the blob is absent or decodes as T; an unreadable one is
    // reported once and left as it is.
    template <class T>
    bool reportUnreadableBlob(const std::optional<Data>& bytes, SessionBlobCodec::BlobKind kind, const UUID& sessionID) {
        auto result = SessionBlobCodec::decode<T>(bytes, kind, sessionID);
        return settleBlobRead(kind, sessionID, result.failure());
    }
    // Throws StorePersistenceError(unreadableSessionData) when the record's
    // notes metadata cannot be read.
    void unreadableSessionDataError(const SessionRecord& record);
    // Writes the conversation into the session's record (no commit); refuses
    // over an unreadable stored conversation.
    void storeAskConversation(const std::vector<AskVelnorConversationMessage>& messages, const UUID& sessionID);
    void reportBlobDecodeFailureOnce(const SessionBlobCodec::DecodeFailure& failure);
    void clearBlobReport(SessionBlobCodec::BlobKind kind, const UUID& sessionID);

    // ------------------------------------------------------------ alerts
    // Shows the trimmed message as the one alert; a blank or absent message
    // shows nothing and leaves the current alert.
    void presentErrorAlert(const std::optional<std::string>& message, const std::string& title);
    void reportFailure(const std::string& message);
    // The failure pattern: the error's text into transientErrorMessage, then
    // the alert "Something needs attention".
    void reportError(const std::exception& error);


    // ------------------------------------------------------------ sidebar
    // The sidebar's search: at most 50 results, best first; nothing for a
    // blank query. Never fails.
    QCoro::Task<std::vector<VelnorSearchResult>> searchSessions(std::string query);
    // A session row dropped on a client's group (no client: the group of
    // sessions without one). Failures are shown, not thrown.
    QCoro::Task<void> moveSessionToClientGroup(UUID sessionID, std::optional<UUID> clientID);
    // Moves the session to the client and out of the archive, no commit;
    // nothing when the session is not stored.
    void assignSessionToClient(const UUID& sessionID, const std::optional<UUID>& clientID);

    // ------------------------------------------------------------ library reload
    // Rebuilds the published lists from off-thread snapshots and runs the
    // library housekeeping while no capture work is active. A superseded or
    // interrupted run ends quietly; other failures are shown and rethrown.
    QCoro::Task<void> reloadLibrary();
    // The reload after a committed change: a failure has been shown by the
    // reload and the change stands, so it is not passed on.
    QCoro::Task<void> reloadLibraryAfterChange();
    void finishReplicaReloadAttempt(const UUID& attemptID);
    // Throws ReplicaListReadInterrupted unless the read is still current.
    void checkPersistenceReadCurrent(const UUID& attemptID, int64_t revision,
                                     const platform::async::CancellationToken& token = {});
    QCoro::Task<ReplicaLibraryListSnapshot> readLibraryListSnapshot(UUID attemptID, int64_t revision);
    // A recording, a pending capture recovery, a capture transition or a
    // recording transcript dictation.
    bool hasActiveCaptureWork() const;
    void assignMissingAvatarColors(const std::vector<std::shared_ptr<ClientRecord>>& clients);

    // ------------------------------------------------------------ selection and detail
    QCoro::Task<void> refreshSelectedSessionDetail(bool includeClientFollowUps);
    QCoro::Task<void> refreshDetailIfSelected(UUID sessionID, bool includeClientFollowUps);
    bool isSelectedSessionDetailPending() const;

    // ------------------------------------------------------------ notification chips
    void presentNotificationChip(VelnorNotificationChip::Kind kind, std::optional<std::string> deviceName = {});
    void showNotificationChip(VelnorNotificationChip chip);
    void dismissNotificationChip(const UUID& chipID);
    void presentRunningFormulationUpdateNotice(const UUID& clientID);
    void dismissRunningFormulationUpdateNotice(const UUID& noticeID);

    // ------------------------------------------------------------ session creation
    struct NewSession {
        std::optional<Date> startedAt;
        std::optional<Date> calendarEventEndAt;
        std::optional<UUID> clientID;
        std::optional<std::string> calendarEventID;
        std::optional<std::string> calendarID;
        std::optional<std::string> calendarMeetingURLString;
    };
    // The new draft's id, selected; nothing when the creation failed (shown).
    QCoro::Task<std::optional<UUID>> createSession(NewSession request = {});
    QCoro::Task<void> createSessionForSelectedClient();
    QCoro::Task<std::optional<UUID>> createDemoTourSession();
    std::string resolveDefaultNoteTemplateID(const std::optional<UUID>& clientID);
    void applyPriorContext(SessionRecord& record, const std::optional<UUID>& clientID);
    bool isPriorProcessNoteContextEnabled() const;
    std::optional<UUID> selectedSessionClientID() const;

    // ------------------------------------------------------------ text edits
    QCoro::Task<void> saveGeneratedDocumentText(UUID documentID, std::string text, UUID sessionID);
    QCoro::Task<void> saveTranscriptEdit(std::string text, UUID sessionID);
    QCoro::Task<void> saveProcessNoteEdit(std::string text, UUID sessionID);
    bool isSessionPrepInProgress(const SessionDetailPresentation& detail) const;
    // Publishes the confirmation later, from a main-thread task.
    void requestNoteRegeneration(GeneratedNoteType type, const UUID& sessionID, std::string title);

    // ------------------------------------------------------------ note generation activity
    void markNoteGenerationActive(const std::set<GeneratedNoteType>& types, const UUID& sessionID);
    void markNoteGenerationInactive(const std::set<GeneratedNoteType>& types, const UUID& sessionID);
    bool cancelPriorContextGeneration(const UUID& sessionID);
    void cancelSessionPrepRun(const UUID& clientID);
    bool isGeneratingPriorContext(const std::optional<UUID>& clientID) const;

    // ------------------------------------------------------------ boot recovery
    // Publishes its outcome in bootRecoveryState; a call while a pass runs
    // waits for that pass instead of starting a second one.
    QCoro::Task<void> runBootRecovery();
    QCoro::Task<void> runBootRecoverySteps();
    bool runPracticeAnalyticsMaintenance();

    // ------------------------------------------------------------ runtime state and deletion
    QCoro::Task<void> discardSessionRuntimeState(UUID sessionID);
    QCoro::Task<void> deleteSession(UUID sessionID);
    QCoro::Task<void> deleteClient(UUID clientID);
    QCoro::Task<void> deleteAbandonedDraft(UUID sessionID);
    bool isAbandonedEmptyDraft(const SessionRecord& record);
    // Record deletions in the context, no commit; a throw leaves the rollback
    // to the caller.
    void deleteSessionRecords(const std::shared_ptr<SessionRecord>& record, bool automatic);
    std::vector<UUID> deleteClientRecords(const std::shared_ptr<ClientRecord>& record);
    std::vector<UUID> deleteDemoTourRecords(const std::optional<UUID>& sessionID, const std::optional<UUID>& clientID);
    void recordDeletionTombstone(const std::string& kind, const std::string& recordID, Date deletedAt);
    // Removes the files of deleted items that tombstones name; never throws.
    void runDeletedLibraryFileCleanup();
    // Marks (no commit) the audio of pending deletions whose recordings are gone.
    QCoro::Task<std::set<UUID>> finishPendingAudioDeletions();

    // ------------------------------------------------------------ recorded audio
    // The values a post-recording preparation is bound to when it starts.
    struct AudioPreparationBinding {
        UUID pipelineToken;
        UUID sessionID;
        platform::persistence::PersistentIdentifier sessionRecordID;
        platform::persistence::PersistentIdentifier audioAssetRecordID;
    };
    // Throws SessionPipelineError(sessionUnavailable) when the session or its
    // audio asset is not stored.
    AudioPreparationBinding bindAudioPreparation(const UUID& pipelineToken, const UUID& sessionID);
    // Both refuse with CancellationError once the work is no longer wanted.
    void checkAudioPreparationCurrent(const AudioPreparationBinding& binding,
                                      const platform::async::CancellationToken& token = {});
    void commitPreparedRecordingSegments(const AudioPreparationBinding& binding,
                                         const std::vector<RecordingSegmentMetadata>& startingSegments,
                                         const std::vector<RecordingSegmentMetadata>& preparedSegments,
                                         std::vector<RecordingSegmentMetadata>& resultBox,
                                         const platform::async::CancellationToken& token = {});
    bool isCurrentTranscriptionPipelineToken(const UUID& token, const UUID& sessionID) const;

    struct RecoveredTranscript {
        std::string transcriptText;
        std::string transcriptVersionID;
        std::string noteErrorMessage;
    };
    // Writes the outcome, marks the audio for deletion, stops the session's
    // speech work and removes its recordings. Throws when the outcome cannot
    // be committed; a file problem afterwards is only shown.
    QCoro::Task<void> abandonUnavailableRecordedAudio(UUID sessionID, std::shared_ptr<SessionAudioAssetRecord> asset,
                                                      std::function<void()> outcome);
    void markSessionTranscriptionFailed(SessionRecord& record, const std::string& message);
    void finishSessionWithRecoveredTranscript(SessionRecord& record, const RecoveredTranscript& transcript,
                                              SessionAttributionRecord& attribution);
    void markAttributionFailed(const UUID& sessionID, const std::string& message);

    // ------------------------------------------------------------ speech pipeline: audio preparation
    // What a pipeline run hands its audio preparation stage. The run has
    // already checked its token, built the lease owner and, when the
    // recording prewarm was still loading, acquired the lease and got the
    // prewarm's loading task.
    struct AudioPreparationStageRun {
        UUID sessionID;
        UUID pipelineToken;
        std::shared_ptr<TranscriptionWorkerLeaseCoordinator> leaseCoordinator;
        std::string leaseOwner;
        std::optional<platform::async::SharedTask<void>> prewarmLoading;
        SpeechPipelineRunOptions options;
        std::shared_ptr<SpeechPipelinePhaseMarker> phase;
    };
    struct AudioPreparationStageOutcome {
        // The next stage fails the run with the diarization relaunch error.
        bool speechWorkerRelaunchRequired = false;
    };
    // Prepares the recorded audio while the worker warms up, then starts the
    // scheduler when asked and moves the progress to transcribing. Every
    // failure releases the lease owner once and is rethrown for the run's
    // error handling (sortSpeechPipelineError).
    QCoro::Task<AudioPreparationStageOutcome> runAudioPreparationStage(AudioPreparationStageRun run,
                                                                       platform::async::CancellationToken token);

    platform::defaults::UserDefaults& defaults() const;

    // ------------------------------------------------------------ capture callbacks
    // What the drivers and the device observer call; each arrives through a
    // weak reference. Their handling grows with recording control, dictation
    // and capture health.
    void handleSystemAudioCaptureEvent(const SystemAudioCaptureEvent& event);
    void handleRecordingFailure(const RecordingCoordinatorFailure& failure);
    void handleEchoCancellationFailover(const RecordingEchoCancellationFailover& failover);
    void handleMicrophoneCaptureStall(const MicrophoneCaptureInterruption& interruption);
    void handleMicrophoneRouteRecoveryRequest(const MicrophoneRouteRecoveryRequest& request);
    void handleDictationLevel(double level);
    void handleDictationWriteFailure(const RecordingCaptureFailure& failure);
    void handleDictationInputFormatChange();
    void handleAudioDevicesChanged();
    void handleOutputRouteMonitoringState(const CoreAudioOutputRouteMonitoringState& state);

signals:
    void propertyWillChange(velnor::StoreProperty property);
    void propertyChanged(velnor::StoreProperty property);

protected:
    void willChange(StoreProperty property) override;
    void didChange(StoreProperty property) override;

private:
    // The selection observer: runs on every assignment of selectedSessionID.
    void selectSession(const std::optional<UUID>& previous);
    QCoro::Task<void> runBootRecoveryPass();
    QCoro::Task<void> loadUserProfile();
    std::shared_ptr<CrashRecoveryService> crashRecoveryService();
    std::vector<std::shared_ptr<ClientRecord>> fetchAllClientRecords();

    bool settleBlobRead(SessionBlobCodec::BlobKind kind, const UUID& sessionID,
                        const SessionBlobCodec::DecodeFailure* failure);
    void checkRead(const char* recordTypeName);
    std::optional<int64_t> availableStorageCapacity() const;

    SessionStoreDependencies dependencies_;
    LibraryState library_;
    ClientEditorState clientEditor_;
    RecordingControlState recordingControl_;
    DictationState dictation_;
    CaptureRecoveryState captureRecovery_;
    SpeechState speech_;
    NoteGenerationState noteGeneration_;
    DocumentsState documents_;
    SessionPrepState sessionPrep_;

    std::shared_ptr<ForegroundAudioMeters> foregroundAudioMeters_;
    DictationMeterState dictationMeterState_;
    std::shared_ptr<SessionSleepPreventer> dictationSleepPreventer_;
    std::shared_ptr<LocalSpeechInferenceArbiter> localSpeechInferenceArbiter_;
    std::shared_ptr<AdditionalContextSummaryCoordinator> additionalContextSummaryCoordinator_;
    platform::log::Logger summaryLogger_;
    platform::log::Logger performanceLogger_;
    platform::log::Logger storeLogger_;
    std::unique_ptr<platform::persistence::ModelContext> context_;
    std::shared_ptr<DictationRecordingDriver> dictationRecorder_;
    std::shared_ptr<CoreAudioDeviceObserver> audioDeviceObserver_;
    std::shared_ptr<ReplicaSaveIntegration> replicaSaveIntegration_;
    std::weak_ptr<ReplicaAppSettingsCoordinator> replicaSettingsCoordinator_;
    DocumentNormalizer normalizeDocuments_;
};

}  // namespace velnor
