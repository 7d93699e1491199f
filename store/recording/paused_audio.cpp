#include "store/recording/paused_audio.h"

#include <functional>
#include <optional>
#include <vector>

#include "capture/files/local_file_store_background.h"
#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "platform/async/pool.h"
#include "platform/persistence/context.h"
#include "store/errors.h"
#include "store/library/library_area.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

namespace {

// Whether the newest of the files was written a retention window or more
// before now; read on the pool. Without a file store nothing can be looked
// at, and nothing counts as expired.
QCoro::Task<bool> isPausedAudioExpired(SessionStore& store, std::vector<std::optional<std::string>> paths, Date now) {
    auto files = store.dependencies().fileStore;
    if (!files) co_return false;
    std::function<bool()> check = [files, paths = std::move(paths), now] {
        return files->isRetainedAudioExpired(paths, now);
    };
    co_return co_await platform::async::runOnPool(&store, std::move(check));
}

// The library shows its own failure; the outcome stands either way.
QCoro::Task<void> reloadAfterWriteOff(SessionStore& store) {
    try {
        co_await store.library().reloadLibrary();
    } catch (const std::exception&) {
    }
}

}  // namespace

QCoro::Task<void> expirePausedSessionAudio(SessionStore& store, std::shared_ptr<SessionRecord> session,
                                           std::shared_ptr<SessionAudioAssetRecord> asset, std::string message) {
    // Only a paused session's audio is written off here.
    if (fromRawValue<SessionState>(session->stateRaw) != SessionState::paused) co_return;
    std::function<void()> outcome = [&store, session, message] {
        store.speech().markSessionTranscriptionFailed(*session, message);
    };
    co_await store.speech().abandonUnavailableRecordedAudio(session->id, asset, std::move(outcome));
}

QCoro::Task<bool> ensurePausedSessionAudioAvailable(SessionStore& store, std::shared_ptr<SessionRecord> session,
                                                    std::shared_ptr<SessionAudioAssetRecord> asset) {
    auto checking = isPausedAudioExpired(store, capture::audio_asset::allTrackPaths(*asset), store.clock().now());
    const bool expired = co_await checking;
    if (expired) {
        std::exception_ptr failure;
        try {
            co_await expirePausedSessionAudio(store, session, asset, kPausedAudioRetentionMessage);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            store.reportFailure(localizedDescription(failure));
            co_return false;
        }
        co_await reloadAfterWriteOff(store);
        store.presentErrorAlert(kPausedAudioRetentionMessage, kPausedAudioDeletedTitle);
        co_return false;
    }
    auto segments = capture::audio_asset::decodedRecordingSegments(*asset, session->startedAt);
    const bool readable = co_await capture::background::areRecordingTracksReadable(std::move(segments), &store);
    if (readable) co_return true;
    co_await markPausedSessionAudioUnavailable(store, session->id);
    co_return false;
}

QCoro::Task<void> markPausedSessionAudioUnavailable(SessionStore& store, UUID sessionID) {
    std::shared_ptr<SessionRecord> session;
    std::shared_ptr<SessionAudioAssetRecord> asset;
    try {
        session = store.fetchSessionRecord(sessionID);
        if (!session) co_return;
        asset = store.fetchSessionAudioAssetRecord(sessionID);
    } catch (const std::exception& error) {
        store.reportError(error);
        co_return;
    }
    std::exception_ptr failure;
    if (asset) {
        std::function<void()> outcome = [&store, session] {
            store.speech().markSessionTranscriptionFailed(*session, kPausedAudioUnavailableMessage);
        };
        try {
            co_await store.speech().abandonUnavailableRecordedAudio(sessionID, asset, std::move(outcome));
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        try {
            store.ensureNoPendingChanges();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            try {
                store.speech().markSessionTranscriptionFailed(*session, kPausedAudioUnavailableMessage);
                if (store.context().hasChanges()) store.savePersistentChanges(true);
            } catch (...) {
                failure = std::current_exception();
                store.discardFailedChanges();
            }
        }
    }
    if (failure) {
        store.reportFailure(localizedDescription(failure));
        co_return;
    }
    co_await reloadAfterWriteOff(store);
    store.presentErrorAlert(kPausedAudioUnavailableMessage, kPausedAudioUnavailableTitle);
}

}  // namespace velnor
