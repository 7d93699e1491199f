#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"
#include "platform/foundation/files.h"
#include "tests/support/test_env.h"

namespace pf = platform::foundation;
using pf::PlatformError;
using pf::UniqueFd;

namespace {

constexpr uid_t kForeignUid = 54321;

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Runs fn and returns the POSIX code of the PlatformError it throws (0 when it does not throw).
int posixCode(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), pf::kPOSIXErrorDomain);
        return static_cast<int>(e.code());
    }
    return 0;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

UniqueFd openDir(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(UniqueFd, ClosesOnceAndReleasesOwnership) {
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        UniqueFd fd(a);
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), a);
        moved.reset(b);
        EXPECT_FALSE(isOpen(a));
        EXPECT_TRUE(isOpen(b));
        const int raw = moved.release();
        EXPECT_EQ(raw, b);
    }
    EXPECT_TRUE(isOpen(b));  // released, so not closed by the destructor
    UniqueFd owner(b);
    UniqueFd other;
    other = std::move(owner);
    other = UniqueFd();
    EXPECT_FALSE(isOpen(b));
}

TEST(Files, SafePathComponents) {
    struct Case { std::string name; bool safe; };
    const Case cases[] = {
        {"Velnor.store", true},
        {".recovery-publication.lock", true},
        {"a_b-C.9", true},
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
        {"a\\b", false},
        {"~home", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::isSafePathComponent(c.name), c.safe) << c.name;
}

TEST(Files, DescriptorsAreCloseOnExec) {
    const std::string dir = velnor::test::makeTempDir();
    writeText(dir + "/f", "x");
    const UniqueFd root = openDir(dir);
    std::vector<UniqueFd> fds;
    fds.push_back(pf::openAt(root.get(), "f", O_RDONLY));
    fds.push_back(pf::openDirectory(dir));
    fds.push_back(pf::ensurePrivateDirectory(dir + "/sub"));
    fds.push_back(pf::resolveUnderRoot(root.get(), "f").parent);
    for (const auto& fd : fds) {
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    }
}

// ---- resolution under a root ----

TEST(ResolveUnderRoot, RefusesBadPaths) {
    const std::string dir = velnor::test::makeTempDir();
    ASSERT_EQ(::mkdir((dir + "/a").c_str(), 0700), 0);
    const UniqueFd root = openDir(dir);
    struct Case { std::string path; int err; };
    const Case cases[] = {
        {"", EINVAL},
        {"/etc/passwd", EINVAL},
        {"a//b", EINVAL},
        {"a/", EINVAL},
        {".", EINVAL},
        {"./a", EINVAL},
        {"..", EINVAL},
        {"a/../../etc", EINVAL},
        {"a/./b", EINVAL},
        {"a b", EINVAL},
        {"a/caf\xc3\xa9", EINVAL},
        {"a/" + std::string(256, 'x'), ENAMETOOLONG},
        {std::string(2048, 'a') + "/" + std::string(2047, 'b'), ENAMETOOLONG},  // 4096 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(posixCode([&] { pf::resolveUnderRoot(root.get(), c.path, {.createIntermediateDirectories = true}); }),
                  c.err)
            << c.path.substr(0, 40);
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{"a"});  // nothing created by a refused path
    EXPECT_TRUE(entries(dir + "/a").empty());
}

