#include "model/documents/text.h"
#include "store/errors.h"
#include "store/session_store.h"

namespace velnor {

using SessionBlobCodec::BlobKind;

namespace {
bool isBlank(const std::string& message) { return text::trimmed(message).empty(); }
}  // namespace

void SessionStore::reportBlobDecodeFailureOnce(const SessionBlobCodec::DecodeFailure& failure) {
    if (!library_.reportedCorruptSessionBlobKeys.insert(failure.reportKey()).second) return;
    setTransientErrorMessage(failure.message);
    presentErrorAlert(transientErrorMessage(), kAttentionAlertTitle);
}

void SessionStore::clearBlobReport(BlobKind kind, const UUID& sessionID) {
    library_.reportedCorruptSessionBlobKeys.erase(SessionBlobCodec::reportKey(kind, sessionID));
}

// Clearing on a good read is what lets a blob that breaks again later be
// reported again.
bool SessionStore::settleBlobRead(BlobKind kind, const UUID& sessionID, const SessionBlobCodec::DecodeFailure* failure) {
    if (failure) {
        reportBlobDecodeFailureOnce(*failure);
        return false;
    }
    clearBlobReport(kind, sessionID);
    return true;
}

std::vector<GeneratedSessionDocument> SessionStore::decodeGeneratedDocuments(const SessionRecord& record) {
    auto result = SessionBlobCodec::decode<std::vector<GeneratedSessionDocument>>(
        record.generatedDocuments, BlobKind::generatedDocuments, record.id);
    settleBlobRead(BlobKind::generatedDocuments, record.id, result.failure());
    auto documents = result.valueOrEmpty();
    if (result.isDecoded() && normalizeDocuments_) documents = normalizeDocuments_(std::move(documents));
    return documents;
}

std::optional<GeneratedNotesMetadata> SessionStore::decodeGeneratedNotesMetadata(const SessionRecord& record) {
    auto result = SessionBlobCodec::decode<GeneratedNotesMetadata>(record.generatedNotesMetadata,
                                                                   BlobKind::generatedNotesMetadata, record.id);
    settleBlobRead(BlobKind::generatedNotesMetadata, record.id, result.failure());
    if (const auto* value = result.value()) return *value;
    return std::nullopt;
}

void SessionStore::unreadableSessionDataError(const SessionRecord& record) {
    if (!reportUnreadableBlob<GeneratedNotesMetadata>(record.generatedNotesMetadata, BlobKind::generatedNotesMetadata,
                                                      record.id))
        throw StorePersistenceError(StorePersistenceError::Kind::unreadableSessionData);
}

void SessionStore::storeAskConversation(const std::vector<AskVelnorConversationMessage>& messages,
                                        const UUID& sessionID) {
    auto record = fetchSessionRecord(sessionID);
    if (!record) return;
    if (!reportUnreadableBlob<std::vector<AskVelnorConversationMessage>>(record->askVelnorConversation,
                                                                         BlobKind::askVelnorConversation, record->id))
        throw SessionBlobCodec::OverwriteError(SessionBlobCodec::conversationSaveFailure(record->id));

    std::vector<AskVelnorConversationMessage> kept;
    for (const auto& message : messages)
        if (!isBlank(message.text)) kept.push_back(message);
    kept = AskVelnorConversationMessage::sortedByCreatedAt(std::move(kept));
    if (kept.empty())
        record->askVelnorConversation.reset();
    else
        record->askVelnorConversation = SessionBlobCodec::encode(kept);
    record->updatedAt = dependencies_.clock->now();
}

}  // namespace velnor
