#pragma once

// Where recorded audio and the files derived from it live under the library
// folder, the capture-attempt journal beside them, and the file operations
// the application needs on them. A small value; any thread may copy and use
// it. Paths are filesystem paths (the platform's file URLs).
//
// Layout under the root R:
//   R/Recordings/<SESSION>/                     tracks, journal records
//   R/Recordings/<SESSION>/transcription-v2/
//   R/Recordings/<SESSION>/therapist-raw-<B>.caf, therapist-<B>.caf, client-<B>.<caf|mp4>
//   R/SessionDictation/<SESSION>-<DICTATION>/microphone.caf
//   R/ContextDictation/
// with B = "v<version>-s<segment>-a<attempt, lowercase>".

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/documents/recording_segment.h"
#include "model/error.h"

namespace velnor::capture {

using platform::foundation::Date;
using platform::foundation::UUID;

struct RecordingFileSet {
    RecordingCapturePipeline capturePipeline = RecordingCapturePipeline::legacy;
    std::optional<UUID> captureAttemptID;
    std::string directory;
    std::string therapistTrackURL;
    std::string rawTherapistTrackURL;
    std::string clientTrackURL;
    bool operator==(const RecordingFileSet&) const = default;
};

// The journal record of one capture attempt, written before its files exist.
struct RecordingCaptureAttempt {
    enum class ProvisionalMicrophoneAuthority { none, standard, raw };
    enum class Disposition { prepared, discardPending };
    static constexpr int64_t kVersion = 1;

    std::optional<RecordingCapturePipeline> capturePipeline;  // absent reads as legacy
    int64_t version = kVersion;
    UUID attemptID;
    UUID sessionID;
    int64_t segmentIndex = 0;
    Date preparedAt;
    bool captureMicrophone = false;
    bool captureSystemAudio = false;
    RecordingEchoCancellationMode requestedEchoCancellationMode = RecordingEchoCancellationMode::disabled;
    ProvisionalMicrophoneAuthority provisionalMicrophoneAuthority = ProvisionalMicrophoneAuthority::none;
    Disposition disposition = Disposition::prepared;

    bool operator==(const RecordingCaptureAttempt&) const = default;
    // All fields but the disposition.
    bool sameIdentity(const RecordingCaptureAttempt& other) const;
    // Throws the first rule the record breaks.
    void validate() const;
    // The record file's bytes: sorted keys, "/" unescaped, preparedAt in
    // whole milliseconds since 1970.
    std::string encode() const;
    // Throws the decoder's error or a validation error.
    static RecordingCaptureAttempt decode(std::string_view bytes);
};

std::string rawValue(RecordingCaptureAttempt::Disposition disposition);

// Journal order: earlier preparedAt, then session, then attempt text.
bool journalOrder(const RecordingCaptureAttempt& a, const RecordingCaptureAttempt& b);

struct PreparedRecordingCaptureAttempt {
    RecordingCaptureAttempt attempt;
    RecordingFileSet files;
};

class RecordingCaptureAttemptStoreError : public velnor::Error {
public:
    enum class Kind {
        unsupportedVersion,
        invalidSegmentIndex,
        unsafeJournalEntry,
        captureArtifactAlreadyExists,
        preparedCaptureAttemptAlreadyPending,
        invalidDispositionTransition,
        noCaptureTracks,
        invalidEchoCancellationConfiguration,
        invalidProvisionalMicrophoneAuthority,
        invalidPreparedAt,
        journalIdentityMismatch,
        journalMissingWithRetainedArtifacts,
        journalMissing,
    };
    RecordingCaptureAttemptStoreError(Kind kind, std::string message);
    Kind kind() const noexcept { return kind_; }

    static RecordingCaptureAttemptStoreError unsupportedVersion(int64_t version);
    static RecordingCaptureAttemptStoreError invalidSegmentIndex(int64_t index);
    static RecordingCaptureAttemptStoreError unsafeJournalEntry(const std::string& name);
    static RecordingCaptureAttemptStoreError captureArtifactAlreadyExists(const std::string& name);
    static RecordingCaptureAttemptStoreError preparedCaptureAttemptAlreadyPending(int64_t segmentIndex);
    static RecordingCaptureAttemptStoreError invalidDispositionTransition(RecordingCaptureAttempt::Disposition from,
                                                                         RecordingCaptureAttempt::Disposition to);
    static RecordingCaptureAttemptStoreError simple(Kind kind);

private:
    Kind kind_;
};

// A journal record that could not be trusted and was moved aside, so that it
// no longer blocks its session; the file keeps its bytes under `movedTo`.
struct SetAsideJournalEntry {
    std::string originalPath;
    std::string movedTo;
    std::string reason;
};

class LocalFileStore {
public:
    static constexpr double kRetainedAudioRetryWindowSeconds = 604'800;

