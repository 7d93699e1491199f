#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/platform/persistence/test_records.h"
#include "tests/support/test_env.h"

using namespace persistence_test;

namespace {

std::vector<char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Writes a store at an older version with the records that version had.
void writeV1Store(const std::string& path, int notes) {
    auto v1 = std::make_shared<ModelContainer>(Schema(schemaV1()), ModelConfiguration::atURL("V1", path));
    ModelContext context(v1);
    for (int i = 1; i <= notes; ++i) {
        OldNoteRecord r;
        r.id = uuid(i);
        r.title = "old " + std::to_string(i);
        r.count = i;
        r.mood = Mood::tense;
        context.insert(r);
    }
    context.save();
}

}  // namespace

TEST(ModelContainer, CreatesStoreAndReopensItWithEveryValueIntact) {
    std::string path = velnor::test::makeTempDir() + "/Library.store";
    NoteRecord written = note(7, "Erstgespräch \"quoted\"");
    written.score = -2.5;
    written.flag = true;
    written.body = std::string("line\nbreak");
    written.payload = {0, 1, 2, 255, 0};
    written.mood = Mood::tense;
    written.clientID = UUID::random();
    {
        auto container = openStore(path);
        EXPECT_EQ(container->entityNames(), (std::vector<std::string>{"NoteRecord", "DictationRecord", "JournalRecord"}));
        EXPECT_TRUE(container->appliedStages().empty());
        ModelContext context(container);
        context.insert(written);
        context.insert(note(8));
        context.save();
    }
    auto container = openStore(path);
    EXPECT_TRUE(container->appliedStages().empty());
    ModelContext context(container);
    FetchDescriptor<NoteRecord> byID;
    byID.predicate = Predicate<NoteRecord>::equal(&NoteRecord::id, written.id);
    auto found = context.fetch(byID);
    ASSERT_EQ(found.size(), 1u);
    const NoteRecord& r = *found.front();
    EXPECT_EQ(r.id, written.id);
    EXPECT_EQ(r.title, written.title);
    EXPECT_EQ(r.count, 7);
    EXPECT_EQ(r.score, -2.5);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.createdAt, written.createdAt);
    EXPECT_EQ(r.body, written.body);
    EXPECT_EQ(r.payload, written.payload);
    EXPECT_EQ(r.mood, Mood::tense);
    EXPECT_EQ(r.clientID, written.clientID);
    EXPECT_EQ(context.fetchCount<NoteRecord>(), 2u);
}

TEST(ModelContainer, SchemaLooksUpEntitiesByExactName) {
    auto container = openMemory();
    EXPECT_NE(container->schema().entity("DictationRecord"), nullptr);
    EXPECT_EQ(container->schema().entity("dictationRecord"), nullptr);
    EXPECT_EQ(container->schema().entity("Dictation"), nullptr);
}

TEST(ModelContainer, MigratesThroughEachStageInOrderKeepingRows) {
    std::string dir = velnor::test::makeTempDir();
    struct Case {
        const char* name;
        int startVersion;
        size_t expectedStages;
    };
    for (const Case& c : {Case{"from v1", 1, 2}, Case{"from v2", 2, 1}, Case{"at v3", 3, 0}}) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + std::to_string(c.startVersion) + ".store";
        if (c.startVersion == 1) {
            writeV1Store(path, 3);
        } else if (c.startVersion == 2) {
            writeV1Store(path, 3);
            SchemaMigrationPlan upTo2{{schemaV1(), schemaV2()}, {MigrationStage::lightweight(schemaV1(), schemaV2())}};
            auto v2 = std::make_shared<ModelContainer>(Schema(schemaV2()), upTo2, ModelConfiguration::atURL("V2", path));
            ASSERT_EQ(v2->appliedStages().size(), 1u);
            ModelContext context(v2);
            context.insert(DictationRecord{uuid(50), uuid(51), "recording"});
            context.save();
        } else {
            openStore(path);
        }

        auto container = openStore(path);
        const auto& stages = container->appliedStages();
        ASSERT_EQ(stages.size(), c.expectedStages);
        for (size_t i = 0; i < stages.size(); ++i) {
            EXPECT_EQ(stages[i].fromVersion.major, c.startVersion + static_cast<int>(i));
            EXPECT_EQ(stages[i].toVersion.major, c.startVersion + static_cast<int>(i) + 1);
        }
        ModelContext context(container);
        if (c.startVersion < 3) {
            FetchDescriptor<NoteRecord> sorted;
            sorted.sortBy = {SortDescriptor<NoteRecord>(&NoteRecord::count)};
            auto notes = context.fetch(sorted);
            ASSERT_EQ(notes.size(), 3u);
            EXPECT_EQ(notes[2]->title, "old 3");
            EXPECT_EQ(notes[2]->mood, Mood::tense);
            EXPECT_EQ(notes[2]->clientID, std::nullopt);  // the added column
            EXPECT_EQ(context.fetchCount<DictationRecord>(), c.startVersion == 2 ? 1u : 0u);
        }
        // The added types and column are usable.
        context.insert(JournalRecord{"NoteRecord", "x", "insert"});
        auto fresh = note(99);
        fresh.clientID = uuid(5);
        context.insert(fresh);
        context.save();
        EXPECT_TRUE(openStore(path)->appliedStages().empty());
    }
}