TEST(ResolveUnderRoot, AcceptsPlainPathsAndCreatesOnlyWhenAsked) {
    const std::string dir = velnor::test::makeTempDir();
    const UniqueFd root = openDir(dir);

    auto single = pf::resolveUnderRoot(root.get(), ".cloud-storage-mode.lock");
    EXPECT_EQ(single.name, ".cloud-storage-mode.lock");

    // Creation off: a missing inner folder fails and nothing is made.
    EXPECT_EQ(posixCode([&] { pf::resolveUnderRoot(root.get(), "app/settings/ReplicaAdoptedStore.json"); }), ENOENT);
    EXPECT_TRUE(entries(dir).empty());

    for (const mode_t mask : {mode_t{0022}, mode_t{0000}, mode_t{0777}}) {
        ScopedUmask um(mask);
        const std::string base = "m" + std::to_string(mask);
        auto r = pf::resolveUnderRoot(root.get(), base + "/settings/ReplicaAdoptedStore.json",
                                      {.createIntermediateDirectories = true});
        EXPECT_EQ(r.name, "ReplicaAdoptedStore.json");
        EXPECT_EQ(modeOf(dir + "/" + base), 0700u) << mask;
        EXPECT_EQ(modeOf(dir + "/" + base + "/settings"), 0700u) << mask;
        EXPECT_FALSE(exists(dir + "/" + base + "/settings/ReplicaAdoptedStore.json"));  // leaf never created
        // The descriptor is the inner folder itself.
        pf::atomicReplaceFileAt(r.parent.get(), r.name, std::string_view("{}"));
        EXPECT_EQ(readText(dir + "/" + base + "/settings/ReplicaAdoptedStore.json"), "{}");
    }

    // An existing inner folder keeps its mode.
    ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir + "/open").c_str(), 0755), 0);
    pf::resolveUnderRoot(root.get(), "open/x", {.createIntermediateDirectories = true});
    EXPECT_EQ(modeOf(dir + "/open"), 0755u);
}

TEST(ResolveUnderRoot, RefusesSymlinksFilesAndForeignItemsOnTheWay) {
    const std::string dir = velnor::test::makeTempDir();
    const std::string outside = velnor::test::makeTempDir();
    writeText(outside + "/secret", "s");
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0700), 0);
    writeText(dir + "/real/file", "f");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (dir + "/real/linkfile").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir + "/real/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/real/fifo").c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::mkdir((dir + "/theirs").c_str(), 0700), 0);
        ASSERT_EQ(::chown((dir + "/theirs").c_str(), kForeignUid, kForeignUid), 0);
        writeText(dir + "/real/theirs", "t");
        ASSERT_EQ(::chown((dir + "/real/theirs").c_str(), kForeignUid, kForeignUid), 0);
    }
    const UniqueFd rootFd = openDir(dir);

    struct Case { std::string path; int err; bool needsRoot = false; };
    const Case cases[] = {
        {"linkdir/secret", ELOOP},         // inner symbolic link to a folder
        {"linkdir/new/x", ELOOP},          // ... also when creating below it
        {"real/linkfile", ELOOP},          // leaf symbolic link
        {"real/dangling", ELOOP},          // leaf symbolic link to nothing
        {"real/file/x", ENOTDIR},          // inner component is a regular file
        {"real/fifo", EINVAL},             // leaf neither a file nor a folder
        {"theirs/x", EPERM, true},         // inner folder of another user
        {"real/theirs", EPERM, true},      // leaf of another user
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        EXPECT_EQ(posixCode([&] { pf::resolveUnderRoot(rootFd.get(), c.path, {.createIntermediateDirectories = true}); }),
                  c.err)
            << c.path;
    }
    EXPECT_EQ(entries(outside), std::vector<std::string>{"secret"});  // nothing created through the link
    auto ok = pf::resolveUnderRoot(rootFd.get(), "real/file");
    EXPECT_EQ(ok.name, "file");
}

// ---- checks on open descriptors ----

