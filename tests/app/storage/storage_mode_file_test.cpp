#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <limits>
#include <regex>
#include <thread>
#include <variant>

#include "app/storage/replica_identities.h"
#include "platform/foundation/file_syscalls.h"
#include "platform/coding/json.h"
#include "storage_fixture.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
namespace json = platform::coding::json;
using Mode = VelnorCloudStorageMode;

constexpr const char* kInitialBytes =
    R"({"mode":"snapshot","requiresAdoptedStore":false,"revision":1,"schemaFloor":14,"version":1})";

class StorageModeFileTest : public StorageRootTest {
protected:
    // Bytes of a state written without validation, as another writer might.
    static std::string unchecked(const VelnorStorageModeState& state) {
        return json::encode(state, json::Profile::sortedKeys());
    }

    std::vector<std::string> tempFiles() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().starts_with(".CloudStorageMode-"))
                out.push_back(entry.path().filename().string());
        return out;
    }
};

VelnorStorageModeState boundState(Mode mode = Mode::replica) {
    VelnorStorageModeState s;
    s.mode = mode;
    s.binding = makeBinding(5, 3);
    return s;
}

VelnorBackupPreference preferenceFor(const VelnorStorageBinding& b) {
    return {b.accountID, b.deviceID, true, false, std::nullopt, std::nullopt};
}

VelnorBackupGenerationRequest requestFrom(const VelnorStorageBinding& previous) {
    return {"0f8e2a7c-5d1b-4c3e-9a6f-2b7d8e9c0a1b", previous, previous.storageGeneration, 30, std::nullopt};
}

TEST_F(StorageModeFileTest, InitialStateIsCompactWithSortedKeys) {
    EXPECT_EQ(coordinator->readState(), std::nullopt);
    EXPECT_FALSE(fs::exists(statePath()));

    const VelnorStorageModeState created = coordinator->loadOrCreateState();
    EXPECT_EQ(created, VelnorStorageModeState::initial());
    EXPECT_EQ(readText(statePath()), kInitialBytes);
    EXPECT_EQ(permissionsOf(statePath()), 0600u);
    EXPECT_EQ(coordinator->readState(), VelnorStorageModeState::initial());
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageModeFileTest, NestedRecordsAreSortedAndAbsentOptionalsLeftOut) {
    VelnorStorageModeState s = boundState();
    s.retiredBackupScope = makeBinding(4, 3);
    VelnorBackupPreference p = preferenceFor(*s.binding);
    p.legacyEnableRequired = false;
    p.generation = requestFrom(*s.binding);
    s.backupPreference = p;
    coordinator->writeState(s);

    const std::string account = "apple-signin#sha256:" + std::string(64, 'a');
    const std::string binding5 = R"({"accountID":")" + account +
                                 R"(","deviceID":"device-0001","libraryID":"library-0001","storageGeneration":5,"writerGeneration":3})";
    const std::string binding4 = R"({"accountID":")" + account +
                                 R"(","deviceID":"device-0001","libraryID":"library-0001","storageGeneration":4,"writerGeneration":3})";
    const std::string expected =
        R"({"backupPreference":{"accountID":")" + account +
        R"(","deviceID":"device-0001","disableRequired":false,"enabled":true,"generation":{"namespaceGeneration":5,"operationID":"0f8e2a7c-5d1b-4c3e-9a6f-2b7d8e9c0a1b","previous":)" +
        binding5 + R"(,"retentionDays":30},"legacyEnableRequired":false},"binding":)" + binding5 +
        R"(,"mode":"replica","requiresAdoptedStore":false,"retiredBackupScope":)" + binding4 +
        R"(,"revision":1,"schemaFloor":14,"version":1})";
    EXPECT_EQ(readText(statePath()), expected);
    EXPECT_EQ(coordinator->readState(), s);
}

// Outcome of a state rule: accepted, a storage error, or the scope check's own error.
struct ScopeError {
    bool operator==(const ScopeError&) const = default;
};
using Outcome = std::variant<std::monostate, StorageKind, ScopeError>;

struct RuleCase {
    const char* name;
    std::function<VelnorStorageModeState()> make;
    Outcome expected;
};

