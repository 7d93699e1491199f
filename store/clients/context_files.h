#pragma once

// The client's additional-context documents on disk: a "Staging" folder for
// files imported but not saved yet, and "Clients/<client id>" for saved ones,
// under one root ("AdditionalContextFiles" in Application Support). Every
// path it writes or removes is opened relative to the root, without
// following symbolic links; a staged draft pointing anywhere else is refused.
// Copies are written whole (temporary sibling, fsync, rename), 0600, so a
// failed import or save leaves no partial file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "store/services/client_context.h"
#include "store/store_types.h"

namespace platform::foundation {
class Clock;
}

namespace velnor {

class LocalClientAdditionalContextFileStore final : public ClientAdditionalContextFileStore {
public:
    // Largest document accepted, and its limit in megabytes as shown.
    static constexpr int64_t kMaximumFileBytes = 26'214'400;
    static constexpr int kMaximumFileMegabytes = 25;
    // Largest extracted text, in UTF-16 units.
    static constexpr int kMaximumExtractedTextLength = 200'000;

    LocalClientAdditionalContextFileStore(std::filesystem::path root,
                                          std::shared_ptr<AdditionalContextTextExtractor> extractor,
                                          std::shared_ptr<platform::foundation::Clock> clock);

    // The root under Application Support.
    static std::filesystem::path defaultRoot();
    // "pdf", "docx" or "xlsx".
    static std::string extensionOf(ClientAdditionalContextFileKind kind);

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path stagingFolder() const;
    std::filesystem::path clientFolder(const UUID& clientID) const;

    void purgeStaging() override;
    void removeClientFolder(const UUID& clientID) override;
    void deleteFile(const UUID& fileID, const std::string& kindExtension, const UUID& clientID) override;
    void storeFile(const ClientAdditionalContextFileDraft& draft, const UUID& clientID) override;
    void discardStagedFile(const ClientAdditionalContextFileDraft& draft) override;
    ClientAdditionalContextFileDraft stageFile(const std::string& path,
                                               const platform::async::CancellationToken& token) override;

private:
    // The staged copy's file name when the draft's path is directly in the
    // staging folder with a safe name; nothing otherwise.
    std::optional<std::string> stagedName(const ClientAdditionalContextFileDraft& draft) const;

    std::filesystem::path root_;
    std::shared_ptr<AdditionalContextTextExtractor> extractor_;
    std::shared_ptr<platform::foundation::Clock> clock_;
};

}  // namespace velnor
