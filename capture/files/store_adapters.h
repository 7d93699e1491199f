#pragma once

// The capture file store behind the session store's file-store interface,
// and the store's client-context file store behind the clean-up's removal
// interface, for the runtime to wire.

#include <memory>

#include "capture/files/library_file_cleanup.h"
#include "capture/files/local_file_store.h"
#include "store/services/capture_devices.h"
#include "store/services/client_context.h"

namespace velnor::capture {

class SessionStoreFileStore final : public velnor::LocalFileStore {
public:
    explicit SessionStoreFileStore(capture::LocalFileStore store);
    bool removeRecordings(const UUID& sessionID) override;
    void removeSessionDictationAudio(const UUID& sessionID) override;
    int removeExpiredDictationAudio(Date now) override;
    const capture::LocalFileStore& store() const noexcept { return store_; }

private:
    capture::LocalFileStore store_;
};

class ClientContextFileRemoval final : public AdditionalContextFileRemoval {
public:
    explicit ClientContextFileRemoval(std::shared_ptr<velnor::ClientAdditionalContextFileStore> files);
    void deleteClientFolder(const UUID& clientID) override;
    void deleteFile(const UUID& fileID, const std::string& kind, const UUID& clientID) override;

private:
    std::shared_ptr<velnor::ClientAdditionalContextFileStore> files_;
};

}  // namespace velnor::capture