TEST(Files, VerifyPrivateRegularFileAndDirectory) {
    const std::string dir = velnor::test::makeTempDir();
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        int fileErr;  // verifyPrivateRegularFile
        int dirErr;   // verifyPrivateDirectory
        bool needsRoot = false;
    };
    auto file = [](mode_t m) { return [m](const std::string& p) { writeText(p, "x", m); }; };
    auto folder = [](mode_t m) {
        return [m](const std::string& p) {
            ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(p.c_str(), m), 0);
        };
    };
    const Case cases[] = {
        {"private-file", file(0600), 0, ENOTDIR},
        {"owner-read-only", file(0400), 0, ENOTDIR},
        {"group-readable", file(0640), EACCES, ENOTDIR},
        {"other-writable", file(0602), EACCES, ENOTDIR},
        {"hard-linked", [](const std::string& p) {
             writeText(p, "x");
             ASSERT_EQ(::link(p.c_str(), (p + "-2").c_str()), 0);
         }, EMLINK, ENOTDIR},
        {"foreign-file", [](const std::string& p) {
             writeText(p, "x");
             ASSERT_EQ(::chown(p.c_str(), kForeignUid, kForeignUid), 0);
         }, EPERM, ENOTDIR, true},
        {"private-dir", folder(0700), EISDIR, 0},
        {"group-dir", folder(0750), EISDIR, EACCES},
        {"foreign-dir", [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(::chown(p.c_str(), kForeignUid, kForeignUid), 0);
         }, EISDIR, EPERM, true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        const std::string path = dir + "/" + c.name;
        c.make(path);
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid()) << c.name;
        EXPECT_EQ(posixCode([&] { pf::verifyPrivateRegularFile(fd.get()); }), c.fileErr) << c.name;
        EXPECT_EQ(posixCode([&] { pf::verifyPrivateDirectory(fd.get()); }), c.dirErr) << c.name;
    }
}

TEST(Files, TightenPrivateModeOnlyForOwnFilesAndFolders) {
    const std::string dir = velnor::test::makeTempDir();
    writeText(dir + "/f", "x", 0664);
    ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir + "/d").c_str(), 0775), 0);
    pf::tightenPrivateMode(UniqueFd(::open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC)).get());
    pf::tightenPrivateMode(openDir(dir + "/d").get());
    EXPECT_EQ(modeOf(dir + "/f"), 0600u);
    EXPECT_EQ(modeOf(dir + "/d"), 0700u);
    if (::geteuid() == 0) {
        writeText(dir + "/g", "x", 0644);
        ASSERT_EQ(::chown((dir + "/g").c_str(), kForeignUid, kForeignUid), 0);
        EXPECT_EQ(posixCode([&] { pf::tightenPrivateMode(UniqueFd(::open((dir + "/g").c_str(), O_RDONLY)).get()); }),
                  EPERM);
        EXPECT_EQ(modeOf(dir + "/g"), 0644u);
    }
}

// ---- private folders ----

TEST(EnsurePrivateDirectory, CreatesEveryLevel0700WhateverTheUmask) {
    for (const mode_t mask : {mode_t{0022}, mode_t{0000}, mode_t{0777}}) {
        ScopedUmask um(mask);
        const std::string dir = velnor::test::makeTempDir();
        const UniqueFd fd = pf::ensurePrivateDirectory(dir + "/a/b/c/");
        ASSERT_TRUE(fd.valid());
        for (const char* level : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(dir + level), 0700u) << mask << level;
        pf::verifyPrivateDirectory(fd.get());
        // Again: nothing changes, no error.
        pf::ensurePrivateDirectory(dir + "/a/b/c");
    }
}