TEST(ModelContainer, RefusesStoresItCannotServeAndLeavesThemUntouched) {
    std::string dir = velnor::test::makeTempDir();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        PersistenceError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"newer version",
         [](const std::string& p) {
             VersionedSchema v4{{4, 0, 0}, schemaV3().entities};
             std::make_shared<ModelContainer>(Schema(v4), ModelConfiguration::atURL("V4", p));
         },
         PersistenceError::Kind::incompatibleVersion},
        {"unknown older version",
         [](const std::string& p) {
             VersionedSchema odd{{1, 5, 0}, schemaV1().entities};
             std::make_shared<ModelContainer>(Schema(odd), ModelConfiguration::atURL("Odd", p));
         },
         PersistenceError::Kind::incompatibleVersion},
        {"not an SQLite file",
         [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); },
         PersistenceError::Kind::incompatibleStore},
        {"tables of another program",
         [](const std::string& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         PersistenceError::Kind::incompatibleStore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + std::to_string(&c - cases.data()) + ".store";
        c.write(path);
        ASSERT_FALSE(exists(path + "-wal"));
        ::chmod(path.c_str(), 0640);
        auto before = readBytes(path);
        try {
            openStore(path);
            ADD_FAILURE() << "opened";
        } catch (const PersistenceError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        EXPECT_EQ(readBytes(path), before);
        EXPECT_FALSE(exists(path + "-wal"));
        EXPECT_FALSE(exists(path + "-shm"));
        EXPECT_EQ(modeOf(path), 0640u);
    }
}

TEST(ModelContainer, StoreFilesArePrivateEvenWhenTheyExistedWithWiderModes) {
    std::string base = velnor::test::makeTempDir();
    mode_t oldMask = ::umask(0);
    std::string fresh = base + "/a/b/Fresh.store";
    {
        auto container = openStore(fresh);
        ModelContext context(container);
        context.insert(note(1));
        context.save();
        EXPECT_EQ(modeOf(fresh), 0600u);
        EXPECT_EQ(modeOf(fresh + "-wal"), 0600u);
        EXPECT_EQ(modeOf(fresh + "-shm"), 0600u);
        EXPECT_EQ(modeOf(base + "/a"), 0700u);
        EXPECT_EQ(modeOf(base + "/a/b"), 0700u);
    }
    std::string folder = base + "/wide";
    ::mkdir(folder.c_str(), 0755);
    std::string path = folder + "/Wide.store";
    openStore(path);
    ::chmod(folder.c_str(), 0755);
    ::chmod(path.c_str(), 0644);
    for (const char* side : {"-wal", "-shm"}) {
        std::ofstream(path + side).close();
        ::chmod((path + side).c_str(), 0666);
    }
    ::umask(oldMask);
    auto container = openStore(path);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + "-wal"), 0600u);
    EXPECT_EQ(modeOf(path + "-shm"), 0600u);
}

