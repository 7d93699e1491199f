#pragma once

// The published properties of the session store, declared once. Each one
// has a getter, a setter that announces the change to observers before and
// after the value is stored (on every assignment, equal or not), and a name
// in StoreProperty so that observers can tell which property moved.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/documents/generated_notes_metadata.h"
#include "model/presentation/running_formulation.h"
#include "model/presentation/session_detail.h"
#include "model/presentation/session_list.h"
#include "store/alerts.h"
#include "store/services/capture_health.h"
#include "store/services/client_context.h"
#include "store/services/recording_control.h"
#include "store/services/speech.h"
#include "store/store_types.h"

namespace velnor {

using SessionIDSet = std::set<UUID>;
using ProgressSnapshotMap = std::map<UUID, SessionProcessingProgress::Snapshot>;
using TextBySessionMap = std::map<UUID, std::string>;
using ResourceWaitMap = std::map<UUID, ResourceWait>;
using NoteTypesBySessionMap = std::map<UUID, std::set<GeneratedNoteType>>;

// X(type, name, setter), in the order the store declares them.
#define VELNOR_STORE_PUBLISHED_PROPERTIES(X)                                                          \
    /* library, selection and alerts */                                                               \
    X(std::vector<SessionListItem>, sessions, setSessions)                                            \
    X(std::optional<SessionDetailPresentation>, selectedSessionDetail, setSelectedSessionDetail)      \
    X(std::vector<ClientPresentation>, clients, setClients)                                           \
    X(std::vector<SessionGroup>, groupedSessions, setGroupedSessions)                                 \
    X(std::vector<SessionGroup>, archivedSessionGroups, setArchivedSessionGroups)                     \
    X(int64_t, localMutationRevision, setLocalMutationRevision)                                       \
    X(int64_t, cloudSyncChangeRevision, setCloudSyncChangeRevision)                                   \
    X(SessionStoreBootRecoveryState, bootRecoveryState, setBootRecoveryState)                         \
    X(std::optional<std::string>, bootRecoveryErrorMessage, setBootRecoveryErrorMessage)              \
    X(std::optional<UUID>, selectedSessionID, setSelectedSessionID)                                   \
    X(DetailTab, selectedTab, setSelectedTab)                                                         \
    X(std::optional<std::string>, transientErrorMessage, setTransientErrorMessage)                    \
    X(std::optional<std::string>, setupMessage, setSetupMessage)                                      \
    X(std::optional<AppErrorAlertContext>, activeErrorAlert, setActiveErrorAlert)                     \
    X(std::optional<ClientDeletionConfirmationContext>, clientDeletionConfirmation,                   \
      setClientDeletionConfirmation)                                                                  \
    X(std::optional<SessionDeletionConfirmationContext>, sessionDeletionConfirmation,                 \
      setSessionDeletionConfirmation)                                                                 \
    X(std::optional<NoteRegenerationConfirmationContext>, noteRegenerationConfirmation,               \
      setNoteRegenerationConfirmation)                                                                \
    X(LocalUserProfile, currentUserProfile, setCurrentUserProfile)                                    \
    X(std::optional<VelnorNotificationChip>, notificationChip, setNotificationChip)                   \
    X(std::optional<RunningFormulationUpdateNotice>, runningFormulationUpdateNotice,                  \
      setRunningFormulationUpdateNotice)                                                              \
    /* client editor */                                                                               \
    X(bool, isPresentingNewClientSheet, setIsPresentingNewClientSheet)                                \
    X(bool, isPresentingClientEditorPopover, setIsPresentingClientEditorPopover)                      \
    X(bool, isPresentingClientNameEditor, setIsPresentingClientNameEditor)                            \
    X(std::string, newClientName, setNewClientName)                                                   \
    X(std::string, clientEditorPriorContext, setClientEditorPriorContext)                             \
    X(std::optional<RunningFormulationPresentation>, clientEditorRunningFormulation,                  \
      setClientEditorRunningFormulation)                                                              \
    X(std::vector<PreviousSessionNote>, clientEditorPreviousSessionNotes, setClientEditorPreviousSessionNotes) \
    X(std::string, clientEditorAdditionalContext, setClientEditorAdditionalContext)                   \
    X(std::vector<ClientAdditionalContextFileDraft>, clientEditorAdditionalContextFiles,              \
      setClientEditorAdditionalContextFiles)                                                          \
    X(bool, isImportingClientAdditionalContextFiles, setIsImportingClientAdditionalContextFiles)      \
    X(bool, isPresentingClientAdditionalContextFilePicker, setIsPresentingClientAdditionalContextFilePicker) \
    X(bool, isPresentingDiscardClientChangesConfirmation, setIsPresentingDiscardClientChangesConfirmation) \
    X(ClientSheetMode, clientSheetMode, setClientSheetMode)                                           \
    /* recording control, devices and meters */                                                      \
    X(bool, isPresentingStopConfirmation, setIsPresentingStopConfirmation)                            \
    X(std::optional<UUID>, reconnectingAudioSessionID, setReconnectingAudioSessionID)                 \
    X(std::optional<UUID>, verifyingRecoveredAudioSessionID, setVerifyingRecoveredAudioSessionID)     \
    X(std::optional<RecordingInterruptionNotice>, recordingInterruption, setRecordingInterruption)    \
    X(std::optional<ActiveSessionCaptureTransition>, activeSessionCaptureTransition,                  \
      setActiveSessionCaptureTransition)                                                              \
    X(std::optional<ActiveRecordingDurationAnchor>, activeRecordingDurationAnchor,                    \
      setActiveRecordingDurationAnchor)                                                               \
    X(std::vector<AudioInputDevicePresentation>, availableMicrophones, setAvailableMicrophones)       \
    X(std::optional<uint32_t>, selectedMicrophoneDeviceID, setSelectedMicrophoneDeviceID)             \
    X(std::optional<uint32_t>, pendingMicrophoneDeviceID, setPendingMicrophoneDeviceID)               \
    /* capture start and dictation */                                                                 \
    X(ContextDictationPresentation, transcriptDictation, setTranscriptDictation)                      \
    X(bool, dictationCaptureStopInFlight, setDictationCaptureStopInFlight)                            \
    X(SessionIDSet, savedDictationSessionIDs, setSavedDictationSessionIDs)                            \
    X(SessionIDSet, incompleteDictationSessionIDs, setIncompleteDictationSessionIDs)                  \
    /* capture health and recovery */                                                                 \
    X(std::optional<PendingCaptureRecovery>, pendingCaptureRecovery, setPendingCaptureRecovery)       \
    /* speech orchestration */                                                                        \
    X(bool, hasActiveLocalSpeechProcessing, setHasActiveLocalSpeechProcessing)                        \
    X(std::optional<UUID>, liveTranscriptionRestartSessionID, setLiveTranscriptionRestartSessionID)   \
    X(ProgressSnapshotMap, transcriptionProgressBySessionID, setTranscriptionProgressBySessionID)     \
    X(SessionIDSet, slowlyFinalizingTranscriptSessionIDs, setSlowlyFinalizingTranscriptSessionIDs)    \
    X(SessionIDSet, diarizationMemoryWaitSessionIDs, setDiarizationMemoryWaitSessionIDs)              \
    X(SessionIDSet, diarizationRecoverySessionIDs, setDiarizationRecoverySessionIDs)                  \
    X(std::optional<SpeakerRoleConfirmationPresentation>, speakerRoleConfirmation, setSpeakerRoleConfirmation) \
    X(std::optional<InPersonTherapistRoleConfirmationPresentation>, inPersonTherapistRoleConfirmation, \
      setInPersonTherapistRoleConfirmation)                                                           \
    X(TextBySessionMap, liveTranscriptPreviewBySessionID, setLiveTranscriptPreviewBySessionID)        \
    X(ResourceWaitMap, localSpeechResourceWaits, setLocalSpeechResourceWaits)                         \
    /* note generation */                                                                             \
    X(SessionIDSet, priorContextGenerationSessionIDs, setPriorContextGenerationSessionIDs)            \
    X(NoteTypesBySessionMap, activeNoteGenerationTypesBySessionID, setActiveNoteGenerationTypesBySessionID) \
    /* session prep */                                                                                \
    X(SessionIDSet, sessionPrepGenerationClientIDs, setSessionPrepGenerationClientIDs)

#define VELNOR_STORE_PROPERTY_NAME(type, name, setter) name,
enum class StoreProperty { VELNOR_STORE_PUBLISHED_PROPERTIES(VELNOR_STORE_PROPERTY_NAME) };
#undef VELNOR_STORE_PROPERTY_NAME

// The property's name as declared, for logs and tests.
const char* storePropertyName(StoreProperty property) noexcept;

class SessionStorePublishedState {
public:
    virtual ~SessionStorePublishedState() = default;

protected:
    // Every property starts empty, except the detail tab (the note) and the
    // user profile, which the store reads at construction.
    explicit SessionStorePublishedState(LocalUserProfile profile) {
        selectedTab_ = DetailTab::processNote;
        currentUserProfile_ = std::move(profile);
    }

public:

#define VELNOR_STORE_ACCESSORS(type, name, setter)              \
    const type& name() const noexcept { return name##_; }       \
    void setter(type value) {                                   \
        willChange(StoreProperty::name);                        \
        name##_ = std::move(value);                             \
        didChange(StoreProperty::name);                         \
    }
    VELNOR_STORE_PUBLISHED_PROPERTIES(VELNOR_STORE_ACCESSORS)
#undef VELNOR_STORE_ACCESSORS

protected:
    virtual void willChange(StoreProperty property) = 0;
    virtual void didChange(StoreProperty property) = 0;

private:
#define VELNOR_STORE_MEMBER(type, name, setter) type name##_{};
    VELNOR_STORE_PUBLISHED_PROPERTIES(VELNOR_STORE_MEMBER)
#undef VELNOR_STORE_MEMBER
};

}  // namespace velnor
