#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <sqlite3.h>

#include "platform/foundation/error.h"
#include "platform/persistence/error.h"
#include "store/byte_count.h"
#include "store/errors.h"
#include "store/session_store.h"
#include "store/library/library_area.h"
#include "store/session_store_p.h"

namespace velnor {

namespace {

// What every commit needs free to be worth trying again.
constexpr int64_t kRequiredFreeBytes = 1'000'000'000;
constexpr long long kCocoaFileWriteOutOfSpace = 640;
constexpr int kSQLiteFullDatabase = SQLITE_FULL;  // 13
constexpr int kSQLiteOutOfSpaceIO = 4618;

bool isOutOfSpaceSQLiteCode(long long code) { return code == kSQLiteFullDatabase || code == kSQLiteOutOfSpaceIO; }

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool describesFullDisk(const std::string& description) {
    const std::string text = lowercased(description);
    return text.find("no space left on device") != std::string::npos ||
           text.find("database or disk is full") != std::string::npos ||
           text.find("disk is full") != std::string::npos;
}

bool isDiskFull(const std::exception& error, int depth);

bool isDiskFullPlatform(const platform::foundation::PlatformError& error, int depth) {
    if (depth > 3) return false;
    if (error.domain() == platform::foundation::kCocoaErrorDomain && error.code() == kCocoaFileWriteOutOfSpace)
        return true;
    // Linux reports the same condition as ENOSPC.
    if (error.domain() == platform::foundation::kPOSIXErrorDomain && error.code() == ENOSPC) return true;
    if (auto* store = dynamic_cast<const platform::persistence::PersistenceError*>(&error)) {
        if (isOutOfSpaceSQLiteCode(store->sqlitePrimaryCode()) || isOutOfSpaceSQLiteCode(store->sqliteExtendedCode()))
            return true;
    }
    if (auto it = error.userInfo().find("NSSQLiteErrorDomain"); it != error.userInfo().end()) {
        char* end = nullptr;
        long long code = std::strtoll(it->second.c_str(), &end, 10);
        if (end != it->second.c_str() && *end == '\0' && isOutOfSpaceSQLiteCode(code)) return true;
    }
    if (describesFullDisk(error.description()) || describesFullDisk(error.what())) return true;
    if (auto* underlying = error.underlying()) return isDiskFullPlatform(*underlying, depth + 1);
    return false;
}

bool isDiskFull(const std::exception& error, int depth) {
    if (depth > 3) return false;
    if (auto* platform = dynamic_cast<const platform::foundation::PlatformError*>(&error))
        return isDiskFullPlatform(*platform, depth);
    return describesFullDisk(localizedDescription(error));
}

}  // namespace

bool isDiskFullError(const std::exception& error, int depth) { return isDiskFull(error, depth); }

void SessionStore::ensureNoPendingChanges() {
    if (d_->context->hasChanges()) throw StorePersistenceError(StorePersistenceError::Kind::pendingChanges);
}

void SessionStore::savePersistentChanges(bool localMutation) {
    if (d_->accountClosureBlocksPersistence) {
        d_->context->rollback();
        throw AccountClosureError(AccountClosureError::Kind::storageReview);
    }
    try {
        if (d_->replicaSaveIntegration) d_->replicaSaveIntegration->capturePendingSave(*d_->context);
        if (d_->dependencies.persistenceCommit)
            d_->dependencies.persistenceCommit(*d_->context);
        else
            d_->context->save();
    } catch (const std::exception& error) {
        // With replication the staged journal entries must go with the
        // change; without it the caller rolls back.
        if (d_->replicaSaveIntegration) {
            d_->context->rollback();
            d_->replicaSaveIntegration->clearStagedChanges();
        }
        if (!isDiskFullError(error)) throw;
        std::optional<std::string> available;
        if (auto capacity = availableStorageCapacity()) available = formatFileByteCount(*capacity);
        throw RecordingStartError::insufficientStorage(std::move(available), formatFileByteCount(kRequiredFreeBytes));
    }

    d_->replicaPersistenceReadRevision += 1;
    if (d_->replicaSaveIntegration) {
        d_->replicaSaveIntegration->clearStagedChanges();
        d_->replicaSaveIntegration->didCommit();
    }
    dropCaches();
    if (localMutation) {
        setLocalMutationRevision(localMutationRevision() + 1);
        setCloudSyncChangeRevision(localMutationRevision());
    }
}

void SessionStore::dropCaches() {
    d_->library->dropSearchIndex();
    d_->practiceAnalyticsSummaryCache.clear();
}

int64_t SessionStore::persistenceReadRevision() const noexcept { return d_->replicaPersistenceReadRevision; }

bool SessionStore::accountClosureBlocksPersistence() const noexcept { return d_->accountClosureBlocksPersistence; }

void SessionStore::setAccountClosureBlocksPersistence(bool blocked) { d_->accountClosureBlocksPersistence = blocked; }

void SessionStore::discardFailedChanges() {
    d_->context->rollback();
    if (d_->replicaSaveIntegration) d_->replicaSaveIntegration->clearStagedChanges();
}

void SessionStore::commitChange(const std::function<void()>& change) {
    ensureNoPendingChanges();
    try {
        change();
        if (d_->context->hasChanges()) savePersistentChanges(true);
    } catch (...) {
        discardFailedChanges();
        throw;
    }
}

bool SessionStore::commitChangeReportingFailure(const std::function<void()>& change) {
    try {
        commitChange(change);
        return true;
    } catch (const std::exception& error) {
        reportError(error);
        return false;
    }
}

void SessionStore::saveAskConversation(const std::vector<AskVelnorConversationMessage>& messages,
                                       const UUID& sessionID) {
    commitChange([&] { storeAskConversation(messages, sessionID); });
}

QCoro::Task<void> SessionStore::persistAskConversation(std::vector<AskVelnorConversationMessage> messages,
                                                       UUID sessionID) {
    saveAskConversation(messages, sessionID);
    co_await library().reloadLibraryAfterChange();
}

}  // namespace velnor