TEST(ModelContainer, SymbolicLinksInPlaceOfStoreFilesAreRefusedAndTheirTargetsLeftAlone) {
    struct Case {
        const char* name;
        const char* linked;  // suffix of the store path that is a link
    };
    const std::vector<Case> cases = {
        {"the store file", ""},
        {"its write-ahead log", "-wal"},
        {"its shared-memory file", "-shm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = velnor::test::makeTempDir();
        const std::string target = dir + "/target";
        const std::string path = dir + "/L.store";
        if (std::string(c.linked).empty()) {
            openStore(target);  // a valid store, reached only through the link
        } else {
            openStore(path);
            std::ofstream(target) << "elsewhere";
        }
        ::chmod(target.c_str(), 0644);
        const auto before = readBytes(target);
        ASSERT_EQ(::symlink(target.c_str(), (path + c.linked).c_str()), 0);
        EXPECT_THROW(openStore(path), PersistenceError);
        EXPECT_EQ(readBytes(target), before);
        EXPECT_EQ(modeOf(target), 0644u);
    }
}

TEST(ModelContainer, InMemoryContainersShareNothingEvenWithTheSameName) {
    auto first = openMemory("Scratch");
    auto second = openMemory("Scratch");
    ModelContext a(first);
    a.insert(note(1));
    a.save();
    ModelContext sameContainer(first);
    EXPECT_EQ(sameContainer.fetchCount<NoteRecord>(), 1u);
    ModelContext other(second);
    EXPECT_EQ(other.fetchCount<NoteRecord>(), 0u);
}

TEST(ModelContainer, EraseRemovesEveryRecordAndTheStoreStaysUsable) {
    for (bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "memory" : "file");
        auto container = inMemory ? openMemory() : openStore(velnor::test::makeTempDir() + "/E.store");
        ModelContext context(container);
        context.insert(note(1));
        context.insert(DictationRecord{uuid(2), uuid(3), "done"});
        context.save();
        container->erase();
        ModelContext after(container);
        EXPECT_EQ(after.fetchCount<NoteRecord>(), 0u);
        EXPECT_EQ(after.fetchCount<DictationRecord>(), 0u);
        after.insert(note(1));
        after.save();
        EXPECT_EQ(after.fetchCount<NoteRecord>(), 1u);
    }
}

// A full file system must surface as SQLITE_FULL. The store lives on a tiny
// tmpfs mounted in a private mount namespace of a child process.
TEST(ModelContainer, FullDiskKeepsItsSQLiteCode) {
    std::string dir = velnor::test::makeTempDir();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        auto report = [&](const std::string& text, int code) {
            ssize_t ignored = ::write(pipeFds[1], text.data(), text.size());
            (void)ignored;
            ::_exit(code);
        };
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) report("no mount namespace", 77);
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
            report("cannot mount tmpfs", 77);
        int saved = 0;
        try {
            auto container = openStore(dir + "/Full.store");
            ModelContext context(container);
            for (int i = 1; i < 10000; ++i) {
                NoteRecord r = note(i);
                r.payload.assign(8192, static_cast<uint8_t>(i));
                context.insert(r);
                context.save();
                saved = i;
            }
            report("never filled", 2);
        } catch (const PersistenceError& e) {
            if (!e.isDiskFull()) report(std::string("not SQLITE_FULL: ") + e.what(), 3);
            if (e.sqliteExtendedCode() == 0 || saved == 0) report("no rows before the disk filled", 4);
            // What was saved before is still there.
            try {
                ModelContext check(openStore(dir + "/Full.store"));
                if (check.fetchCount<NoteRecord>() != static_cast<size_t>(saved)) report("rows lost", 5);
            } catch (const PersistenceError&) {
                // Reopening may itself need space; the first error is what matters.
            }
            report("", 0);
        } catch (const std::exception& e) {
            report(std::string("other error: ") + e.what(), 6);
        }
    }
    ::close(pipeFds[1]);
    std::string message;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << message;
    EXPECT_EQ(WEXITSTATUS(status), 0) << message;
}
