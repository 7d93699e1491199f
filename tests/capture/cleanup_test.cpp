#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture/files/library_file_cleanup.h"
#include "capture_test_support.h"
#include "model/records.h"
#include "model/schema.h"
#include "platform/foundation/files.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"

namespace velnor::capture {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::persistence;
using MaintenanceKind = ClinicalFileMaintenanceError::Kind;
using test::TempDir;

struct RecordingFileRemoval : velnor::ClientAdditionalContextFileStore {
    std::vector<std::string> calls;
    bool fail = false;
    void purgeStaging() override {}
    void removeClientFolder(const UUID& id) override {
        if (fail) throw std::runtime_error("denied");
        calls.push_back("folder " + id.lowercaseString());
    }
    void deleteFile(const UUID& file, const std::string& kind, const UUID&) override {
        calls.push_back("file " + file.lowercaseString() + "." + kind);
    }
};

template <class F>
MaintenanceKind maintenanceKind(F f) {
    try {
        f();
    } catch (const ClinicalFileMaintenanceError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no maintenance error";
    return MaintenanceKind::ioFailure;
}

void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(DeletedLibraryFileCleanup, RemovesFilesOfDeletedItemsAndCountsWhatItDefers) {
    TempDir dir;
    auto container = std::make_shared<pp::ModelContainer>(makeVelnorSchema(), pp::ModelConfiguration::inMemory("t"));
    auto store = std::make_shared<SessionStoreFileStore>(
        LocalFileStore([&] { return dir.str(); }, LocalFileStore::kRetainedAudioRetryWindowSeconds));
    auto removal = std::make_shared<RecordingFileRemoval>();
    const UUID gone = UUID::random(), kept = UUID::random(), client = UUID::random(), file = UUID::random();
    {
        pp::ModelContext context(container);
        auto tomb = [&](std::string type, std::string id) {
            context.insert(SyncTombstoneRecord{type + ":" + id, type, id, Date(0), Date(0)});
        };
        tomb("session", gone.uuidString());
        tomb("session", kept.uuidString());
        tomb("client", client.lowercaseString());
        tomb("client", "not-a-uuid");
        tomb("clientContextFile", client.uuidString() + "//" + file.uuidString() + "/pdf");
        tomb("clientContextFile", client.uuidString() + "/" + file.uuidString() + "/pdf/extra");
        tomb("clientContextFile", client.uuidString() + "/" + file.uuidString() + "/txt");
        tomb("sessionAudioAsset", gone.uuidString());
        SessionRecord session;
        session.id = kept;
        context.insert(session);
        context.save();
    }
    touch(dir.path / "Recordings" / gone.uuidString() / "transcription-v2" / "t.json");
    touch(dir.path / "Recordings" / kept.uuidString() / "a.caf");
    touch(dir.path / "SessionDictation" / (gone.uuidString() + "-" + UUID::random().uuidString()) / "microphone.caf");
    DeletedLibraryFileCleanup cleanup(container, store, removal);
    EXPECT_EQ(cleanup.run(), 2);  // the two malformed file tombstones
    EXPECT_FALSE(fs::exists(dir.path / "Recordings" / gone.uuidString()));
    EXPECT_TRUE(fs::exists(dir.path / "Recordings" / kept.uuidString() / "a.caf"));
    EXPECT_TRUE(fs::is_empty(dir.path / "SessionDictation"));
    EXPECT_EQ(removal->calls,
              (std::vector<std::string>{"folder " + client.lowercaseString(), "file " + file.lowercaseString() + ".pdf"}));
    removal->fail = true;
    EXPECT_EQ(cleanup.run(), 3);
}

// The session files cleanup removes go through the checked removal: links,
// foreign files and anything outside the library are refused.
TEST(DeletedLibraryFileCleanup, RefusesLinksForeignFilesAndPathsOutsideTheLibrary) {
    TempDir dir, outside;
    LocalFileStore store([&] { return (dir.path / "lib").string(); }, LocalFileStore::kRetainedAudioRetryWindowSeconds);
    fs::create_directories(dir.path / "lib");
    touch(outside.path / "victim" / "keep.caf");
    const UUID a = UUID::random(), b = UUID::random(), c = UUID::random();

    // "Recordings" itself a link to a folder outside the library.
    touch(outside.path / a.uuidString() / "keep.caf");
    fs::create_directory_symlink(outside.path, dir.path / "lib" / "Recordings");
    EXPECT_THROW(store.removeRecordings(a), ClinicalFileMaintenanceError);
    EXPECT_TRUE(fs::exists(outside.path / a.uuidString() / "keep.caf"));
    fs::remove(dir.path / "lib" / "Recordings");

    // A session folder that is a link, and one holding a link.
    fs::create_directories(dir.path / "lib" / "Recordings");
    fs::create_directory_symlink(outside.path / "victim", dir.path / "lib" / "Recordings" / b.uuidString());
    EXPECT_THROW(store.removeRecordings(b), ClinicalFileMaintenanceError);
    touch(dir.path / "lib" / "Recordings" / c.uuidString() / "a.caf");
    fs::create_symlink(outside.path / "victim" / "keep.caf", dir.path / "lib" / "Recordings" / c.uuidString() / "z");
    EXPECT_THROW(store.removeRecordings(c), ClinicalFileMaintenanceError);
    EXPECT_TRUE(fs::exists(dir.path / "lib" / "Recordings" / c.uuidString() / "a.caf"));  // nothing removed
    EXPECT_TRUE(fs::exists(outside.path / "victim" / "keep.caf"));
    EXPECT_EQ(store.removeOrphanedRecordings(std::nullopt, {b, c}), 0);
}

struct Maintenance : ::testing::Test {
    TempDir dir;
    platform::foundation::UniqueFd folder() { return platform::foundation::openDirectory(dir.str()); }
};

TEST_F(Maintenance, ChecksEverythingBeforeRemovingAnything) {
    touch(dir.path / "a" / "one");
    touch(dir.path / "b" / "c" / "two");
    touch(dir.path / "z");
    fs::create_symlink("/etc/hostname", dir.path / "b" / "c" / "link");
    auto fd = folder();
    EXPECT_EQ(maintenanceKind([&] { removeDirectoryEntriesAndSync({"a", "b"}, fd.get()); }), MaintenanceKind::invalidPath);
    EXPECT_TRUE(fs::exists(dir.path / "a" / "one"));  // checked first, so not removed
    fs::remove(dir.path / "b" / "c" / "link");
    fs::create_hard_link(dir.path / "z", dir.path / "b" / "hard");
    EXPECT_EQ(maintenanceKind([&] { removeDirectoryEntriesAndSync({"a", "b"}, fd.get()); }), MaintenanceKind::invalidPath);
    fs::remove(dir.path / "b" / "hard");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir.path / "b" / "c" / "two").c_str(), 12345, 12345), 0);
        EXPECT_EQ(maintenanceKind([&] { removeDirectoryEntriesAndSync({"a", "b"}, fd.get()); }), MaintenanceKind::invalidPath);
        ASSERT_EQ(::chown((dir.path / "b" / "c" / "two").c_str(), 0, 0), 0);
    }
    EXPECT_EQ(maintenanceKind([&] { removeDirectoryEntriesAndSync({"../x"}, fd.get()); }), MaintenanceKind::invalidPath);
    EXPECT_EQ(maintenanceKind([&] { removeDirectoryEntriesAndSync({""}, fd.get()); }), MaintenanceKind::invalidPath);
    removeDirectoryEntriesAndSync({}, fd.get());
    removeDirectoryEntriesAndSync({"b", "a"}, fd.get());
    EXPECT_EQ(listDirectoryEntries(fd.get()), std::vector<std::string>{"z"});
}