TEST(EnsurePrivateDirectory, TightensOnlyTheFinalFolderAndRefusesALink) {
    const std::string dir = velnor::test::makeTempDir();
    ASSERT_EQ(::mkdir((dir + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/shared/mine").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir + "/shared/mine").c_str(), 0755), 0);
    pf::ensurePrivateDirectory(dir + "/shared/mine");
    EXPECT_EQ(modeOf(dir + "/shared"), 0755u);
    EXPECT_EQ(modeOf(dir + "/shared/mine"), 0700u);

    const std::string target = velnor::test::makeTempDir();
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(posixCode([&] { pf::ensurePrivateDirectory(dir + "/link"); }), ELOOP);
    EXPECT_EQ(modeOf(target), 0755u);

    writeText(dir + "/file", "x");
    EXPECT_EQ(posixCode([&] { pf::ensurePrivateDirectory(dir + "/file/sub"); }), ENOTDIR);
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((dir + "/theirs").c_str(), 0755), 0);
        ASSERT_EQ(::chown((dir + "/theirs").c_str(), kForeignUid, kForeignUid), 0);
        EXPECT_EQ(posixCode([&] { pf::ensurePrivateDirectory(dir + "/theirs"); }), EPERM);
        EXPECT_EQ(modeOf(dir + "/theirs") & 0777, 0755u);
    }
}

// ---- atomic replace ----

TEST(AtomicReplace, WritesA0600FileAndLeavesNoTemporary) {
    for (const mode_t mask : {mode_t{0022}, mode_t{0000}, mode_t{0777}}) {
        ScopedUmask um(mask);
        const std::string dir = velnor::test::makeTempDir();
        pf::atomicReplaceFile(dir + "/Preferences.plist", std::string_view("first"));
        EXPECT_EQ(modeOf(dir + "/Preferences.plist"), 0600u) << mask;
        writeText(dir + "/Preferences.plist", "old", 0644);
        const std::vector<uint8_t> bytes(300000, 0x5a);
        pf::atomicReplaceFile(dir + "/Preferences.plist", std::span<const uint8_t>(bytes));
        EXPECT_EQ(modeOf(dir + "/Preferences.plist"), 0600u) << mask;
        EXPECT_EQ(pf::readFile(dir + "/Preferences.plist", bytes.size()), bytes);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"Preferences.plist"});
    }
    // An empty payload and the longest name still fit.
    const std::string dir = velnor::test::makeTempDir();
    const std::string longName(255, 'n');
    const UniqueFd fd = openDir(dir);
    pf::atomicReplaceFileAt(fd.get(), longName, std::string_view());
    EXPECT_EQ(entries(dir), std::vector<std::string>{longName});
}

TEST(AtomicReplace, ReplacesALinkItselfNeverItsTarget) {
    const std::string dir = velnor::test::makeTempDir();
    const std::string outside = velnor::test::makeTempDir();
    writeText(outside + "/victim", "keep");
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (dir + "/data").c_str()), 0);
    pf::atomicReplaceFile(dir + "/data", std::string_view("new"));
    EXPECT_EQ(readText(outside + "/victim"), "keep");
    EXPECT_EQ(readText(dir + "/data"), "new");

    // A linked folder is refused as the place to write.
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/out").c_str()), 0);
    EXPECT_EQ(posixCode([&] { pf::atomicReplaceFile(dir + "/out/victim", std::string_view("x")); }), ELOOP);
    EXPECT_EQ(readText(outside + "/victim"), "keep");
    EXPECT_EQ(posixCode([&] { pf::atomicReplaceFile(dir + "/bad name", std::string_view("x")); }), EINVAL);
}

