#pragma once

// What the store uses of client context: the additional-context file store,
// the editor's file drafts and previous session notes.

#include <cstdint>
#include <optional>
#include <string>

#include "model/error.h"
#include "platform/async/cancellation.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

enum class ClientAdditionalContextFileKind { pdf, docx, xlsx };

struct ClientAdditionalContextFileDraft {
    platform::foundation::UUID id;
    std::string originalFilename;
    ClientAdditionalContextFileKind kind = ClientAdditionalContextFileKind::pdf;
    std::string extractedText;
    std::string contentHash;
    int64_t fileSizeBytes = 0;
    platform::foundation::Date createdAt;
    // Staged drafts carry the staging file; persisted ones have none.
    std::optional<std::string> stagingFilePath;
    bool operator==(const ClientAdditionalContextFileDraft&) const = default;
};

class ClientAdditionalContextFileStore {
public:
    virtual ~ClientAdditionalContextFileStore() = default;
    // Removes the staging folder when present; nothing else is touched.
    virtual void purgeStaging() = 0;
    // Removes the folder of a client's saved files when present; throws on a
    // failed removal.
    virtual void removeClientFolder(const platform::foundation::UUID& clientID) = 0;
    // Removes one saved file (named by its id and kind's extension) and the
    // client's folder once empty; throws on a failed removal.
    virtual void deleteFile(const platform::foundation::UUID& fileID, const std::string& kindExtension,
                            const platform::foundation::UUID& clientID) = 0;
    // Copies a staged draft into the client's folder under its stored name,
    // readable and writable by the owner only; throws when it cannot. The
    // default has no file store: AreaUnavailableError.
    virtual void storeFile(const ClientAdditionalContextFileDraft&, const platform::foundation::UUID&) {
        throw Error("This part of Velnor (additional-context file store) is not available in this version.");
    }
    // Removes the staged copy of a staged draft (a stored draft's file
    // stays); throws on a failed removal. The default removes nothing and
    // says so: AreaUnavailableError.
    virtual void discardStagedFile(const ClientAdditionalContextFileDraft&) {
        throw Error("This part of Velnor (additional-context file store) is not available in this version.");
    }
    // Reads and checks a file the user chose, extracts its text and copies
    // it into the staging folder; blocking, so callers run it off the main
    // thread; the token is checked between steps (CancellationError). The
    // default has no file store and stages nothing.
    virtual ClientAdditionalContextFileDraft stageFile(const std::string& /*path*/,
                                                       const platform::async::CancellationToken&) {
        throw Error("This part of Velnor (additional-context file store) is not available in this version.");
    }
};

// Reads the text of a PDF, DOCX or XLSX document for additional context.
// Throws ClientAdditionalContextFileError for a document it cannot use.
// The default has no reader: nothing is extracted and it says so.
class AdditionalContextTextExtractor {
public:
    virtual ~AdditionalContextTextExtractor() = default;
    virtual std::string extractText(ClientAdditionalContextFileKind, const std::string& /*bytes*/,
                                    const platform::async::CancellationToken&) {
        throw Error("This part of Velnor (additional-context document reader) is not available in this version.");
    }
};

struct PreviousSessionNote {
    platform::foundation::UUID id;
    std::string sessionDate;  // "yyyy-mm-dd"
    std::string text;
    platform::foundation::Date createdAt;
    platform::foundation::Date updatedAt;
    bool operator==(const PreviousSessionNote&) const = default;
};

// Summaries of additional context in flight; rules arrive with session prep.
class AdditionalContextSummaryCoordinator {
public:
    virtual ~AdditionalContextSummaryCoordinator() = default;
};

}  // namespace velnor
