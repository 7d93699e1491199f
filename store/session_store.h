#pragma once

// SessionStore: the one observable store of the application, confined to
// the main thread. It holds the published state, the one model context
// through which the store reads and writes records, the persistence gateway
// every change goes through, the alerts, and the store's functional areas.
//
// Each area is a class in its own folder under store/ that owns its private
// state and the operations of that area, reached through the store
// (`store.library().reloadLibrary()`). Areas reach each other through the
// store and never touch another area's private state (their *_p.h headers).
//
// Observers connect to propertyWillChange/propertyChanged, which fire around
// every assignment of a published property. The store has no teardown:
// releasing it cancels no stored task and saves nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "store/published_state.h"

namespace platform::defaults {
class UserDefaults;
}
namespace platform::foundation {
class Clock;
}
namespace platform::persistence {
class ModelContainer;
class ModelContext;
}  // namespace platform::persistence

namespace velnor {

namespace SessionBlobCodec {
enum class BlobKind;
struct DecodeFailure;
}

struct SessionStoreDependencies;
struct SessionStoreState;
class LibraryArea;
class SpeechArea;
class ClientEditorArea;
class RetentionArea;
struct RecordingControlState;
struct DictationState;
struct CaptureRecoveryState;
struct NoteGenerationState;
struct DocumentsState;
struct SessionPrepState;
class DictationMeterState;
namespace capture {
class SessionRecordingDriving;
class ForegroundAudioMeters;
}
using SessionRecordingDriving = capture::SessionRecordingDriving;
using ForegroundAudioMeters = capture::ForegroundAudioMeters;
class RecordingControlArea;
class DictationArea;
class DictationRecordingDriver;
class SessionSleepPreventer;
class CoreAudioDeviceObserver;
class LocalSpeechInferenceArbiter;
class AdditionalContextSummaryCoordinator;
class ReplicaSaveIntegration;
class ReplicaAppSettingsCoordinator;
struct AskVelnorConversationMessage;
struct SessionRecord;
struct SessionAudioAssetRecord;
struct SessionAttributionRecord;
struct SessionResourceWaitRecord;
struct SessionDiarizationDeferralRecord;
struct SessionParticipantTranscriptRecord;
struct SessionDictationRecord;
struct SessionPrepRecord;
struct PracticeSessionAnalyticsRecord;
struct PracticeAnalyticsSessionContributionRecord;
struct PracticeAnalyticsDailyAggregateRecord;
struct PracticeAnalyticsYearlyClientAggregateRecord;
struct PracticeAnalyticsEventRecord;
struct ClientRecord;
struct ClientSessionPreferencesRecord;
struct ClientNoteTemplatePreferenceRecord;
struct ClientPreviousSessionNoteRecord;
struct ClientAdditionalContextRecord;
struct ClientAdditionalContextFileRecord;
struct ClientAdditionalContextSummaryRecord;
struct ClientRunningFormulationRecord;
struct ClientSessionPrepRecord;
enum class SessionDiarizationMemoryDeferralTrigger;
struct SystemAudioCaptureEvent;
struct RecordingCoordinatorFailure;
struct RecordingEchoCancellationFailover;
struct MicrophoneCaptureInterruption;
struct MicrophoneRouteRecoveryRequest;
struct RecordingCaptureFailure;
struct CoreAudioOutputRouteMonitoringState;

// True when the error, or one nested under it at most three levels down, is
// a full disk.
bool isDiskFullError(const std::exception& error, int depth = 0);

class SessionStore : public QObject, public SessionStorePublishedState {
    Q_OBJECT

public:
    explicit SessionStore(SessionStoreDependencies dependencies, QObject* parent = nullptr);
    ~SessionStore() override;

    // ------------------------------------------------------------ areas
    LibraryArea& library() noexcept;
    SpeechArea& speech() noexcept;
    ClientEditorArea& clientEditor() noexcept;
    RetentionArea& retention() noexcept;
    RecordingControlArea& recording() noexcept;
    DictationArea& dictations() noexcept;
    // The states of areas not built yet; each moves into its area when the
    // area arrives.
    RecordingControlState& recordingControl() noexcept;
    DictationState& dictation() noexcept;
    CaptureRecoveryState& captureRecovery() noexcept;
    NoteGenerationState& noteGeneration() noexcept;
    DocumentsState& documents() noexcept;
    SessionPrepState& sessionPrep() noexcept;
    const SessionPrepState& sessionPrep() const noexcept;
    // The store's own private state (store/session_store_p.h).
    SessionStoreState& state() noexcept;
    const SessionStoreState& state() const noexcept;

