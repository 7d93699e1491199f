#pragma once

// The small value types the session store publishes and keeps. Plain values
// with full equality.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/documents/generated_notes_metadata.h"
#include "model/documents/generated_session_document.h"
#include "model/presentation/session_detail.h"
#include "model/presentation/session_prep.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"
#include "store/services/speech.h"
#include "store/store_task.h"

namespace velnor {

using platform::foundation::Date;
using platform::foundation::UUID;

enum class SessionStoreBootRecoveryState { idle, recovering, ready, failed };

enum class ClientSheetMode { create, edit };

// Where to go once the client editor has closed.
struct ClientEditorNavigation {
    enum class Kind { session, newSession };
    Kind kind = Kind::session;
    UUID sessionID;
    std::optional<DetailTab> tab;  // session only

    static ClientEditorNavigation session(const UUID& id, std::optional<DetailTab> tab = std::nullopt) {
        return {Kind::session, id, tab};
    }
    static ClientEditorNavigation newSession(const UUID& id) { return {Kind::newSession, id, std::nullopt}; }
    bool operator==(const ClientEditorNavigation&) const = default;
};

struct RecordingPrewarmSource {
    enum class Kind { dictation, session };
    Kind kind = Kind::session;
    std::optional<UUID> sessionID;  // dictation only

    static RecordingPrewarmSource dictation(const UUID& id) { return {Kind::dictation, id}; }
    static RecordingPrewarmSource session() { return {Kind::session, std::nullopt}; }
    bool operator==(const RecordingPrewarmSource&) const = default;
};

struct RecordingPrewarmCapture {
    UUID id;
    UUID sessionID;
    RecordingPrewarmSource source;
    bool operator==(const RecordingPrewarmCapture&) const = default;
};

struct ResourceWait {
    UUID sessionID;
    LocalSpeechInferenceArbiter::Workload workload = LocalSpeechInferenceArbiter::Workload::transcription;
    LocalSpeechResourceAdmission::Reason reason = LocalSpeechResourceAdmission::Reason::unavailable;
    bool operator==(const ResourceWait&) const = default;
};

struct ArtifactGenerationKey {
    UUID sessionID;
    UUID documentID;
    auto operator<=>(const ArtifactGenerationKey&) const = default;
};

struct GenerationSourceSnapshot {
    std::vector<uint8_t> fingerprint;
    std::optional<std::vector<uint8_t>> primaryTargetFingerprint;
    std::optional<UUID> clientID;
    bool operator==(const GenerationSourceSnapshot&) const = default;
};

struct ArtifactGenerationRun {
    UUID token;
    GenerationSourceSnapshot source;
    std::optional<std::string> processNoteTemplateID;
    GeneratedSessionDocument target;  // as it stood when the run began
    std::optional<GeneratedSessionDocument> retainedFormulationDraft;
    std::optional<StoreTask<>> task;
};

struct SessionPrepRun {
    UUID token;
    SessionPrepSource source;
    std::optional<std::string> accountID;
    std::optional<StoreTask<>> task;
};

struct SessionPrepRetryState {
    std::string key;
    int count = 0;
    Date lastAttemptAt;
    bool operator==(const SessionPrepRetryState&) const = default;
};

struct PendingCompletedTherapistCorrection {
    std::string transcriptVersionID;
    std::set<std::string> candidateSpeakerIDs;
    bool operator==(const PendingCompletedTherapistCorrection&) const = default;
};

struct PendingTherapyGenerationRoleReview {
    std::string templateID;
    std::optional<UUID> documentID;
    bool operator==(const PendingTherapyGenerationRoleReview&) const = default;
};

struct QueuedInPersonTherapistRoleConfirmation {
    InPersonTherapistRoleConfirmationPresentation presentation;
    bool userInitiated = false;
    bool operator==(const QueuedInPersonTherapistRoleConfirmation&) const = default;
};

struct ClientDeletionConfirmationContext {
    UUID id;
    std::string name;
    bool operator==(const ClientDeletionConfirmationContext&) const = default;
};

struct SessionDeletionConfirmationContext {
    UUID id;
    std::string title;
    bool operator==(const SessionDeletionConfirmationContext&) const = default;
};

struct NoteRegenerationConfirmationContext {
    UUID id;
    std::string title;
    std::optional<GeneratedNoteType> noteType;
    bool operator==(const NoteRegenerationConfirmationContext&) const = default;
};

struct LocalUserProfile {
    std::string displayName;
    std::optional<std::vector<uint8_t>> imageData;

    // The operating-system user's full name, trimmed, else the short name.
    static std::string currentUserName();
    bool operator==(const LocalUserProfile&) const = default;
};

struct VelnorNotificationChip {
    enum class Kind {
        microphoneSwitched,          // with a device name
        microphoneCaptureRecovered,  // with a device name
        microphoneSwitchFailed,      // with a device name
        transcriptGenerated,
        notesGenerated,
        processNoteGenerated,
        sessionFinished,
        formulationGenerated,
        documentGenerated,
        liveTranscriptionProtected,
        storageLow,
        systemAudioRecovered,
        audioCaptureRecovered,
    };
    UUID id;
    Kind kind = Kind::transcriptGenerated;
    std::optional<std::string> deviceName;
    bool operator==(const VelnorNotificationChip&) const = default;
};

struct RunningFormulationUpdateNotice {
    UUID id;
    UUID clientID;
    bool operator==(const RunningFormulationUpdateNotice&) const = default;
};

}  // namespace velnor
