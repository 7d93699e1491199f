#pragma once

// The library area of the session store: the published client and session
// lists, selection and detail, creation, edits, deletion, boot recovery,
// the sidebar's search and moves, notification chips and note-generation
// activity. Reached as `store.library()`; its private state lives in
// library_area_p.h, which only this folder includes.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"
#include "store/store_types.h"

namespace platform::defaults {
class UserDefaults;
}

namespace velnor {

class SessionStore;
struct LibraryState;
struct ReplicaLibraryListSnapshot;
struct VelnorSearchResult;
struct SessionListItem;
struct SessionRecord;
struct ClientRecord;
class CrashRecoveryService;
class DisplayTimeZone;
enum class DataAccessIncludedData;
enum class NoteGenerationContext;

class LibraryArea {
public:
    explicit LibraryArea(SessionStore& store);
    ~LibraryArea();
    LibraryArea(const LibraryArea&) = delete;
    LibraryArea& operator=(const LibraryArea&) = delete;

    // ------------------------------------------------------------ reload
    // Rebuilds the published lists from off-thread snapshots and runs the
    // library housekeeping while no capture work is active. A superseded,
    // interrupted or cancelled run ends quietly; other failures are shown
    // and rethrown.
    QCoro::Task<void> reloadLibrary(platform::async::CancellationToken token = {});
    // The reload after a committed change; its failure has been shown and the change stands.
    QCoro::Task<void> reloadLibraryAfterChange(platform::async::CancellationToken token = {});
    // Forgets the attempt unless a newer reload has stamped its own.
    void finishReplicaReloadAttempt(const UUID& attemptID);
    // Throws ReplicaListReadInterrupted unless the read is still current and the token not cancelled.
    void checkPersistenceReadCurrent(const UUID& attemptID, int64_t revision, const platform::async::CancellationToken& token);
    // The off-thread list read, fenced before and after against the reload's attempt, revision and token.
    QCoro::Task<ReplicaLibraryListSnapshot> readLibraryListSnapshot(UUID attemptID, int64_t revision, platform::async::CancellationToken token);
    // Gives clients without an avatar colour one of the palette, no commit.
    void assignMissingAvatarColors(const std::vector<std::shared_ptr<ClientRecord>>& clients);
    // The attempt id of the newest reload in flight.
    std::optional<UUID> replicaReloadAttemptID() const;
    // Forgets the sidebar's search index; every commit does.
    void dropSearchIndex();

    // ------------------------------------------------------------ selection and detail
    // The selection observer: runs on every assignment of selectedSessionID.
    void selectionDidChange(const std::optional<UUID>& previous);
    QCoro::Task<void> refreshSelectedSessionDetail(bool includeClientFollowUps);
    QCoro::Task<void> refreshDetailIfSelected(UUID sessionID, bool includeClientFollowUps);
    bool isSelectedSessionDetailPending() const;

    // ------------------------------------------------------------ sidebar
    // At most 50 results, best first; nothing for a blank query; never fails.
    QCoro::Task<std::vector<VelnorSearchResult>> searchSessions(std::string query);
    // The session's share of a generation source fingerprint: eight entries
    // (id, client, created, started, ended, archived, title, subtitle), and
    // with the process note three more (text, template id, notes metadata
    // in Base64). Throws only what the notes-metadata encoding throws.
    std::vector<std::optional<std::string>> sessionSourceFingerprintFields(const SessionRecord& record,
                                                                           bool includeProcessNote,
                                                                           bool ignoreGeneratedSubtitle);
    // Reads every session and client record, builds the index off the main
    // thread and settles the reports of unreadable blobs. Nothing after a
    // failed read, which is shown.
    QCoro::Task<std::optional<std::vector<SessionListItem>>> loadSessionSearchIndex();
    // A session row dropped on a client's group (none: sessions without a client); failures are shown.
    QCoro::Task<void> moveSessionToClientGroup(UUID sessionID, std::optional<UUID> clientID);
    // Moves the session to the client and out of the archive, no commit; nothing when it is not stored.
    void assignSessionToClient(const UUID& sessionID, const std::optional<UUID>& clientID);