std::vector<RuleCase> ruleCases() {
    const std::string longDevice(513, 'd');
    return {
        {"initial", [] { return VelnorStorageModeState::initial(); }, {}},
        {"version 2", [] { auto s = VelnorStorageModeState::initial(); s.version = 2; return s; },
         StorageKind::unsupportedSchema},
        {"schema floor 13", [] { auto s = VelnorStorageModeState::initial(); s.schemaFloor = 13; return s; },
         StorageKind::unsupportedSchema},
        {"revision 0", [] { auto s = VelnorStorageModeState::initial(); s.revision = 0; return s; },
         StorageKind::unsupportedSchema},
        {"largest revision", [] { auto s = VelnorStorageModeState::initial(); s.revision = std::numeric_limits<int64_t>::max() - 1; return s; },
         {}},
        {"revision past the largest", [] { auto s = VelnorStorageModeState::initial(); s.revision = std::numeric_limits<int64_t>::max(); return s; },
         StorageKind::unsupportedSchema},
        {"snapshot with binding", [] { return boundState(Mode::snapshot); }, StorageKind::invalidMetadata},
        {"awaiting without binding", [] { auto s = VelnorStorageModeState::initial(); s.mode = Mode::awaitingMigration; return s; },
         StorageKind::invalidMetadata},
        {"adopted store while preparing", [] { auto s = boundState(Mode::preparingReplica); s.requiresAdoptedStore = true; return s; },
         StorageKind::invalidMetadata},
        {"adopted store in replica", [] { auto s = boundState(); s.requiresAdoptedStore = true; return s; }, {}},
        {"device with tab", [] { auto s = boundState(); s.binding->deviceID = "dev\tice"; return s; },
         StorageKind::invalidMetadata},
        {"device with DEL", [] { auto s = boundState(); s.binding->deviceID = "dev\x7f"; return s; },
         StorageKind::invalidMetadata},
        {"device of 513 bytes", [longDevice] { auto s = boundState(); s.binding->deviceID = longDevice; return s; },
         StorageKind::invalidMetadata},
        {"device with non-ASCII letters", [] { auto s = boundState(); s.binding->deviceID = "Ger\xc3\xa4t"; return s; }, {}},
        {"account with line feed", [] { auto s = boundState(); s.binding->accountID = "acc\nount"; return s; },
         ScopeError{}},
        {"writer generation 0", [] { auto s = boundState(); s.binding->writerGeneration = 0; return s; }, ScopeError{}},
        {"retired scope one generation back", [] { auto s = boundState(); s.retiredBackupScope = makeBinding(4, 9); return s; }, {}},
        {"retired scope same generation", [] { auto s = boundState(); s.retiredBackupScope = makeBinding(5, 3); return s; },
         StorageKind::identityMismatch},
        {"retired scope of another library", [] { auto s = boundState(); s.retiredBackupScope = makeBinding(4, 3, "library-0002"); return s; },
         StorageKind::identityMismatch},
        {"retired scope without binding", [] { auto s = VelnorStorageModeState::initial(); s.retiredBackupScope = makeBinding(4, 3); return s; },
         StorageKind::identityMismatch},
        {"preference while unbound", [] { auto s = VelnorStorageModeState::initial(); s.backupPreference = preferenceFor(makeBinding()); return s; }, {}},
        {"preference with empty account", [] { auto s = VelnorStorageModeState::initial(); auto p = preferenceFor(makeBinding()); p.accountID = ""; s.backupPreference = p; return s; },
         ScopeError{}},
        {"preference of another device", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.deviceID = "device-0002"; s.backupPreference = p; return s; },
         StorageKind::identityMismatch},
        {"request", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); s.backupPreference = p; return s; }, {}},
        {"request with upper-case operation", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->operationID = "0F8E2A7C-5D1B-4C3E-9A6F-2B7D8E9C0A1B"; s.backupPreference = p; return s; }, {}},
        {"request with malformed operation", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->operationID = "op-1"; s.backupPreference = p; return s; },
         StorageKind::invalidMetadata},
        {"request retaining 60 days", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->retentionDays = 60; s.backupPreference = p; return s; },
         StorageKind::invalidMetadata},
        {"request namespace 0", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->namespaceGeneration = 0; s.backupPreference = p; return s; }, {}},
        {"request namespace 4", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->namespaceGeneration = 4; s.backupPreference = p; return s; },
         StorageKind::invalidMetadata},
        {"request from another device", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); auto prev = *s.binding; prev.deviceID = "device-0002"; p.generation = requestFrom(prev); s.backupPreference = p; return s; },
         StorageKind::invalidMetadata},
        {"request from another generation", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(makeBinding(4, 3)); s.backupPreference = p; return s; },
         StorageKind::identityMismatch},
        {"receipt one generation up", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->receipt = makeBinding(6, 4); s.backupPreference = p; return s; }, {}},
        {"bound to the receipt", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->receipt = makeBinding(6, 4); s.binding = makeBinding(6, 4); s.backupPreference = p; return s; }, {}},
        {"receipt two generations up", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->receipt = makeBinding(7, 4); s.backupPreference = p; return s; },
         StorageKind::identityMismatch},
        {"receipt without a higher writer", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->receipt = makeBinding(6, 3); s.backupPreference = p; return s; },
         StorageKind::identityMismatch},
        {"receipt of another library", [] { auto s = boundState(); auto p = preferenceFor(*s.binding); p.generation = requestFrom(*s.binding); p.generation->receipt = makeBinding(6, 4, "library-0002"); s.backupPreference = p; return s; },
         StorageKind::identityMismatch},
        {"unbound request", [] { auto s = VelnorStorageModeState::initial(); auto p = preferenceFor(makeBinding()); p.generation = requestFrom(makeBinding(5, 3)); s.backupPreference = p; return s; }, {}},
        {"unbound request with receipt", [] { auto s = VelnorStorageModeState::initial(); auto p = preferenceFor(makeBinding()); p.generation = requestFrom(makeBinding(5, 3)); p.generation->receipt = makeBinding(6, 4); s.backupPreference = p; return s; },
         StorageKind::identityMismatch},
    };
}

