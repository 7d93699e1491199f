#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/private_defaults.h"
#include "app/storage/file_boundary.h"
#include "app/storage/storage_error.h"
#include "platform/defaults/property_list.h"
#include "platform/foundation/error.h"
#include "tests/support/test_env.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using platform::defaults::Dictionary;
using platform::defaults::Value;
using platform::foundation::detail::FileSyscalls;

constexpr const char* kDomain = "tarnwick.Velnor";
constexpr const char* kRelativePath = "settings/Preferences.plist";

std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> temporaryFilesIn(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with("Preferences-") && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

// Records every observer call as "<key>" (per key) or "*<key>" (store-wide).
struct ObserverLog {
    std::vector<std::string> calls;
    void watch(platform::defaults::UserDefaults& store, const std::vector<std::string>& keys) {
        for (const auto& key : keys) store.addObserver(key, [this](const std::string& k) { calls.push_back(k); });
        store.addChangeObserver([this](const std::string& k) { calls.push_back("*" + k); });
    }
};

class PrivateDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(makeTempDir("private-defaults"));
        fs::create_directory(root / "settings");
        ::chmod((root / "settings").c_str(), 0700);
        boundary = std::make_shared<VelnorApplicationFileBoundary>(root);
    }

    std::unique_ptr<VelnorPrivateDefaults> open(FileSyscalls calls = {}, std::string path = kRelativePath) {
        return std::make_unique<VelnorPrivateDefaults>(boundary, std::move(path), kDomain, std::move(calls));
    }

    fs::path file() const { return root / kRelativePath; }
    Dictionary fileContents() const { return platform::defaults::decodePropertyList(readBytes(file())); }

    fs::path root;
    std::shared_ptr<VelnorApplicationFileBoundary> boundary;
};

TEST_F(PrivateDefaultsTest, WritesThroughToAPrivateBinaryPropertyListThatANewStoreReadsBack) {
    // A leftover of an interrupted save must not get in the way.
    std::ofstream(root / "settings" / "Preferences-stale.tmp") << "x";
    const mode_t previousMask = ::umask(0);
    {
        auto store = open();
        EXPECT_TRUE(store->persistentDomain(kDomain)->empty());
        store->set(Value("Dr"), "tarnwick.Velnor.practitionerTitle");
        store->setInteger(42, "count");
        store->setBool(true, "flag");
        store->setURL("https://example.com/a?b=c", "link");
    }
    ::umask(previousMask);

    const auto bytes = readBytes(file());
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(temporaryFilesIn(root / "settings"), std::vector<std::string>{"Preferences-stale.tmp"});

    auto reopened = open();
    EXPECT_EQ(reopened->string("tarnwick.Velnor.practitionerTitle"), "Dr");
    EXPECT_EQ(reopened->integer("count"), 42);
    EXPECT_TRUE(reopened->boolValue("flag"));
    EXPECT_EQ(reopened->url("link"), "https://example.com/a?b=c");
    EXPECT_EQ(reopened->string("link"), "https://example.com/a?b=c");
}

TEST_F(PrivateDefaultsTest, ASingleComponentPathWritesInTheRoot) {
    auto store = open({}, "Preferences.plist");
    store->set(Value("v"), "k");
    EXPECT_EQ(platform::defaults::decodePropertyList(readBytes(root / "Preferences.plist")).at("k"), Value("v"));
}

TEST_F(PrivateDefaultsTest, AFileThatIsNotAPropertyListRefusesToOpenAndStaysAsItWas) {
    std::ofstream(file()) << "not a property list";
    EXPECT_ANY_THROW(open());
    EXPECT_EQ(readBytes(file()).size(), std::string("not a property list").size());
}

TEST_F(PrivateDefaultsTest, StoringTheSameValueStillRewritesTheFileAndPublishes) {
    auto store = open();
    ObserverLog log;
    log.watch(*store, {"k"});
    store->set(Value("same"), "k");
    const ino_t first = inodeOf(file());
    store->set(Value("same"), "k");
    EXPECT_NE(inodeOf(file()), first);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"k", "*k", "k", "*k"}));
}

