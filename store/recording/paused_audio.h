#pragma once

// Whether a paused session's recorded audio can still be continued. Audio
// kept past the retained-audio window, or audio that no longer reads, ends
// the session as "transcription_failed" with a message that points the user
// to a new recording or dictation, and the audio goes. Main thread only;
// failures are shown as "Something needs attention", never thrown.

#include <memory>
#include <string>

#include <QCoroTask>

#include "platform/foundation/uuid.h"

namespace velnor {

class SessionStore;
struct SessionRecord;
struct SessionAudioAssetRecord;

inline constexpr const char* kPausedAudioRetentionMessage =
    "Audio for this paused session was retained for 7 days and has now been deleted. Start a new recording or use "
    "dictation to recreate the transcript.";
inline constexpr const char* kPausedAudioDeletedTitle = "Paused Session Audio Deleted";
inline constexpr const char* kPausedAudioUnavailableMessage =
    "Audio for this paused session is no longer available. Start a new recording or use dictation to recreate the "
    "transcript.";
inline constexpr const char* kPausedAudioUnavailableTitle = "Paused Session Audio Unavailable";

// True when a resume may append to the audio; otherwise the session has
// been written off (and the user told) or the failure was shown.
QCoro::Task<bool> ensurePausedSessionAudioAvailable(SessionStore& store, std::shared_ptr<SessionRecord> session,
                                                    std::shared_ptr<SessionAudioAssetRecord> asset);

// Writes the session off as having no usable audio: discards the audio it
// still references, reloads and shows "Paused Session Audio Unavailable".
QCoro::Task<void> markPausedSessionAudioUnavailable(SessionStore& store, platform::foundation::UUID sessionID);

// A paused session becomes "transcription_failed" with message and its
// recorded audio is discarded; a session in any other state is left alone.
// Throws what the discard throws.
QCoro::Task<void> expirePausedSessionAudio(SessionStore& store, std::shared_ptr<SessionRecord> session,
                                           std::shared_ptr<SessionAudioAssetRecord> asset, std::string message);

}  // namespace velnor