TEST_F(StorageModeFileTest, WriteRefusesEveryBrokenRuleAndKeepsTheOldDocument) {
    coordinator->loadOrCreateState();
    for (const auto& c : ruleCases()) {
        SCOPED_TRACE(c.name);
        const VelnorStorageModeState state = c.make();
        Outcome got;
        try {
            coordinator->writeState(state);
        } catch (const VelnorStorageError& e) {
            got = e.kind();
        } catch (const ReplicaMilestoneError& e) {
            EXPECT_EQ(e.kind(), ReplicaMilestoneError::Kind::invalidScope);
            got = ScopeError{};
        }
        EXPECT_EQ(got, c.expected);
        if (std::holds_alternative<std::monostate>(c.expected)) {
            EXPECT_EQ(coordinator->readState(), state);
            coordinator->writeState(VelnorStorageModeState::initial());
        } else {
            EXPECT_EQ(readText(statePath()), kInitialBytes);
        }
    }
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageModeFileTest, ReadReportsEveryBrokenRuleAsStorageError) {
    for (const auto& c : ruleCases()) {
        SCOPED_TRACE(c.name);
        writeText(statePath(), unchecked(c.make()));
        const auto got = storageErrorOf([&] { coordinator->readState(); });
        std::optional<StorageKind> expected;
        if (std::holds_alternative<ScopeError>(c.expected)) expected = StorageKind::invalidMetadata;
        if (std::holds_alternative<StorageKind>(c.expected)) expected = std::get<StorageKind>(c.expected);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(StorageModeFileTest, ReadRefusesFilesThatAreNotPrivateDocuments) {
    const std::string initial = kInitialBytes;
    std::string padded = initial;
    padded.resize(16384, ' ');
    std::string oversized = initial;
    oversized.resize(16385, ' ');
    const std::string binding = unchecked(boundState());

    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::optional<StorageKind> expected;
    } cases[] = {
        {"symbolic link to a valid document",
         [&] { writeText(root / "other.json", initial); fs::create_symlink(root / "other.json", statePath()); },
         StorageKind::invalidPath},
        {"second hard link",
         [&] { writeText(statePath(), initial); fs::create_hard_link(statePath(), root / "copy.json"); },
         StorageKind::invalidMetadata},
        {"readable by others", [&] { writeText(statePath(), initial, 0644); }, StorageKind::invalidMetadata},
        {"owned by another user",
         [&] { writeText(statePath(), initial); ASSERT_EQ(::chown(statePath().c_str(), 54321, 54321), 0); },
         StorageKind::invalidPath},
        {"a folder", [&] { fs::create_directory(statePath()); ::chmod(statePath().c_str(), 0700); },
         StorageKind::invalidMetadata},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(statePath().c_str(), 0600), 0); }, StorageKind::invalidPath},
        {"empty", [&] { writeText(statePath(), ""); }, StorageKind::invalidMetadata},
        {"16,384 bytes padded", [&] { writeText(statePath(), padded); }, std::nullopt},
        {"16,385 bytes", [&] { writeText(statePath(), oversized); }, StorageKind::invalidMetadata},
        {"not JSON", [&] { writeText(statePath(), "{\"mode\":"); }, StorageKind::invalidMetadata},
        {"an array", [&] { writeText(statePath(), "[]"); }, StorageKind::invalidMetadata},
        {"a number", [&] { writeText(statePath(), "1"); }, StorageKind::invalidMetadata},
        {"extra top-level key",
         [&] { writeText(statePath(), R"({"mode":"snapshot","note":1,"requiresAdoptedStore":false,"revision":1,"schemaFloor":14,"version":1})"); },
         StorageKind::invalidMetadata},
        {"extra key inside binding",
         [&] {
             std::string text = binding;
             text.replace(text.find(R"("deviceID")"), 0, R"("comment":"x",)");
             writeText(statePath(), text);
         },
         std::nullopt},
        {"unknown mode", [&] { writeText(statePath(), R"({"mode":"cloud","requiresAdoptedStore":false,"revision":1,"schemaFloor":14,"version":1})"); },
         StorageKind::invalidMetadata},
        {"missing required key", [&] { writeText(statePath(), R"({"mode":"snapshot","revision":1,"schemaFloor":14,"version":1})"); },
         StorageKind::invalidMetadata},
        {"revision as text", [&] { writeText(statePath(), R"({"mode":"snapshot","requiresAdoptedStore":false,"revision":"1","schemaFloor":14,"version":1})"); },
         StorageKind::invalidMetadata},
        {"revision 0 is a version rule", [&] { writeText(statePath(), R"({"mode":"snapshot","requiresAdoptedStore":false,"revision":0,"schemaFloor":14,"version":1})"); },
         StorageKind::unsupportedSchema},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(statePath());
        fs::remove(root / "other.json");
        fs::remove(root / "copy.json");
        c.setUp();
        EXPECT_EQ(storageErrorOf([&] { coordinator->readState(); }), c.expected);
    }
}