    // ------------------------------------------------------------ collaborators
    platform::persistence::ModelContainer& modelContainer() const noexcept;
    platform::persistence::ModelContext& context() noexcept;
    const SessionStoreDependencies& dependencies() const noexcept;
    platform::foundation::Clock& clock() const noexcept;
    platform::defaults::UserDefaults& defaults() const;
    DictationMeterState& dictationMeterState() noexcept;
    SessionRecordingDriving& recordingCoordinator() const noexcept;
    ForegroundAudioMeters& foregroundAudioMeters() const noexcept;
    DictationRecordingDriver& dictationRecorder() const noexcept;
    SessionSleepPreventer& dictationSleepPreventer() const noexcept;
    CoreAudioDeviceObserver* audioDeviceObserver() const noexcept;
    LocalSpeechInferenceArbiter& localSpeechInferenceArbiter() const noexcept;
    AdditionalContextSummaryCoordinator& additionalContextSummaryCoordinator() const noexcept;
    // Attached by the runtime when the library is replicated.
    ReplicaSaveIntegration* replicaSaveIntegration() const noexcept;
    void setReplicaSaveIntegration(std::shared_ptr<ReplicaSaveIntegration> integration);
    std::shared_ptr<ReplicaAppSettingsCoordinator> replicaSettingsCoordinator() const;
    void setReplicaSettingsCoordinator(const std::shared_ptr<ReplicaAppSettingsCoordinator>& coordinator);
    // Resolves each document's template and title against the current
    // templates; set by the documents area (until then documents pass as read).
    using DocumentNormalizer = std::function<std::vector<GeneratedSessionDocument>(std::vector<GeneratedSessionDocument>)>;
    void setGeneratedDocumentNormalizer(DocumentNormalizer normalizer);
    // Empty until the documents area sets one.
    DocumentNormalizer generatedDocumentNormalizer() const;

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
    // Drops the sidebar's search index and the practice analytics summaries;
    // every commit and every published reload does.
    void dropCaches();
    // The commit counter each list read is fenced against.
    int64_t persistenceReadRevision() const noexcept;
    // Set by the store reset for account closure: every commit and reload
    // is refused.
    bool accountClosureBlocksPersistence() const noexcept;
    void setAccountClosureBlocksPersistence(bool blocked);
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
    // All clients, oldest first, after the read check.
    std::vector<std::shared_ptr<ClientRecord>> fetchAllClientRecords();
    // The persistenceReadCheck hook, when present, for the record type.
    void checkRead(const char* recordTypeName);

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
    // The outcome of a blob read done elsewhere: a readable or absent blob
    // clears its report, an unreadable one is reported once.
    void settleBlobReport(SessionBlobCodec::BlobKind kind, const UUID& sessionID,
                          const SessionBlobCodec::DecodeFailure* failure);
    // Throws StorePersistenceError(unreadableSessionData) when the record's
    // notes metadata cannot be read.
    void unreadableSessionDataError(const SessionRecord& record);
    // Writes the conversation into the session's record (no commit); refuses
    // over an unreadable stored conversation.
    void storeAskConversation(const std::vector<AskVelnorConversationMessage>& messages, const UUID& sessionID);

    // ------------------------------------------------------------ alerts
    // Shows the trimmed message as the one alert; a blank or absent message
    // shows nothing and leaves the current alert.
    void presentErrorAlert(const std::optional<std::string>& message, const std::string& title);
    void reportFailure(const std::string& message);
    // The failure pattern: the error's text into transientErrorMessage, then
    // the alert "Something needs attention".
    void reportError(const std::exception& error);

    // ------------------------------------------------------------ capture state
    // A recording, a pending capture recovery, a capture transition or a
    // recording transcript dictation.
    bool hasActiveCaptureWork() const;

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

public:
    // Free bytes of the library volume; none when unknown. Never fails.
    std::optional<int64_t> availableStorageCapacity() const noexcept;

private:
    std::unique_ptr<SessionStoreState> d_;
};

}  // namespace velnor
