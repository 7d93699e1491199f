#include "app/storage/container_factory.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/storage/library_containers.h"
#include "app/storage/storage_error.h"
#include "model/records.h"
#include "model/schema.h"
#include "platform/coding/json.h"
#include "platform/foundation/uuid.h"

namespace velnor {

namespace pp = platform::persistence;
namespace fs = std::filesystem;
using platform::foundation::Date;
using Kind = VelnorStorageError::Kind;

namespace {

class StandardRecoveryCopyFileManager final : public RecoveryCopyFileManager {
public:
    bool fileExists(const fs::path& path) const override {
        // A link in place of the folder is not followed: pruning must never
        // remove folders elsewhere.
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::vector<fs::path> contentsOfDirectory(const fs::path& folder) const override {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!name.empty() && name.front() == '.') continue;
            entries.push_back(entry.path());
        }
        return entries;
    }

    ResourceValues resourceValues(const fs::path& item) const override {
        struct stat st {};
        if (::lstat(item.c_str(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), "lstat " + item.string());
        ResourceValues values;
        values.isDirectory = S_ISDIR(st.st_mode);
        values.contentModificationDate = Date::fromUnixSeconds(static_cast<double>(st.st_mtim.tv_sec) +
                                                               static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
        return values;
    }

    void removeItem(const fs::path& item) const override {
        std::error_code ec;
        fs::remove_all(item, ec);
        if (ec) throw std::system_error(ec, "remove " + item.string());
    }
};

// The stored form of the header; only these keys are read.
struct ScopeForm {
    std::string accountID;
    std::string libraryID;
    int64_t storageGeneration = 0;
    int64_t writerGeneration = 0;
    static constexpr auto fields() {
        using R = ScopeForm;
        using platform::foundation::field;
        return std::make_tuple(field("accountID", &R::accountID), field("libraryID", &R::libraryID),
                               field("storageGeneration", &R::storageGeneration),
                               field("writerGeneration", &R::writerGeneration));
    }
};

struct HeaderForm {
    int64_t schema = 0;
    ScopeForm scope;
    static constexpr auto fields() {
        using R = HeaderForm;
        using platform::foundation::field;
        return std::make_tuple(field("schema", &R::schema), field("scope", &R::scope));
    }
};

bool sameFiveFields(const VelnorStorageBinding& a, const VelnorStorageBinding& b) {
    return a.accountID == b.accountID && a.libraryID == b.libraryID && a.deviceID == b.deviceID &&
           a.storageGeneration == b.storageGeneration && a.writerGeneration == b.writerGeneration;
}

bool scopeMatches(const ReplicaScope& scope, const VelnorStorageBinding& b) {
    return scope.accountID == b.accountID && scope.libraryID == b.libraryID &&
           scope.storageGeneration == b.storageGeneration && scope.writerGeneration == b.writerGeneration;
}

// The binding normally; the receipt of a pending generation change when the
// journal already carries that new identity.
const VelnorStorageBinding& expectedIdentity(const VelnorStorageModeState& state, const VelnorStorageBinding& binding,
                                             const ReplicaScope& scope) {
    if (state.backupPreference && state.backupPreference->generation) {
        const auto& generation = *state.backupPreference->generation;
        if (generation.receipt && sameFiveFields(generation.previous, binding) &&
            scopeMatches(scope, *generation.receipt))
            return *generation.receipt;
    }
    return binding;
}

}  // namespace

const RecoveryCopyFileManager& RecoveryCopyFileManager::standard() {
    static const StandardRecoveryCopyFileManager manager;
    return manager;
}

PersistenceContainerFactory::JournalScopeHeader PersistenceContainerFactory::JournalScopeHeader::decode(
    const std::vector<uint8_t>& stateData) {
    const auto form = platform::coding::json::decode<HeaderForm>(
        std::string_view(reinterpret_cast<const char*>(stateData.data()), stateData.size()));
    return JournalScopeHeader{form.schema, ReplicaScope{form.scope.accountID, form.scope.libraryID,
                                                        form.scope.storageGeneration, form.scope.writerGeneration}};
}

VelnorOpenedStorage PersistenceContainerFactory::openStorage(const VelnorStorageSelection& selection,
                                                             const VelnorStorageProfile& profile,
                                                             const platform::foundation::Clock& clock,
                                                             const RecoveryCopyFileManager& files) {
    const fs::path recoveryFolder = profile.boundary().rootURL() / kRecoveryFolderName;
    try {
        pruneRecoveryCopies(recoveryFolder, clock.now(), files, kRecoveryRetentionSeconds);
    } catch (...) {
        // Pruning never fails an open.
    }
    auto container = makeLibraryModelContainer(selection.storeURL, std::string(kLibraryConfigurationName), profile);
    verifyReplicaRecords(container, selection);  // on a throw the container is released here
    return VelnorOpenedStorage{std::move(container), selection};
}

std::shared_ptr<pp::ModelContainer> PersistenceContainerFactory::makeRecoveryContainer() {
    std::string name = std::string(kRecoveryContainerPrefix) + platform::foundation::UUID::random().uuidString();
    return std::make_shared<pp::ModelContainer>(makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
                                                pp::ModelConfiguration::inMemory(std::move(name)));
}

void PersistenceContainerFactory::pruneRecoveryCopies(const fs::path& folder, Date now,
                                                      const RecoveryCopyFileManager& files, double retentionSeconds) {
    if (retentionSeconds < 0) return;
    if (!files.fileExists(folder)) return;
    const Date cutoff = now.addingTimeInterval(-retentionSeconds);
    for (const auto& item : files.contentsOfDirectory(folder)) {
        const auto values = files.resourceValues(item);
        if (!values.isDirectory.value_or(false)) continue;
        if (!values.contentModificationDate) continue;
        if (!(values.contentModificationDate->timeIntervalSinceReferenceDate() <
              cutoff.timeIntervalSinceReferenceDate()))
            continue;
        try {
            files.removeItem(item);
        } catch (...) {
            // A copy that cannot be removed stays; the others still go.
        }
    }
}

void PersistenceContainerFactory::verifyReplicaRecords(const std::shared_ptr<pp::ModelContainer>& container,
                                                       const VelnorStorageSelection& selection) {
    pp::ModelContext context(container);
    const auto journals = context.fetch<ReplicaJournalRecord>();
    if (journals.size() > 1) throw VelnorStorageError(Kind::invalidMetadata);

    const VelnorStorageModeState& state = selection.state;
    const bool replicaStyle = state.mode == VelnorCloudStorageMode::preparingReplica ||
                              state.mode == VelnorCloudStorageMode::replica;
    if (!replicaStyle) {
        if (!journals.empty()) throw VelnorStorageError(Kind::replicaRecoveryRequired);
        if (context.fetchCount<ReplicaOutboxRecord>() > 0 || context.fetchCount<ReplicaFrozenRecord>() > 0 ||
            context.fetchCount<ReplicaRequestRecord>() > 0 ||
            context.fetchCount<ReplicaBootRecoveryIntentRecord>() > 0 ||
            context.fetchCount<ReplicaRestoreIntentRecord>() > 0 || context.fetchCount<ReplicaSettingsRecord>() > 0)
            throw VelnorStorageError(Kind::replicaRecoveryRequired);
        return;
    }

    if (!state.binding) throw VelnorStorageError(Kind::invalidMetadata);
    if (journals.empty()) {
        if (state.mode == VelnorCloudStorageMode::preparingReplica) return;
        throw VelnorStorageError(Kind::replicaRecoveryRequired);
    }
    const JournalScopeHeader header = JournalScopeHeader::decode(journals.front()->stateData);
    ReplicaScope::validate(header.scope);

    const VelnorStorageBinding& expected = expectedIdentity(state, *state.binding, header.scope);
    if (header.schema != kJournalStateSchema || header.scope.accountID != expected.accountID ||
        header.scope.libraryID != expected.libraryID ||
        header.scope.storageGeneration != expected.storageGeneration ||
        header.scope.writerGeneration < expected.writerGeneration)
        throw VelnorStorageError(Kind::identityMismatch);
}

bool supportsClientNoteTemplatePreferences(const pp::ModelContext& context) {
    for (const auto& entity : context.container().schema().entities())
        if (entity.name == "ClientNoteTemplatePreferenceRecord") return true;
    return false;
}

}  // namespace velnor