TEST_F(StorageModeFileTest, WritesThroughAFreshlyNamedTemporarySibling) {
    std::vector<std::string> opened;
    platform::foundation::detail::FileSyscalls calls;
    calls.openat = [&](int dirFd, const char* name, int flags, mode_t mode) {
        opened.emplace_back(name);
        return ::openat(dirFd, name, flags, mode);
    };
    {
        platform::foundation::detail::ScopedFileSyscalls scoped(calls);
        coordinator->writeState(VelnorStorageModeState::initial());
        coordinator->writeState(VelnorStorageModeState::initial());
    }
    ASSERT_EQ(opened.size(), 2u);
    const std::regex pattern(R"(\.CloudStorageMode-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.tmp)");
    for (const auto& name : opened) EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    EXPECT_NE(opened[0], opened[1]);
}

TEST_F(StorageModeFileTest, FailedWriteLeavesNoTemporaryFileAndTheOldDocument) {
    using Calls = platform::foundation::detail::FileSyscalls;
    auto failing = [](int err) {
        return [err](auto...) {
            errno = err;
            return -1;
        };
    };
    struct Case {
        const char* name;
        std::function<Calls()> calls;
        bool newDocumentInPlace;
    } cases[] = {
        {"write fails", [&] { Calls c; c.write = [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; }; return c; }, false},
        {"write makes no progress", [&] { Calls c; c.write = [](int, const void*, size_t) -> ssize_t { return 0; }; return c; }, false},
        {"short writes then failure",
         [&] {
             Calls c;
             auto count = std::make_shared<int>(0);
             c.write = [count](int fd, const void* buf, size_t) -> ssize_t {
                 if ((*count)++ < 3) return ::write(fd, buf, 1);
                 errno = EIO;
                 return -1;
             };
             return c;
         },
         false},
        {"file sync fails", [&] { Calls c; c.fsync = failing(EIO); return c; }, false},
        {"rename fails", [&] { Calls c; c.renameat = failing(EXDEV); return c; }, false},
        {"folder sync fails",
         [&] {
             Calls c;
             auto count = std::make_shared<int>(0);
             c.fsync = [count](int fd) {
                 if ((*count)++ == 0) return ::fsync(fd);
                 errno = EIO;
                 return -1;
             };
             return c;
         },
         true},
    };

    VelnorStorageModeState next = VelnorStorageModeState::initial();
    next.revision = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(statePath(), kInitialBytes);
        {
            platform::foundation::detail::ScopedFileSyscalls scoped(c.calls());
            EXPECT_EQ(storageErrorOf([&] { coordinator->writeState(next); }), StorageKind::ioFailure);
        }
        EXPECT_TRUE(tempFiles().empty());
        EXPECT_EQ(coordinator->readState(), c.newDocumentInPlace ? next : VelnorStorageModeState::initial());
    }
}

