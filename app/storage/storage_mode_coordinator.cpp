#include "app/storage/storage_mode_coordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/storage/storage_error.h"
#include "platform/foundation/file_syscalls.h"
#include "platform/coding/errors.h"
#include "platform/coding/json.h"
#include "platform/foundation/error.h"
#include "platform/foundation/uuid.h"

namespace velnor {

namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace json = platform::coding::json;
using Kind = VelnorStorageError::Kind;
using Mode = VelnorCloudStorageMode;

namespace {

constexpr size_t kReadChunkBytes = 1024;
constexpr std::string_view kStateKeys[] = {"version", "schemaFloor", "revision", "mode",
                                           "binding", "requiresAdoptedStore", "backupPreference",
                                           "retiredBackupScope"};

[[noreturn]] void fail(Kind kind) { throw VelnorStorageError(kind); }

// The folder of a resolved location, opened without following its last
// component; any failure is an I/O failure.
pf::UniqueFd openParentFolder(const fs::path& location) {
    try {
        return pf::openDirectory(location.parent_path().string());
    } catch (const pf::PlatformError&) {
        fail(Kind::ioFailure);
    }
}

bool isKnownStateKey(const std::string& key) {
    for (const auto known : kStateKeys)
        if (key == known) return true;
    return false;
}

VelnorStorageModeState decodeState(std::string_view bytes) {
    const json::Value document = json::parse(bytes);
    if (!document.is_object()) fail(Kind::invalidMetadata);
    for (const auto& [key, value] : document.items())
        if (!isKnownStateKey(key)) fail(Kind::invalidMetadata);
    return json::fromJSON<VelnorStorageModeState>(document);
}

std::string encodeState(const VelnorStorageModeState& state) {
    try {
        return json::encode(state, json::Profile::sortedKeys());
    } catch (const platform::coding::EncodingError&) {
        fail(Kind::invalidMetadata);
    }
}

}  // namespace

pf::LockFile VelnorStorageModeCoordinator::acquireStorageModeLock() const {
    const ReplicaFileBoundary& boundary = profile_.boundary();
    boundary.validateRoot();
    const fs::path lockPath = boundary.resolveRelativePath(kLockFileName, false);
    const pf::UniqueFd folder = openParentFolder(lockPath);
    try {
        return pf::LockFile::tryAcquire(folder.get(), lockPath.filename().string());
    } catch (const pf::PlatformError& error) {
        const auto call = error.userInfo().find("call");
        const bool contended = error.domain() == pf::kPOSIXErrorDomain && error.code() == EWOULDBLOCK &&
                               call != error.userInfo().end() && call->second == "flock";
        fail(contended ? Kind::metadataBusy : Kind::ioFailure);
    }
}

std::optional<VelnorStorageModeState> VelnorStorageModeCoordinator::readState() const {
    const fs::path statePath = profile_.boundary().resolveRelativePath(kStateFileName, false);
    const pf::UniqueFd folder = openParentFolder(statePath);
    pf::UniqueFd file;
    try {
        // Non-blocking so that a FIFO put in the file's place cannot stall us.
        file = pf::openAt(folder.get(), statePath.filename().string(), O_RDONLY | O_NONBLOCK);
    } catch (const pf::PlatformError& error) {
        if (error.domain() == pf::kPOSIXErrorDomain && error.code() == ENOENT) return std::nullopt;
        fail(Kind::ioFailure);
    }

    struct stat st {};
    try {
        st = pf::verifyPrivateRegularFile(file.get());
    } catch (const pf::PlatformError&) {
        fail(Kind::invalidMetadata);
    }
    if (st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kMaxStateBytes) fail(Kind::invalidMetadata);

    std::string bytes;
    char chunk[kReadChunkBytes];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(Kind::ioFailure);
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<size_t>(n) > kMaxStateBytes) fail(Kind::invalidMetadata);
        bytes.append(chunk, static_cast<size_t>(n));
    }

    try {
        VelnorStorageModeState state = decodeState(bytes);
        state.validated();
        return state;
    } catch (const VelnorStorageError&) {
        throw;
    } catch (const std::exception&) {
        // Parser, decoder and scope-check errors all mean an unreadable document.
        fail(Kind::invalidMetadata);
    }
}

