#include "store/library/search_index.h"

#include <QPointer>

#include "model/documents/ask_conversation.h"
#include "model/documents/generated_session_document.h"
#include "model/documents/text.h"
#include "platform/async/pool.h"
#include "platform/persistence/context.h"
#include "store/library/library_area.h"

namespace velnor {

using platform::persistence::FetchDescriptor;
using platform::persistence::SortDescriptor;
using SessionBlobCodec::BlobKind;

namespace {

bool isSearchLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Every line-break character becomes one line feed, so CR LF gives two.
std::string withLineFeeds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > text.size()) length = 1;
        char32_t c = lead;
        if (length == 2) c = ((lead & 0x1F) << 6) | (text[i + 1] & 0x3F);
        if (length == 3) c = ((lead & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
        if (isSearchLineBreak(c) && length <= 3)
            out.push_back('\n');
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

template <class T>
T decodeForIndex(const std::optional<Data>& bytes, BlobKind kind, const UUID& sessionID,
                 std::vector<SessionSearchBlobDiagnostic>& diagnostics) {
    auto result = SessionBlobCodec::decode<T>(bytes, kind, sessionID);
    SessionSearchBlobDiagnostic diagnostic{kind, sessionID, std::nullopt};
    if (const auto* failure = result.failure()) diagnostic.failure = *failure;
    diagnostics.push_back(std::move(diagnostic));
    return result.valueOrEmpty();
}

}  // namespace

SessionSearchClientMaps SessionSearchClientMaps::from(const std::vector<std::shared_ptr<ClientRecord>>& clients) {
    SessionSearchClientMaps maps;
    // The first record of an id wins.
    for (const auto& client : clients) {
        maps.names.emplace(client->id, client->name.value_or("Unknown"));
        maps.avatarColorNames.emplace(client->id, client->avatarColorName);
        maps.archived.emplace(client->id, client->archivedAt.has_value());
    }
    return maps;
}

SessionSearchRecordSnapshot makeSessionSearchRecordSnapshot(const SessionRecord& record,
                                                            const SessionSearchClientMaps& clients) {
    SessionSearchRecordSnapshot s;
    s.id = record.id;
    s.title = record.title.value_or("");
    if (record.subtitle) {
        std::string subtitle(text::trimmed(*record.subtitle));
        if (!subtitle.empty()) s.subtitle = std::move(subtitle);
    }
    s.clientID = record.clientID;
    bool clientArchived = false;
    if (record.clientID) {
        if (auto it = clients.names.find(*record.clientID); it != clients.names.end()) s.clientName = it->second;
        if (auto it = clients.avatarColorNames.find(*record.clientID); it != clients.avatarColorNames.end())
            s.clientAvatarColorName = it->second;
        if (auto it = clients.archived.find(*record.clientID); it != clients.archived.end()) clientArchived = it->second;
    }
    s.isArchived = record.archivedAt.has_value() || clientArchived;
    s.state = fromRawValue<SessionState>(record.stateRaw).value_or(SessionState::draft);
    s.startedAt = record.startedAt;
    s.endedAt = record.endedAt;
    s.durationSeconds = record.durationSeconds;
    s.recordingActiveStartedAt = record.recordingActiveStartedAt;
    s.recordingPausedAt = record.recordingPausedAt;
    s.recordingAccumulatedDurationSeconds = record.recordingAccumulatedDurationSeconds;
    s.transcriptionErrorMessage = record.transcriptionErrorMessage;
    s.noteErrorMessage = record.noteErrorMessage;
    s.createdAt = record.createdAt;
    s.updatedAt = record.updatedAt;
    s.contextText = record.contextText;
    s.transcriptText = record.transcriptText;
    s.processNoteText = record.processNoteText;
    s.generatedDocumentsData = record.generatedDocuments;
    s.askVelnorConversationData = record.askVelnorConversation;
    return s;
}

SessionSearchIndexComputationResult computeSessionSearchIndex(const std::vector<SessionSearchRecordSnapshot>& snapshots,
                                                              const SessionStore::DocumentNormalizer& normalize) {
    SessionSearchIndexComputationResult result;
    result.sessions.reserve(snapshots.size());
    for (const auto& s : snapshots) {
        auto documents = decodeForIndex<std::vector<GeneratedSessionDocument>>(
            s.generatedDocumentsData, BlobKind::generatedDocuments, s.id, result.blobDiagnostics);
        if (normalize && !result.blobDiagnostics.back().failure && s.generatedDocumentsData)
            documents = normalize(std::move(documents));
        auto conversation = decodeForIndex<std::vector<AskVelnorConversationMessage>>(
            s.askVelnorConversationData, BlobKind::askVelnorConversation, s.id, result.blobDiagnostics);

        SessionListItem item;
        item.id = s.id;
        item.title = s.title;
        item.subtitle = s.subtitle;
        item.clientID = s.clientID;
        item.clientName = s.clientName;
        item.clientAvatarColorName = s.clientAvatarColorName;
        item.isArchived = s.isArchived;
        item.state = s.state;
        item.startedAt = s.startedAt;
        item.endedAt = s.endedAt;
        item.durationSeconds = s.durationSeconds;
        item.recordingActiveStartedAt = s.recordingActiveStartedAt;
        item.recordingPausedAt = s.recordingPausedAt;
        item.recordingAccumulatedDurationSeconds = s.recordingAccumulatedDurationSeconds;
        item.transcriptionErrorMessage = s.transcriptionErrorMessage;
        item.noteErrorMessage = s.noteErrorMessage;
        item.createdAt = s.createdAt;
        item.updatedAt = s.updatedAt;
        item.contextText = s.contextText;
        item.processNoteText = s.processNoteText;
        if (s.transcriptText) item.transcriptText = withLineFeeds(*s.transcriptText);
        item.generatedDocuments = std::move(documents);
        item.askVelnorConversation = std::move(conversation);
        result.sessions.push_back(std::move(item));
    }
    return result;
}

platform::persistence::Predicate<SessionRecord> sessionRecordIDPredicate(const UUID& sessionID) {
    return platform::persistence::Predicate<SessionRecord>::equal(&SessionRecord::id, sessionID);
}

QCoro::Task<std::optional<std::vector<SessionListItem>>> LibraryArea::loadSessionSearchIndex() {
    std::vector<SessionSearchRecordSnapshot> snapshots;
    try {
        FetchDescriptor<SessionRecord> sessionFetch;
        sessionFetch.sortBy = {SortDescriptor<SessionRecord>(&SessionRecord::createdAt, platform::persistence::SortOrder::reverse)};
        store_.checkRead(SessionRecord::entityName);
        auto sessions = store_.context().fetch(sessionFetch);
        store_.checkRead(ClientRecord::entityName);
        auto clients = store_.context().fetch(FetchDescriptor<ClientRecord>{});
        const auto maps = SessionSearchClientMaps::from(clients);
        snapshots.reserve(sessions.size());
        for (const auto& record : sessions) snapshots.push_back(makeSessionSearchRecordSnapshot(*record, maps));
    } catch (const std::exception& error) {
        store_.reportError(error);
        co_return std::nullopt;
    }

    auto work = [snapshots = std::move(snapshots), normalize = store_.generatedDocumentNormalizer()] {
        return computeSessionSearchIndex(snapshots, normalize);
    };
    QPointer<SessionStore> weak(&store_);
    auto computed = co_await platform::async::runOnPool(&store_, std::move(work));
    if (!weak) co_return std::nullopt;
    for (const auto& diagnostic : computed.blobDiagnostics)
        store_.settleBlobReport(diagnostic.kind, diagnostic.sessionID,
                                diagnostic.failure ? &*diagnostic.failure : nullptr);
    co_return std::move(computed.sessions);
}

}  // namespace velnor
