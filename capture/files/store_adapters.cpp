#include "capture/files/store_adapters.h"

namespace velnor::capture {

SessionStoreFileStore::SessionStoreFileStore(capture::LocalFileStore store) : store_(std::move(store)) {}

bool SessionStoreFileStore::removeRecordings(const UUID& sessionID) { return store_.removeRecordings(sessionID); }

void SessionStoreFileStore::removeSessionDictationAudio(const UUID& sessionID) {
    store_.removeSessionDictationAudio(sessionID);
}

int SessionStoreFileStore::removeExpiredDictationAudio(Date now) { return store_.pruneExpiredDictationAudio(now); }

ClientContextFileRemoval::ClientContextFileRemoval(std::shared_ptr<velnor::ClientAdditionalContextFileStore> files)
    : files_(std::move(files)) {}

void ClientContextFileRemoval::deleteClientFolder(const UUID& clientID) { files_->removeClientFolder(clientID); }

void ClientContextFileRemoval::deleteFile(const UUID& fileID, const std::string& kind, const UUID& clientID) {
    files_->deleteFile(fileID, kind, clientID);
}

}  // namespace velnor::capture