    // ------------------------------------------------------------ audio devices
    // After every reported device change, on the main thread.
    QCoro::Task<void> followUpAudioDeviceChange();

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

    // ------------------------------------------------------------ demo tour
    // The fictional client's name and prior context the tour shows.
    static const char* const kDemoTourClientName;
    static const char* const kDemoTourPriorContext;
    // The session's record when it carries the demo tour marker; a failed
    // read is shown and gives nothing.
    std::shared_ptr<SessionRecord> isDemoTourSession(const UUID& sessionID);
    // Seeds the demo session, commits, selects it, reloads and publishes
    // its detail; failures are shown.
    QCoro::Task<void> prepareDemoTourSession(UUID sessionID);
    // The fictional client, the session's context and (where the library
    // keeps them) a ready session prep; remembers the client id. No commit.
    void seedDemoTourSession(const UUID& clientID, SessionRecord& session, platform::defaults::UserDefaults& defaults);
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
    // Publishes its outcome in bootRecoveryState; a call while a pass runs waits for that pass.
    QCoro::Task<void> runBootRecovery();
    QCoro::Task<void> runBootRecoverySteps();
    bool runPracticeAnalyticsMaintenance();
    // Reads the practitioner's profile (bounded wait, the OS name as fallback) and publishes it.
    QCoro::Task<void> loadUserProfile();

    // ------------------------------------------------------------ client data export and practice analytics
    // The session's transcript text for a client's data pack: none unless
    // transcripts are included; the participant transcript where one can be
    // read, else the flat transcript, labelled for the session's note
    // context. Never fails.
    std::optional<std::string> exportTranscriptText(const std::set<DataAccessIncludedData>& included,
                                                    const SessionRecord& session);
    // The generation context of the session's note template; therapy for an
    // unknown session, and (shown) for a failed read.
    NoteGenerationContext noteGenerationContext(const UUID& sessionID);
    // The first instant of the calendar month holding the date in the zone's
    // Gregorian calendar; the start of its day when no month can be had.
    static Date practiceAnalyticsMonthStart(Date date, const DisplayTimeZone& zone);

    // ------------------------------------------------------------ account closure
    // Refuses with AccountClosureError busy while capture or local speech
    // work runs; otherwise blocks every later save, stops the store's
    // background work, erases the library and empties the published lists.
    QCoro::Task<void> blockPersistenceForAccountClosure();

    // ------------------------------------------------------------ runtime state and deletion
    QCoro::Task<void> discardSessionRuntimeState(UUID sessionID);
    QCoro::Task<void> deleteSession(UUID sessionID);
    QCoro::Task<void> deleteClient(UUID clientID);
    QCoro::Task<void> deleteAbandonedDraft(UUID sessionID);
    // A started session is no longer a draft that leaving it may delete.
    void forgetAutoDeleteCandidate(const UUID& sessionID);
    bool isAbandonedEmptyDraft(const SessionRecord& record);
    // Record deletions in the context, no commit; a throw leaves the rollback to the caller.
    void deleteSessionRecords(const std::shared_ptr<SessionRecord>& record, bool automatic);
    std::vector<UUID> deleteClientRecords(const std::shared_ptr<ClientRecord>& record);
    std::vector<UUID> deleteDemoTourRecords(const std::optional<UUID>& sessionID, const std::optional<UUID>& clientID);
    void recordDeletionTombstone(const std::string& kind, const std::string& recordID, Date deletedAt);
    // Removes the files of deleted items that tombstones name; never throws.
    void runDeletedLibraryFileCleanup();
    // Marks (no commit) the audio of pending deletions whose recordings are gone.
    QCoro::Task<std::set<UUID>> finishPendingAudioDeletions();

    // The area's private state (library_area_p.h): this folder and tests only.
    LibraryState& state() noexcept;

private:
    QCoro::Task<void> runBootRecoveryPass();
    // Marks a finished await of a reload (for tests that cancel there).
    void resumed();
    std::shared_ptr<CrashRecoveryService> crashRecoveryService();

    SessionStore& store_;
    std::unique_ptr<LibraryState> d_;
};

}  // namespace velnor