TEST_F(PrivateDefaultsTest, ObserversSeeTheNewValueAndMayReadTheStoreAgain) {
    auto store = open();
    std::optional<std::string> seen;
    store->addObserver("k", [&](const std::string&) { seen = store->string("k"); });
    store->set(Value("new"), "k");
    EXPECT_EQ(seen, "new");
}

TEST_F(PrivateDefaultsTest, TypedReadersDoNotParseStringsAsNumbers) {
    auto store = open();
    store->set(Value("7abc"), "text");
    EXPECT_EQ(store->integer("text"), 0);
    EXPECT_EQ(store->doubleValue("text"), 0.0);
    EXPECT_TRUE(store->boolValue("text"));
    EXPECT_FALSE(store->url("text").has_value());
}

struct FailingCall {
    const char* name;
    int err;
    std::function<void(FileSyscalls&, int err)> install;
};

// Each call of a save failing in turn: the stored value, the file and the
// folder stay as they were, observers hear nothing, one diagnostic line.
TEST_F(PrivateDefaultsTest, AFailedSaveLeavesValuesAndFileUnchanged) {
    const FailingCall cases[] = {
        {"open folder", EACCES,
         [](FileSyscalls& c, int err) {
             c.openat = [err](int dir, const char* name, int flags, mode_t mode) {
                 if (dir == AT_FDCWD) return errno = err, -1;
                 return ::openat(dir, name, flags, mode);
             };
         }},
        {"create temporary", ENOSPC,
         [](FileSyscalls& c, int err) {
             c.openat = [err](int dir, const char* name, int flags, mode_t mode) {
                 if (dir != AT_FDCWD) return errno = err, -1;
                 return ::openat(dir, name, flags, mode);
             };
         }},
        {"fchmod", EPERM, [](FileSyscalls& c, int err) { c.fchmod = [err](int, mode_t) { return errno = err, -1; }; }},
        {"write", EIO,
         [](FileSyscalls& c, int err) { c.write = [err](int, const void*, size_t) -> ssize_t { return errno = err, -1; }; }},
        {"write of nothing", EIO,
         [](FileSyscalls& c, int) { c.write = [](int, const void*, size_t) -> ssize_t { return 0; }; }},
        {"fsync of file", EDQUOT, [](FileSyscalls& c, int err) { c.fsync = [err](int) { return errno = err, -1; }; }},
        {"renameat", EXDEV,
         [](FileSyscalls& c, int err) {
             c.renameat = [err](int, const char*, int, const char*) { return errno = err, -1; };
         }},
    };
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing.name);
        fs::remove_all(root / "settings");
        fs::create_directory(root / "settings");
        {
            auto writer = open();
            writer->set(Value("old"), "k");
        }
        const auto before = readBytes(file());

        bool armed = false;
        FileSyscalls calls;
        failing.install(calls, failing.err);
        FileSyscalls guarded;
        const auto real = platform::foundation::detail::realFileSyscalls();
        // Only the save under test fails; opening the store reads nothing through these.
        guarded.openat = [&](int d, const char* n, int f, mode_t m) {
            return armed && calls.openat ? calls.openat(d, n, f, m) : real.openat(d, n, f, m);
        };
        guarded.fchmod = [&](int fd, mode_t m) { return armed && calls.fchmod ? calls.fchmod(fd, m) : real.fchmod(fd, m); };
        guarded.write = [&](int fd, const void* b, size_t n) {
            return armed && calls.write ? calls.write(fd, b, n) : real.write(fd, b, n);
        };
        guarded.fsync = [&](int fd) { return armed && calls.fsync ? calls.fsync(fd) : real.fsync(fd); };
        guarded.renameat = [&](int a, const char* b, int c, const char* d) {
            return armed && calls.renameat ? calls.renameat(a, b, c, d) : real.renameat(a, b, c, d);
        };
        auto store = open(guarded);
        ObserverLog log;
        log.watch(*store, {"k"});

        armed = true;
        ::testing::internal::CaptureStderr();
        store->set(Value("new"), "k");
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        armed = false;

        EXPECT_EQ(diagnostics, "PRIVATE_PREFS_FAILURE:write:posix:" + std::to_string(failing.err) + "\n");
        EXPECT_EQ(store->string("k"), "old");
        EXPECT_EQ(readBytes(file()), before);
        EXPECT_TRUE(temporaryFilesIn(root / "settings").empty());
        EXPECT_TRUE(log.calls.empty());

        // The store keeps working once the fault is gone.
        store->set(Value("later"), "k");
        EXPECT_EQ(fileContents().at("k"), Value("later"));
    }
}