void VelnorStorageModeCoordinator::writeState(const VelnorStorageModeState& state) const {
    state.validated();
    const std::string bytes = encodeState(state);
    if (bytes.size() > kMaxStateBytes) fail(Kind::invalidMetadata);

    const ReplicaFileBoundary& boundary = profile_.boundary();
    const std::string tempName = std::string(kTempFilePrefix) + pf::UUID::random().lowercaseString() +
                                 std::string(kTempFileSuffix);
    const fs::path tempPath = boundary.resolveRelativePath(tempName, false);
    const pf::UniqueFd tempFolder = openParentFolder(tempPath);
    const auto& sys = pf::detail::currentFileSyscalls();

    const int created = sys.openat(tempFolder.get(), tempPath.filename().c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, pf::kPrivateFileMode);
    if (created < 0) fail(Kind::ioFailure);
    pf::UniqueFd temp(created);

    try {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = sys.write(temp.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(Kind::ioFailure);
            done += static_cast<size_t>(n);
        }
        if (sys.fsync(temp.get()) != 0) fail(Kind::ioFailure);
        // close() releases the descriptor even when it reports an error.
        if (::close(temp.release()) != 0) fail(Kind::ioFailure);

        const fs::path statePath = boundary.resolveRelativePath(kStateFileName, false);
        const pf::UniqueFd stateFolder = openParentFolder(statePath);
        if (sys.renameat(tempFolder.get(), tempPath.filename().c_str(), stateFolder.get(),
                         statePath.filename().c_str()) != 0)
            fail(Kind::ioFailure);

        // Make the rename durable; the new document is already in place.
        pf::UniqueFd root;
        try {
            root = pf::openDirectory(boundary.rootURL().string());
        } catch (const pf::PlatformError&) {
            fail(Kind::ioFailure);
        }
        if (sys.fsync(root.get()) != 0) fail(Kind::ioFailure);
    } catch (...) {
        temp.reset();
        ::unlinkat(tempFolder.get(), tempPath.filename().c_str(), 0);
        throw;
    }
}

void VelnorStorageModeCoordinator::requireBinding(const ReplicaPreviewMigrationIdentity& identity) const {
    ReplicaPreviewMigrationIdentity::validate(identity);
    const VelnorStorageModeState state = withStorageModeLock([&] { return currentState(); });
    if (!state.binding || state.binding->accountID != identity.accountID ||
        state.binding->libraryID != identity.libraryID || state.binding->deviceID != identity.deviceID)
        fail(Kind::identityMismatch);
}

void VelnorStorageModeCoordinator::adoptRecoveredStore(const ReplicaRecoveryIdentity& identity) const {
    const ReplicaScope& scope = ReplicaScope::validate(identity.scope);
    ReplicaPreviewMigrationIdentity::validate({scope.accountID, scope.libraryID, identity.deviceID});
    const VelnorStorageBinding binding{scope.accountID, scope.libraryID, identity.deviceID, scope.storageGeneration,
                                       scope.writerGeneration};
    binding.validated();
    withStorageModeLock([&] { markAdoptedReplica(binding); });
}

VelnorBackupGenerationRequest VelnorStorageModeCoordinator::requestBackupGeneration(int64_t namespaceGeneration,
                                                                                    int64_t retentionDays) const {
    return withStorageModeLock([&] {
        VelnorBackupGenerationRequest request;
        updateState([&](VelnorStorageModeState& state) {
            request = state.ensureBackupGenerationRequest(namespaceGeneration, retentionDays);
        });
        return request;
    });
}

VelnorStorageModeState VelnorStorageModeCoordinator::currentState() const {
    return readState().value_or(VelnorStorageModeState::initial());
}

VelnorStorageModeState VelnorStorageModeCoordinator::loadOrCreateState() const {
    if (auto state = readState()) return *state;
    const VelnorStorageModeState initial = VelnorStorageModeState::initial();
    writeState(initial);
    return initial;
}

VelnorStorageModeState VelnorStorageModeCoordinator::writeNextRevision(VelnorStorageModeState state) const {
    // At the largest allowed revision this yields one that writeState refuses.
    state.revision += 1;
    writeState(state);
    return state;
}

