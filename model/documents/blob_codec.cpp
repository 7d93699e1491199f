#include "model/documents/blob_codec.h"

namespace velnor::SessionBlobCodec {

std::string rawValue(BlobKind kind) {
    switch (kind) {
        case BlobKind::generatedDocuments: return "generated documents";
        case BlobKind::askVelnorConversation: return "Ask Velnor conversation";
        case BlobKind::generatedNotesMetadata: return "generated notes metadata";
    }
    return {};
}

std::optional<BlobKind> blobKindFromRawValue(std::string_view raw) {
    for (auto kind : {BlobKind::generatedDocuments, BlobKind::askVelnorConversation, BlobKind::generatedNotesMetadata})
        if (raw == rawValue(kind)) return kind;
    return std::nullopt;
}

std::string reportKey(BlobKind kind, const UUID& sessionID) {
    return rawValue(kind) + ":" + sessionID.uuidString();
}

DecodeFailure DecodeFailure::unreadable(BlobKind kind, const UUID& sessionID) {
    return {kind, sessionID,
            "Velnor could not read stored " + rawValue(kind) +
                " for this session. The original data has been preserved."};
}

DecodeFailure conversationSaveFailure(const UUID& sessionID) {
    return {BlobKind::askVelnorConversation, sessionID,
            "Velnor could not save this Ask Velnor conversation because the existing stored conversation could "
            "not be read. The original data has been preserved."};
}

}  // namespace velnor::SessionBlobCodec