TEST_F(PrivateDefaultsTest, AFailedFolderSyncLeavesTheNewFileButKeepsTheOldValue) {
    int fsyncs = 0;
    FileSyscalls calls;
    calls.fsync = [&](int fd) {
        // The second sync of a save is the folder's.
        if (++fsyncs == 2) return errno = EIO, -1;
        return ::fsync(fd);
    };
    auto store = open(calls);
    ::testing::internal::CaptureStderr();
    store->set(Value("new"), "k");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PRIVATE_PREFS_FAILURE:write:posix:5\n");
    EXPECT_FALSE(store->object("k").has_value());
    EXPECT_EQ(fileContents().at("k"), Value("new"));
    EXPECT_TRUE(temporaryFilesIn(root / "settings").empty());
}

TEST_F(PrivateDefaultsTest, RefusalsBeforeTheDiskAreReportedAsValidateFailures) {
    struct Case {
        const char* name;
        std::function<void()> sabotage;
        Value value;
        std::string expected;
    };
    const auto invalidPath = std::to_string(static_cast<int>(VelnorStorageError::Kind::invalidPath));
    const Case cases[] = {
        {"text that is not UTF-8", [] {}, Value(std::string("\xff\xfe")), "PRIVATE_PREFS_FAILURE:validate:adapter:0\n"},
        {"folder replaced by a symbolic link",
         [&] {
             fs::rename(root / "settings", root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", root / "settings");
         },
         Value("v"), "PRIVATE_PREFS_FAILURE:validate:adapter:" + invalidPath + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = open();
        c.sabotage();
        ::testing::internal::CaptureStderr();
        store->set(c.value, "k");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
        EXPECT_FALSE(store->object("k").has_value());
        EXPECT_FALSE(fs::exists(root / "elsewhere" / "Preferences.plist"));
        EXPECT_FALSE(fs::exists(file()));
    }
}

TEST_F(PrivateDefaultsTest, AMissingFolderFailsTheWriteWithoutCreatingIt) {
    auto store = open({}, "missing/Preferences.plist");
    ::testing::internal::CaptureStderr();
    store->set(Value("v"), "k");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PRIVATE_PREFS_FAILURE:write:posix:" + std::to_string(ENOENT) + "\n");
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(PrivateDefaultsTest, ReplaceValuesWritesOnceAndAnnouncesChangedKeysInDescendingOrder) {
    int renames = 0;
    FileSyscalls calls;
    calls.renameat = [&](int a, const char* b, int c, const char* d) {
        ++renames;
        return ::renameat(a, b, c, d);
    };
    auto store = open(calls);
    store->set(Value("1"), "a");
    store->set(Value("keep"), "outside");
    store->set(Value("2"), "c");
    ObserverLog log;
    log.watch(*store, {"a", "b", "c", "outside"});
    renames = 0;

    // "a" changes, "b" appears, "c" keeps its value, "gone" was absent and stays so.
    store->replaceValues({{"a", Value("10")}, {"b", Value("20")}, {"c", Value("2")}}, {"c", "b", "a", "gone"});
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"b", "*b", "a", "*a"}));
    const Dictionary expected{{"a", Value("10")}, {"b", Value("20")}, {"c", Value("2")}, {"outside", Value("keep")}};
    EXPECT_EQ(fileContents(), expected);
    EXPECT_EQ(store->persistentDomain(kDomain), expected);

    // Nothing changes: no write, no announcement.
    log.calls.clear();
    store->replaceValues({{"a", Value("10")}}, {"a", "gone"});
    EXPECT_EQ(renames, 1);
    EXPECT_TRUE(log.calls.empty());

    // A key of the set without a new value is removed.
    store->replaceValues({}, {"b"});
    EXPECT_EQ(log.calls, (std::vector<std::string>{"b", "*b"}));
    EXPECT_FALSE(fileContents().contains("b"));
}