TEST_F(Maintenance, LockFileRulesAndBusyRuns) {
    int runs = 0;
    auto remove = [&](int fd) {
        ++runs;
        removeDirectoryEntriesAndSync({"old"}, fd);
    };
    auto noCheck = [] {};
    touch(dir.path / "old" / "f");
    runClinicalFileMaintenance(dir.str(), noCheck, remove);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(fs::exists(dir.path / "old"));
    const fs::path lock = dir.path / kClinicalFileMaintenanceLockName;
    EXPECT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);

    // A second run while one holds the lock fails at once.
    runClinicalFileMaintenance(dir.str(), noCheck, [&](int) {
        EXPECT_EQ(maintenanceKind([&] { runClinicalFileMaintenance(dir.str(), noCheck, [](int) {}); }),
                  MaintenanceKind::metadataBusy);
    });
    runClinicalFileMaintenance(dir.str(), noCheck, [](int) {});  // unlocked again

    struct Bad {
        const char* name;
        std::function<void()> make;
    };
    const Bad cases[] = {
        {"mode 0644", [&] { fs::permissions(lock, fs::perms(0644)); }},
        {"not empty", [&] { std::ofstream(lock) << "x"; }},
        {"a link", [&] { fs::create_symlink(dir.path / "elsewhere", lock); }},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        std::ofstream(lock).close();
        fs::permissions(lock, fs::perms(0600));
        if (std::string(c.name) == "a link") fs::remove(lock);
        c.make();
        int called = 0;
        EXPECT_EQ(maintenanceKind([&] { runClinicalFileMaintenance(dir.str(), noCheck, [&](int) { ++called; }); }),
                  MaintenanceKind::invalidPath);
        EXPECT_EQ(called, 0);
    }
    EXPECT_EQ(maintenanceKind([&] { runClinicalFileMaintenance((dir.path / "missing").string(), noCheck, remove); }),
              MaintenanceKind::ioFailure);
    EXPECT_THROW(runClinicalFileMaintenance(dir.str(), [] { throw std::logic_error("boundary"); }, remove),
                 std::logic_error);
}

}  // namespace
}  // namespace velnor::capture
