#include "model/documents/blob_codec.h"
#include "model/documents/text.h"
#include "model/records.h"
#include "store/errors.h"
#include "store/session_store.h"
#include "store/session_store_p.h"

namespace velnor {

using SessionBlobCodec::BlobKind;

namespace {
bool isBlank(const std::string& message) { return text::trimmed(message).empty(); }

// Clearing on a good read is what lets a blob that breaks again later be
// reported again; an unreadable one is reported once per session and kind.
bool settleBlobRead(SessionStore& store, BlobKind kind, const UUID& sessionID,
                    const SessionBlobCodec::DecodeFailure* failure) {
    auto& reported = store.state().reportedCorruptSessionBlobKeys;
    if (!failure) {
        reported.erase(SessionBlobCodec::reportKey(kind, sessionID));
        return true;
    }
    if (reported.insert(failure->reportKey()).second) store.reportFailure(failure->message);
    return false;
}

// True when the blob is absent or decodes as T.
template <class T>
bool settleBlob(SessionStore& store, const std::optional<Data>& bytes, BlobKind kind, const UUID& sessionID) {
    auto result = SessionBlobCodec::decode<T>(bytes, kind, sessionID);
    return settleBlobRead(store, kind, sessionID, result.failure());
}

}  // namespace

void SessionStore::settleBlobReport(BlobKind kind, const UUID& sessionID, const SessionBlobCodec::DecodeFailure* failure) {
    settleBlobRead(*this, kind, sessionID, failure);
}

std::vector<GeneratedSessionDocument> SessionStore::decodeGeneratedDocuments(const SessionRecord& record) {
    auto result = SessionBlobCodec::decode<std::vector<GeneratedSessionDocument>>(
        record.generatedDocuments, BlobKind::generatedDocuments, record.id);
    settleBlobRead(*this, BlobKind::generatedDocuments, record.id, result.failure());
    auto documents = result.valueOrEmpty();
    if (result.isDecoded() && d_->normalizeDocuments) documents = d_->normalizeDocuments(std::move(documents));
    return documents;
}

std::optional<GeneratedNotesMetadata> SessionStore::decodeGeneratedNotesMetadata(const SessionRecord& record) {
    auto result = SessionBlobCodec::decode<GeneratedNotesMetadata>(record.generatedNotesMetadata,
                                                                   BlobKind::generatedNotesMetadata, record.id);
    settleBlobRead(*this, BlobKind::generatedNotesMetadata, record.id, result.failure());
    if (const auto* value = result.value()) return *value;
    return std::nullopt;
}

void SessionStore::unreadableSessionDataError(const SessionRecord& record) {
    if (!settleBlob<GeneratedNotesMetadata>(*this, record.generatedNotesMetadata, BlobKind::generatedNotesMetadata,
                                                      record.id))
        throw StorePersistenceError(StorePersistenceError::Kind::unreadableSessionData);
}

void SessionStore::storeAskConversation(const std::vector<AskVelnorConversationMessage>& messages,
                                        const UUID& sessionID) {
    auto record = fetchSessionRecord(sessionID);
    if (!record) return;
    if (!settleBlob<std::vector<AskVelnorConversationMessage>>(*this, record->askVelnorConversation,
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
    record->updatedAt = d_->dependencies.clock->now();
}

}  // namespace velnor