    // rootProvider answers the library folder afresh for every operation
    // (throws when it cannot be worked out).
    LocalFileStore(std::function<std::string()> rootProvider, double retainedAudioRetryWindow,
                   std::optional<std::string> rootDirectoryOverride = {},
                   std::optional<std::string> temporaryDirectoryOverride = {});

    // Told of every journal record set aside (see loadSessionCaptureAttempts).
    void setJournalEntrySetAsideHandler(std::function<void(const SetAsideJournalEntry&)> handler);

    // Locations.
    std::string rootDirectory() const;
    RecordingFileSet recordingFileSet(const RecordingCaptureAttempt& attempt) const;
    std::string transcriptionDirectory(const UUID& sessionID) const;
    std::string sessionDictationURL(const UUID& sessionID, const UUID& dictationID) const;
    std::string sessionDirectory(const UUID& sessionID) const;

    // Removal. Session and dictation folders go through the checked removal
    // of clinical files (removeDirectoryEntriesAndSync): a link, a file of
    // another user or a second hard link anywhere in them refuses the whole
    // removal (ClinicalFileMaintenanceError) before anything is removed.
    // True when the session folder is gone, also when there was none.
    bool removeRecordings(const UUID& sessionID) const;
    void removeRecordingFiles(const RecordingFileSet& files) const noexcept;
    // Removes only what is named as gone: entries of sessions in
    // `deletedSessionIDs` (tombstones) and, when `librarySessionIDs` is given
    // (a verified, non-empty read of the library), session-named entries the
    // library does not hold. Names that are not session identifiers, hidden
    // entries and everything else stay.
    int removeOrphanedRecordings(const std::optional<std::set<UUID>>& librarySessionIDs,
                                 const std::set<UUID>& deletedSessionIDs = {}) const noexcept;
    void removeSessionDictationAudio(const UUID& sessionID) const;
    int removeLiveTranscriptionScratch() const noexcept;

    // Retention.
    int pruneExpiredDictationAudio(Date now) const noexcept;
    bool isRetainedAudioExpired(const std::vector<std::optional<std::string>>& paths, Date now) const noexcept;
    static std::optional<Date> newestFileDate(const std::vector<std::optional<std::string>>& paths) noexcept;
    static std::optional<Date> fileDate(const std::string& path) noexcept;

    // Dictation audio.
    std::string makeSessionDictationAudioURL(const UUID& sessionID, const UUID& dictationID) const;
    void removeSessionDictationDirectory(const UUID& sessionID, const UUID& dictationID) const;

    // Shared file operations.
    static bool itemExists(const std::string& path) noexcept;
    static void removeItemIfExists(const std::string& path) noexcept;
    static void removeDirectoryIfEmpty(const std::string& path) noexcept;

    // The capture-attempt journal.
    PreparedRecordingCaptureAttempt prepareCaptureAttempt(const UUID& sessionID, int64_t segmentIndex,
                                                          const UUID& attemptID, Date preparedAt,
                                                          bool captureMicrophone, bool captureSystemAudio,
                                                          RecordingEchoCancellationMode mode,
                                                          RecordingCapturePipeline pipeline) const;
    std::string captureAttemptJournalURL(const RecordingCaptureAttempt& attempt) const;
    std::optional<RecordingCaptureAttempt> readCaptureAttempt(const std::string& path, const UUID& sessionID,
                                                              const UUID& attemptID) const;
    // Every trusted record of the session folder. A record file that breaks
    // the safe-file rule, does not decode or validate, or names another
    // attempt is moved aside to a hidden ".capture-attempt-set-aside-" file
    // and reported, instead of blocking the session for ever.
    std::vector<RecordingCaptureAttempt> loadSessionCaptureAttempts(const UUID& sessionID,
                                                                    const std::string& sessionDirectory) const;
    std::vector<RecordingCaptureAttempt> loadAllCaptureAttempts() const;
    void writeCaptureAttempt(const RecordingCaptureAttempt& attempt, const std::string& path) const;
    RecordingCaptureAttempt transitionCaptureAttempt(const RecordingCaptureAttempt& attempt,
                                                     RecordingCaptureAttempt::Disposition target,
                                                     const std::set<RecordingCaptureAttempt::Disposition>& from) const;
    void rollBackCaptureAttempt(const RecordingCaptureAttempt& attempt) const;
    void removeCaptureAttempt(const RecordingCaptureAttempt& attempt) const;

private:
    std::optional<RecordingCaptureAttempt> readRecordFile(const std::string& path, const UUID& sessionID,
                                                          const std::optional<UUID>& attemptID) const;
    std::function<std::string()> rootProvider_;
    double retainedAudioRetryWindow_;
    std::optional<std::string> rootDirectoryOverride_;
    std::optional<std::string> temporaryDirectoryOverride_;
    std::function<void(const SetAsideJournalEntry&)> setAsideHandler_;
};

}  // namespace velnor::capture
