#pragma once

// What the library side of the store asks of the store's other areas and of
// the neighbouring services. Each area implements its interface when it
// arrives; until then the base class stands in and does nothing (no
// detail, no change, no work), so a store built without an area still runs.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "model/documents/generated_notes_metadata.h"
#include "model/documents/generated_session_document.h"
#include "model/presentation/session_detail.h"
#include "model/presentation/session_list.h"
#include "model/records.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"
#include "store/services/client_context.h"
#include "store/services/search.h"
#include "store/services/speech_pipeline.h"
#include "store/store_types.h"

namespace velnor {

using AnalyticsProperties = std::map<std::string, std::string>;

// A session's stored participant transcript as text, in the two renderings
// an export chooses between.
struct ParticipantTranscriptTexts {
    std::string generationText;                  // role labels where known, else neutral labels
    std::optional<std::string> roleLabeledText;  // none until the speaker roles are confirmed
};

// Speech orchestration, transcription and live diarization.
class SpeechOrchestrationArea {
public:
    virtual ~SpeechOrchestrationArea() = default;
    // The session's stored participant transcript; none when it has none.
    // Throws when it cannot be read, and (AreaUnavailableError) until
    // speaker attribution arrives.
    virtual std::optional<ParticipantTranscriptTexts> loadParticipantTranscriptTexts(const UUID& sessionID);
    // The session's whole detail; nothing when no record has the id.
    virtual QCoro::Task<std::optional<SessionDetailPresentation>> buildSessionDetailPresentation(UUID) {
        co_return std::nullopt;
    }
    // Generates one note of the session again; AreaUnavailableError until
    // speech orchestration arrives.
    virtual QCoro::Task<void> regenerateNote(GeneratedNoteType type, UUID sessionID);
    virtual void parkRoleConfirmationsOutsideSelection() {}
    virtual bool presentNextQueuedRoleConfirmation() { return false; }
    // Forgets the session's local speech state; the pipeline token it held.
    virtual std::optional<UUID> clearLocalSpeechState(const UUID&) { return std::nullopt; }
    virtual QCoro::Task<void> cancelTranscription(UUID, bool /*removeCheckpoint*/) { co_return; }
    virtual QCoro::Task<void> abortDiarizationSession(UUID) { co_return; }
    // Quitting: the session transcription controller stops its background
    // work and fails the range jobs still running; the live diarization
    // controller stops its tasks and aborts every live session. Nothing runs
    // without speech orchestration, so there is nothing to stop.
    virtual QCoro::Task<void> prepareTranscriptionForTermination() { co_return; }
    virtual QCoro::Task<void> prepareDiarizationForTermination() { co_return; }
    virtual void endLocalSpeechProcessingRun(const UUID& /*token*/, const UUID& /*sessionID*/,
                                             bool /*closeTelemetry*/) {}
    virtual void refreshRecordingInterruptionNotice(const std::optional<UUID>&) {}
    virtual void restoreRoleConfirmationCheckpoints() {}
    virtual QCoro::Task<void> resumeDurableTranscriptions() { co_return; }
    virtual void trackSessionAnalyticsEvent(const std::string& /*eventName*/, const UUID&,
                                            const AnalyticsProperties&) {}
    virtual bool canRegenerateNote(GeneratedNoteType, const SessionRecord&) { return false; }
    // Forgets the session's entry in the transcription diagnostic ledger.
    virtual void removeTranscriptionDiagnosticAttempt(const UUID& /*sessionID*/) {}
    // The transcription controller's pending work of the session; none while
    // it holds no run of the session (and until speech orchestration arrives).
    virtual QCoro::Task<std::optional<TranscriptionPendingWork>> transcriptionPendingWork(UUID) {
        co_return std::nullopt;
    }
    // The generation of the session's current live diarization session; none
    // when it has none (and until speech orchestration arrives).
    virtual QCoro::Task<std::optional<UUID>> currentDiarizationGenerationID(UUID) { co_return std::nullopt; }
    // The user's retry of a session's transcription; nothing until speech
    // orchestration arrives.
    virtual QCoro::Task<void> retryTranscription(UUID) { co_return; }
    // The transcription controller's scheduler for the session's segments;
    // AreaUnavailableError until speech orchestration arrives.
    virtual QCoro::Task<void> startTranscriptionScheduler(UUID sessionID, std::string reason);
};

// Recording control, capture start and dictation, capture health, devices.
class CaptureArea {
public:
    virtual ~CaptureArea() = default;
    virtual QCoro::Task<void> recoverInterruptedDictations() { co_return; }
    virtual QCoro::Task<void> refreshAvailableMicrophones() { co_return; }
    virtual void startObservingAudioDevices() {}
    // The route checks of a device change while a recording runs; they do
    // not fail, and do nothing until capture health and echo cancellation
    // arrive.
    virtual void handleMicrophoneCaptureInterruption(const UUID& /*sessionID*/) {}
    virtual void scheduleEchoCancellationRouteEvaluation(const UUID& /*sessionID*/) {}
    // reason: 0 none, 1 a format recovery of the current capture, 2 a
    // microphone interruption of it.
    virtual void evaluateAutomaticMicrophoneRouteSwitch(const UUID& /*sessionID*/, int /*reason*/) {}
    // The user's switch of the recording's microphone to the device; it ends
    // the transition of token. False when no switch can be made here (the
    // caller then ends the transition): capture health is not built yet.
    virtual QCoro::Task<bool> performUserMicrophoneRouteSwitch(UUID /*sessionID*/, uint32_t /*deviceID*/,
                                                               std::string /*deviceUID*/, UUID /*token*/) {
        co_return false;
    }
    // Turns the session's recorded files into the tracks transcription reads,
    // using the store's audio preparation check and commit. Until capture
    // arrives nothing is prepared: AreaUnavailableError.
    virtual QCoro::Task<void> prepareRecordedAudio(UUID sessionID, UUID pipelineToken, SpeechPipelineRunOptions options);
};

// Note generation and documents.
class NoteGenerationArea {
public:
    virtual ~NoteGenerationArea() = default;
    virtual bool isNonTherapySession(const SessionRecord&) { return false; }
    // Starts the session's primary note generation; AreaUnavailableError
    // until note generation arrives.
    virtual QCoro::Task<void> startNoteGeneration(UUID sessionID);
    virtual bool endPrimaryNoteGeneration(const UUID&) { return false; }
    virtual void cancelArtifactGenerations(const std::optional<UUID>& /*sessionID*/,
                                           const std::optional<UUID>& /*clientID*/) {}
    virtual void cancelClientNoteGenerations(const UUID&) {}
    // Write the edit into the session record, leaving the change unsaved;
    // AreaUnavailableError until note generation arrives (an edit is never
    // dropped while the user is told it was saved).
    virtual void applyTranscriptEdit(const UUID& sessionID, const std::string& text);
    // True for the first user edit of a generated process note; unavailable as above.
    virtual bool applyProcessNoteEdit(const UUID& sessionID, const std::string& text);
    // Saves the session's documents list under the mutation pattern; whether it saved.
    virtual QCoro::Task<bool> runArtifactGeneration(std::vector<GeneratedSessionDocument>,
                                                    std::shared_ptr<SessionRecord>) {
        co_return false;
    }
    // The notes-metadata bytes a generation source fingerprint carries;
    // nothing when the session has none. AreaUnavailableError until note
    // generation arrives.
    virtual std::optional<std::vector<uint8_t>> notesMetadataFingerprintBytes(const SessionRecord&,
                                                                             bool ignoreGeneratedSubtitle);
    virtual QCoro::Task<void> recoverPendingSessionPrepJobs() { co_return; }
    virtual QCoro::Task<void> reconcilePendingNoteJobs() { co_return; }
};

// Session prep and running formulation.
class SessionPrepArea {
public:
    virtual ~SessionPrepArea() = default;
    virtual QCoro::Task<void> initializeRunningFormulation(UUID) { co_return; }
    virtual QCoro::Task<void> generateSessionPrep(UUID) { co_return; }
    // The client's prior-context text; nothing when it has none.
    virtual std::optional<std::string> clientRunningFormulationSnapshot(const UUID&) { return std::nullopt; }
    virtual void saveSessionPrepOutcome(SessionRecord&, bool) {}
    virtual void deleteSessionPrepsReferencing(const UUID&) {}
    virtual void finishSessionPrepRun(const UUID&) {}
};

// Practice analytics and its maintenance.
class PracticeAnalyticsArea {
public:
    enum class MaintenanceStep {
        upgradeMetrics,
        establishCoverage,
        backfillSessionContributions,
        backfillSessionAnalytics,
        backfillGeneratedDocumentEvents,
    };
    virtual ~PracticeAnalyticsArea() = default;
    // Whether the session's analytics can be taken back exactly; without
    // the analytics area nothing can be, so replication rebuilds them.
    virtual bool canRetractPracticeAnalytics(const SessionRecord&) { return false; }
    // Deletes the session's analytics records in the store's context, no commit.
    virtual void retractSessionContribution(const UUID&, bool /*automatic*/) {}
    // Brings the session's analytics record in line with the changed record, no commit.
    virtual void refreshSessionAnalytics(const SessionRecord&) {}
    // Whether the step changed stored data.
    virtual bool runMaintenanceStep(MaintenanceStep) { return false; }
};

// The demo tour of onboarding.
class DemoTourArea {
public:
    virtual ~DemoTourArea() = default;
    // Removes the previous demo tour's session and client; never throws.
    virtual QCoro::Task<void> removeDemoTourData() { co_return; }
};

// The open panel for additional-context documents: PDF, DOCX and XLSX
// files, several at once, no folders. Until the interface provides one,
// choosing files says it is not available (AreaUnavailableError).
class AdditionalContextFilePicker {
public:
    virtual ~AdditionalContextFilePicker() = default;
    // The chosen paths in panel order; empty when the panel is cancelled.
    virtual QCoro::Task<std::vector<std::string>> chooseAdditionalContextFileURLs();
};

// One measured start-up phase; ended once.
class StartupDiagnosticInterval {
public:
    virtual ~StartupDiagnosticInterval() = default;
    virtual void end(const std::string& /*outcome: "completed" or "failed"*/) {}
};

// Product analytics, the local audit trail, start-up diagnostics and the
// local user profile.
class ProductTelemetry {
public:
    virtual ~ProductTelemetry() = default;
    virtual void track(const std::string& /*eventName*/, const AnalyticsProperties&) {}
    virtual void recordLocalAuditEvent(const std::string& /*type*/, const std::map<std::string, std::string>&) {}
    virtual void recordOutputEngagement(const std::string& /*key*/, const std::string& /*action*/,
                                        const std::string& /*documentKind*/) {}
    // Nothing when diagnostics are off or the phase was begun before.
    virtual std::shared_ptr<StartupDiagnosticInterval> beginStartupPhase(const std::string& /*phase*/) {
        return nullptr;
    }
    // The practitioner's profile; may take long, may be asked on any thread.
    virtual QCoro::Task<LocalUserProfile> loadLocalUserProfile() {
        co_return LocalUserProfile{LocalUserProfile::currentUserName(), std::nullopt};
    }
};

// The sidebar's grouping of sessions: one group per client, in the order
// the clients are given (the sidebar's sort order), then one group under the
// fallback title for the sessions without a known client. Sessions keep
// their order. The sidebar may replace it.
class SessionGrouping {
public:
    virtual ~SessionGrouping() = default;
    virtual std::vector<SessionGroup> groups(const std::vector<SessionListItem>& sessions,
                                             const std::vector<ClientPresentation>& clients,
                                             const std::string& fallbackTitle);
};

struct LibraryAreas {
    std::shared_ptr<SpeechOrchestrationArea> speech = std::make_shared<SpeechOrchestrationArea>();
    std::shared_ptr<CaptureArea> capture = std::make_shared<CaptureArea>();
    std::shared_ptr<NoteGenerationArea> notes = std::make_shared<NoteGenerationArea>();
    std::shared_ptr<SessionPrepArea> sessionPrep = std::make_shared<SessionPrepArea>();
    std::shared_ptr<PracticeAnalyticsArea> analytics = std::make_shared<PracticeAnalyticsArea>();
    std::shared_ptr<DemoTourArea> demoTour = std::make_shared<DemoTourArea>();
    std::shared_ptr<AdditionalContextFilePicker> additionalContextFilePicker =
        std::make_shared<AdditionalContextFilePicker>();
    std::shared_ptr<ProductTelemetry> telemetry = std::make_shared<ProductTelemetry>();
    std::shared_ptr<SessionGrouping> grouping = std::make_shared<SessionGrouping>();
    // Absent: the store builds its index from the stored records.
    std::shared_ptr<SessionSearchIndexSource> searchIndex;
    std::shared_ptr<SessionSearching> search = std::make_shared<SessionSearching>();
};

}  // namespace velnor