TEST_F(PrivateDefaultsTest, ReplaceValuesThrowsAndChangesNothingOnFailure) {
    bool failRename = false;
    FileSyscalls calls;
    calls.renameat = [&](int a, const char* b, int c, const char* d) {
        if (failRename) return errno = EROFS, -1;
        return ::renameat(a, b, c, d);
    };
    auto store = open(calls);
    store->set(Value("1"), "a");
    const auto before = readBytes(file());
    ObserverLog log;
    log.watch(*store, {"a"});

    EXPECT_THROW(store->replaceValues({{"a", Value(std::string("\xff"))}}, {"a"}), VelnorPrivateDefaultsError);

    failRename = true;
    ::testing::internal::CaptureStderr();
    try {
        store->replaceValues({{"a", Value("2")}}, {"a"});
        ADD_FAILURE() << "expected the write to fail";
    } catch (const platform::foundation::PlatformError& e) {
        EXPECT_EQ(e.domain(), platform::foundation::kPOSIXErrorDomain);
        EXPECT_EQ(e.code(), EROFS);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(store->string("a"), "1");
    EXPECT_EQ(readBytes(file()), before);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(temporaryFilesIn(root / "settings").empty());
}

TEST_F(PrivateDefaultsTest, RegisteredDefaultsAreReadableButNeverWritten) {
    auto store = open();
    ObserverLog log;
    log.watch(*store, {"shared", "onlyRegistered"});
    store->registerDefaults({{"shared", Value("registered")}, {"onlyRegistered", Value(true)}});
    store->registerDefaults({{"onlyRegistered", Value(false)}});
    EXPECT_TRUE(log.calls.empty());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(store->string("shared"), "registered");
    EXPECT_FALSE(store->boolValue("onlyRegistered"));  // the later registration wins

    store->set(Value("persisted"), "shared");
    EXPECT_EQ(fileContents(), (Dictionary{{"shared", Value("persisted")}}));
    EXPECT_EQ(store->dictionaryRepresentation(),
              (Dictionary{{"shared", Value("persisted")}, {"onlyRegistered", Value(false)}}));
    EXPECT_EQ(store->persistentDomain(kDomain), (Dictionary{{"shared", Value("persisted")}}));
    EXPECT_FALSE(store->persistentDomain("tarnwick.Other").has_value());
    EXPECT_TRUE(store->synchronize());

    store->removePersistentDomain(kDomain);
    EXPECT_TRUE(fileContents().empty());
    EXPECT_EQ(store->string("shared"), "registered");
    EXPECT_EQ(store->object("onlyRegistered"), Value(false));
}

TEST_F(PrivateDefaultsTest, SetPersistentDomainReplacesEveryPersistedKeyOneByOne) {
    auto store = open();
    store->set(Value("1"), "a");
    store->set(Value("2"), "b");
    ObserverLog log;
    log.watch(*store, {"a", "b", "c"});
    store->setPersistentDomain({{"b", Value("3")}, {"c", Value("4")}}, kDomain);
    EXPECT_EQ(fileContents(), (Dictionary{{"b", Value("3")}, {"c", Value("4")}}));
    EXPECT_EQ(log.calls.size(), 6u);  // a removed, b and c stored, each announced

    try {
        store->setPersistentDomain({}, "tarnwick.Other");
        ADD_FAILURE() << "another domain was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Private preferences rejected another domain.");
    }
    EXPECT_THROW(store->removePersistentDomain("tarnwick.Other"), std::logic_error);
    EXPECT_EQ(fileContents().size(), 2u);
}

}  // namespace
}  // namespace velnor::test