void VelnorStorageModeCoordinator::updateState(const std::function<void(VelnorStorageModeState&)>& mutation) const {
    VelnorStorageModeState state = currentState();
    mutation(state);
    state.validated();
    writeNextRevision(std::move(state));
}

VelnorStorageModeState VelnorStorageModeCoordinator::beginAwaitingMigration(const VelnorStorageBinding& binding) const {
    VelnorStorageModeState state = currentState();
    if (state.binding) {
        if (state.binding->hasSameIdentity(binding)) return state;
        fail(Kind::identityMismatch);
    }
    state.mode = Mode::awaitingMigration;
    state.binding = binding;
    return writeNextRevision(std::move(state));
}

VelnorStorageModeState VelnorStorageModeCoordinator::beginPreparingReplica(const VelnorStorageBinding& binding) const {
    VelnorStorageModeState state = currentState();
    if (state.binding) {
        const bool awaitingSameLibrary = state.mode == Mode::awaitingMigration && state.binding->hasSameIdentity(binding);
        if (!awaitingSameLibrary) {
            if (*state.binding == binding) return state;
            fail(Kind::identityMismatch);
        }
    }
    state.mode = Mode::preparingReplica;
    state.binding = binding;
    return writeNextRevision(std::move(state));
}

VelnorStorageModeState VelnorStorageModeCoordinator::activateReplica(const VelnorStorageBinding& binding) const {
    std::optional<VelnorStorageModeState> stored = readState();
    if (!stored || stored->binding != binding) fail(Kind::identityMismatch);
    VelnorStorageModeState state = std::move(*stored);
    if (state.mode == Mode::replica) return state;
    if (state.mode != Mode::preparingReplica) fail(Kind::identityMismatch);
    state.mode = Mode::replica;
    return writeNextRevision(std::move(state));
}

void VelnorStorageModeCoordinator::markAdoptedReplica(const VelnorStorageBinding& binding) const {
    VelnorStorageModeState state = currentState();
    if (state.binding) {
        const VelnorStorageBinding& current = *state.binding;
        if (!current.hasSameIdentity(binding) || current.storageGeneration != binding.storageGeneration ||
            binding.writerGeneration < current.writerGeneration)
            fail(Kind::identityMismatch);
        if (current == binding && state.mode == Mode::replica && state.requiresAdoptedStore) return;
    }
    state.mode = Mode::replica;
    state.binding = binding;
    state.requiresAdoptedStore = true;
    writeNextRevision(std::move(state));
}

void VelnorStorageModeCoordinator::checkStoreFiles(const fs::path& storeURL) const {
    const ReplicaFileBoundary& boundary = profile_.boundary();
    const std::string prefix = boundary.rootURL().string() + "/";
    const std::string store = storeURL.string();
    if (!store.starts_with(prefix)) fail(Kind::invalidPath);
    const std::string relative = store.substr(prefix.size());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path path = boundary.resolveRelativePath(relative + suffix, false);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            fail(Kind::ioFailure);
        }
        if (!S_ISREG(st.st_mode)) fail(Kind::invalidPath);
    }
}

VelnorStorageSelection VelnorStorageModeCoordinator::selectStore(const ReplicaAdoptedStoreLocator& adoption) const {
    // The lock covers only reading (or creating) the state.
    VelnorStorageModeState state = withStorageModeLock([&] { return loadOrCreateState(); });
    const std::optional<fs::path> adopted = adoption.resolveStoreLocations(profile_);
    if (!adopted) {
        if (state.requiresAdoptedStore) fail(Kind::publicationIncomplete);
        fs::path store = profile_.boundary().resolveRelativePath(profile_.workingStoreRelativePath(), false);
        checkStoreFiles(store);
        std::error_code ec;
        if (state.mode != Mode::snapshot && !fs::exists(store, ec)) fail(Kind::missingWorkingStore);
        return {std::move(state), std::move(store)};
    }
    if (!state.isReplicaMode()) fail(Kind::invalidMetadata);
    return {std::move(state), *adopted};
}

}  // namespace velnor