TEST_F(StorageModeFileTest, EncodedStateOverTheLimitIsNotWritten) {
    // Control characters are allowed in the scope identifiers and take six
    // bytes each once escaped; quotation marks take two.
    VelnorStorageModeState s = boundState();
    s.binding->accountID = std::string(512, '\x01');
    s.binding->libraryID = std::string(512, '\x02');
    s.binding->deviceID = std::string(512, '"');
    s.retiredBackupScope = *s.binding;
    s.retiredBackupScope->storageGeneration = 4;
    coordinator->writeState(s);
    EXPECT_EQ(coordinator->readState(), s);

    s.backupPreference = preferenceFor(*s.binding);
    ASSERT_GT(unchecked(s).size(), 16384u);
    EXPECT_EQ(storageErrorOf([&] { coordinator->writeState(s); }), StorageKind::invalidMetadata);
    s.backupPreference.reset();
    EXPECT_EQ(coordinator->readState(), s);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageModeFileTest, LockIsExclusiveWithinTheProcessAndNeverWaits) {
    // Nested in the same call chain.
    EXPECT_EQ(storageErrorOf([&] {
                  coordinator->withStorageModeLock([&] { coordinator->withStorageModeLock([] {}); });
              }),
              StorageKind::metadataBusy);

    // From another thread while the first body runs.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    std::thread holder([&] {
        coordinator->withStorageModeLock([&] {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    EXPECT_EQ(storageErrorOf([&] { coordinator->withStorageModeLock([] {}); }), StorageKind::metadataBusy);
    release.set_value();
    holder.join();

    EXPECT_EQ(coordinator->withStorageModeLock([] { return 7; }), 7);
    EXPECT_EQ(fs::file_size(root / ".cloud-storage-mode.lock"), 0u);
    EXPECT_EQ(permissionsOf(root / ".cloud-storage-mode.lock"), 0600u);
}

TEST_F(StorageModeFileTest, BodyErrorPassesThroughAndReleasesTheLock) {
    struct BodyError {};
    EXPECT_THROW(coordinator->withStorageModeLock([]() -> int { throw BodyError{}; }), BodyError);
    EXPECT_EQ(storageErrorOf([&] { coordinator->withStorageModeLock([] {}); }), std::nullopt);
}

TEST_F(StorageModeFileTest, LockFileMustStayAPrivateEmptyFile) {
    const fs::path lock = root / ".cloud-storage-mode.lock";
    coordinator->withStorageModeLock([] {});

    writeText(lock, "x");
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(storageErrorOf([&] { coordinator->withStorageModeLock([] {}); }), StorageKind::ioFailure);
    writeText(lock, "");
    EXPECT_EQ(storageErrorOf([&] { coordinator->withStorageModeLock([] {}); }), std::nullopt);

    ::chmod(lock.c_str(), 0644);
    EXPECT_EQ(storageErrorOf([&] { coordinator->withStorageModeLock([] {}); }), StorageKind::ioFailure);
    fs::remove(lock);
    writeText(root / "twin", "");
    fs::create_hard_link(root / "twin", lock);
    EXPECT_EQ(storageErrorOf([&] { coordinator->withStorageModeLock([] {}); }), StorageKind::ioFailure);
    fs::remove(lock);
    fs::create_symlink(root / "twin", lock);
    EXPECT_EQ(storageErrorOf([&] { coordinator->withStorageModeLock([] {}); }), StorageKind::invalidPath);
}

}  // namespace
}  // namespace velnor::test