TEST(AtomicReplace, EveryFailureRemovesTheTemporaryAndKeepsTheTarget) {
    using Calls = pf::detail::FileSyscalls;
    auto isDir = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    };
    struct Case {
        const char* step;
        std::function<void(Calls&)> inject;
        int err;
        bool targetReplaced;  // only a failing folder sync comes after the rename
    };
    const Case cases[] = {
        {"open", [](Calls& c) { c.openat = [](int, const char*, int, mode_t) { errno = EACCES; return -1; }; }, EACCES, false},
        {"fchmod", [](Calls& c) { c.fchmod = [](int, mode_t) { errno = EPERM; return -1; }; }, EPERM, false},
        {"write", [](Calls& c) {
             // Part of the data goes out before the disk fills.
             c.write = [n = 0](int fd, const void* b, size_t count) mutable -> ssize_t {
                 if (n++ == 0) return ::write(fd, b, std::min<size_t>(count, 10));
                 errno = ENOSPC;
                 return -1;
             };
         }, ENOSPC, false},
        {"write-zero", [](Calls& c) { c.write = [](int, const void*, size_t) -> ssize_t { return 0; }; }, EIO, false},
        {"fsync-file", [&](Calls& c) {
             c.fsync = [&](int fd) {
                 if (isDir(fd)) return ::fsync(fd);
                 errno = EIO;
                 return -1;
             };
         }, EIO, false},
        {"rename", [](Calls& c) { c.renameat = [](int, const char*, int, const char*) { errno = EXDEV; return -1; }; }, EXDEV, false},
        {"fsync-folder", [&](Calls& c) {
             c.fsync = [&](int fd) {
                 if (!isDir(fd)) return ::fsync(fd);
                 errno = EIO;
                 return -1;
             };
         }, EIO, true},
    };
    for (const auto& c : cases) {
        const std::string dir = velnor::test::makeTempDir();
        writeText(dir + "/target", "original");
        const UniqueFd fd = openDir(dir);
        Calls calls;
        c.inject(calls);
        {
            pf::detail::ScopedFileSyscalls scoped(std::move(calls));
            EXPECT_EQ(posixCode([&] { pf::atomicReplaceFileAt(fd.get(), "target", std::string_view("replacement")); }),
                      c.err)
                << c.step;
        }
        EXPECT_EQ(readText(dir + "/target"), c.targetReplaced ? "replacement" : "original") << c.step;
        EXPECT_EQ(entries(dir), std::vector<std::string>{"target"}) << c.step;
    }

    // A real failure: the target is a folder, so the rename fails.
    const std::string dir = velnor::test::makeTempDir();
    ASSERT_EQ(::mkdir((dir + "/target").c_str(), 0700), 0);
    EXPECT_EQ(posixCode([&] { pf::atomicReplaceFile(dir + "/target", std::string_view("x")); }), EISDIR);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"target"});
}

TEST(AtomicReplace, LoopsOverShortAndInterruptedWrites) {
    const std::string dir = velnor::test::makeTempDir();
    const UniqueFd fd = openDir(dir);
    pf::detail::FileSyscalls calls;
    int interrupted = 0;
    calls.write = [&, n = 0](int f, const void* b, size_t count) mutable -> ssize_t {
        if (n++ % 2 == 0) {
            ++interrupted;
            errno = EINTR;
            return -1;
        }
        return ::write(f, b, std::min<size_t>(count, 3));
    };
    // An EEXIST on the first temporary name is retried with a fresh one.
    calls.openat = [n = 0](int d, const char* name, int flags, mode_t mode) mutable {
        if (n++ == 0) {
            errno = EEXIST;
            return -1;
        }
        return ::openat(d, name, flags, mode);
    };
    {
        pf::detail::ScopedFileSyscalls scoped(std::move(calls));
        pf::atomicReplaceFileAt(fd.get(), "notes.json", std::string_view("0123456789abcdefghij"));
    }
    EXPECT_GT(interrupted, 5);
    EXPECT_EQ(readText(dir + "/notes.json"), "0123456789abcdefghij");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"notes.json"});
}

// ---- reading ----

TEST(ReadFile, CapsSizeAndRefusesLinksFoldersAndFifos) {
    const std::string dir = velnor::test::makeTempDir();
    writeText(dir + "/ten", "0123456789");
    writeText(dir + "/empty", "");
    ASSERT_EQ(::symlink((dir + "/ten").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    const UniqueFd fd = openDir(dir);

    EXPECT_EQ(pf::readFileAt(fd.get(), "ten", 10).size(), 10u);
    EXPECT_TRUE(pf::readFile(dir + "/empty", 0).empty());
    const auto whole = pf::readFile(dir + "/ten", 1 << 20);
    EXPECT_EQ(std::string(whole.begin(), whole.end()), "0123456789");

    struct Case { const char* name; size_t max; int err; };
    const Case cases[] = {
        {"ten", 9, EFBIG},
        {"link", 100, ELOOP},
        {"folder", 100, EISDIR},
        {"fifo", 100, EINVAL},  // refused without waiting for a writer
        {"missing", 100, ENOENT},
        {"../ten", 100, EINVAL},
    };
    for (const auto& c : cases) EXPECT_EQ(posixCode([&] { pf::readFileAt(fd.get(), c.name, c.max); }), c.err) << c.name;
}

// ---- lock files ----

TEST(LockFile, CreatesAnEmptyPrivateFileAndExcludesOtherHolders) {
    for (const mode_t mask : {mode_t{0022}, mode_t{0000}, mode_t{0777}}) {
        ScopedUmask um(mask);
        const std::string dir = velnor::test::makeTempDir();
        const UniqueFd fd = openDir(dir);
        {
            pf::LockFile lock = pf::LockFile::tryAcquire(fd.get(), ".recovery-publication.lock");
            EXPECT_TRUE(lock.held());
            EXPECT_EQ(modeOf(dir + "/.recovery-publication.lock"), 0600u) << mask;
            // flock belongs to the open file description: a second open in this
            // process is another holder and fails at once.
            EXPECT_EQ(posixCode([&] { pf::LockFile::tryAcquire(fd.get(), ".recovery-publication.lock"); }),
                      EWOULDBLOCK);
            // Moving the lock keeps it held.
            pf::LockFile moved = std::move(lock);
            EXPECT_EQ(posixCode([&] { pf::LockFile::tryAcquire(fd.get(), ".recovery-publication.lock"); }),
                      EWOULDBLOCK);
            moved.unlock();
            EXPECT_FALSE(moved.held());
            pf::LockFile again = pf::LockFile::tryAcquire(fd.get(), ".recovery-publication.lock");
        }
        // Released on destruction; the file stays, still empty.
        pf::LockFile::tryAcquire(fd.get(), ".recovery-publication.lock");
        EXPECT_EQ(readText(dir + "/.recovery-publication.lock"), "");
    }
}

TEST(LockFile, ExcludesAnotherProcessUntilReleased) {
    const std::string dir = velnor::test::makeTempDir();
    const UniqueFd fd = openDir(dir);
    // The child reports through its exit status: the errno of its attempt, 0 on success.
    auto attemptInChild = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int code = 0;
            try {
                pf::LockFile::tryAcquire(fd.get(), "store.lock");
            } catch (const PlatformError& e) {
                code = static_cast<int>(e.code());
            } catch (...) {
                code = 255;
            }
            ::_exit(code);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {
        pf::LockFile lock = pf::LockFile::tryAcquire(fd.get(), "store.lock");
        EXPECT_EQ(attemptInChild(), EWOULDBLOCK);
    }
    EXPECT_EQ(attemptInChild(), 0);
}

TEST(LockFile, RefusesInvalidFilesAndLeavesThemAlone) {
    const std::string dir = velnor::test::makeTempDir();
    const std::string outside = velnor::test::makeTempDir();
    writeText(outside + "/other.lock", "");
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        int err;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"nonempty.lock", [](const std::string& p) { writeText(p, "1"); }, EINVAL},
        {"shared.lock", [](const std::string& p) { writeText(p, "", 0644); }, EACCES},
        {"linked.lock", [](const std::string& p) {
             writeText(p, "");
             ASSERT_EQ(::link(p.c_str(), (p + "-2").c_str()), 0);
         }, EMLINK},
        {"symlink.lock", [&](const std::string& p) {
             ASSERT_EQ(::symlink((outside + "/other.lock").c_str(), p.c_str()), 0);
         }, ELOOP},
        {"folder.lock", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, EISDIR},
        {"fifo.lock", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL},
        {"foreign.lock", [](const std::string& p) {
             writeText(p, "");
             ASSERT_EQ(::chown(p.c_str(), kForeignUid, kForeignUid), 0);
         }, EPERM, true},
    };
    const UniqueFd fd = openDir(dir);
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        const std::string path = dir + "/" + c.name;
        c.make(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        EXPECT_EQ(posixCode([&] { pf::LockFile::tryAcquire(fd.get(), c.name); }), c.err) << c.name;
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    }
    EXPECT_EQ(posixCode([&] { pf::LockFile::tryAcquire(fd.get(), "a/b.lock"); }), EINVAL);
}
