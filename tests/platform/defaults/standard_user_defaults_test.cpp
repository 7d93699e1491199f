#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/property_list.h"
#include "platform/defaults/standard_user_defaults.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace platform::defaults;
using platform::foundation::Date;

namespace {

std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

fs::path freshFile() {
    return fs::path(velnor::test::makeTempDir("prefs")) / "Velnor" / StandardUserDefaults::kFileName;
}

}  // namespace

TEST(StandardUserDefaults, PersistsEachChangeAndReloads) {
    const fs::path file = freshFile();
    {
        StandardUserDefaults d(file);
        EXPECT_FALSE(fs::exists(file.parent_path()));  // nothing created by reading
        d.registerDefaults({{"registered", Value(1)}});
        EXPECT_FALSE(fs::exists(file));

        d.set(Value("hello"), "s");
        d.setInteger(-7, "i");
        d.setBool(true, "b");
        d.setDouble(0.5, "r");
        d.setURL("https://example.test/x", "u");
        d.set(Value(Date(700000000.5)), "date");
        d.set(Value(Data{9, 8, 7}), "data");
        d.set(Value(Array{Value("x"), Value(Dictionary{{"n", Value(2)}})}), "nested");
        d.setInteger(1, "gone");
        d.remove("gone");
    }
    ASSERT_TRUE(fs::exists(file));
    auto bytes = readAll(file);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::memcmp(bytes.data(), "bplist00", 8), 0);
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(file.parent_path()), 0700);

    StandardUserDefaults again(file);
    EXPECT_EQ(again.string("s"), "hello");
    EXPECT_EQ(again.integer("i"), -7);
    EXPECT_TRUE(again.boolValue("b"));
    EXPECT_EQ(again.object("b")->type(), Value::Type::boolean);
    EXPECT_DOUBLE_EQ(again.doubleValue("r"), 0.5);
    EXPECT_EQ(again.url("u"), "https://example.test/x");
    EXPECT_TRUE(*again.object("date") == Value(Date(700000000.5)));
    EXPECT_EQ(again.data("data"), (Data{9, 8, 7}));
    EXPECT_EQ(again.array("nested")->size(), 2u);
    EXPECT_FALSE(again.object("gone"));
    EXPECT_FALSE(again.object("registered"));  // registered defaults are never written
    EXPECT_EQ(again.persistentValues().size(), 8u);
}

TEST(StandardUserDefaults, UnreadableFileIsKeptUntilTheFirstChange) {
    const std::vector<std::string> unreadable = {
        "not a property list at all",
        "bplist00",
        std::string(reinterpret_cast<const char*>(encodeBinaryPropertyList({}).data()), 20),  // truncated
    };
    for (const auto& content : unreadable) {
        const fs::path file = freshFile();
        fs::create_directories(file.parent_path());
        writeAll(file, content);

        StandardUserDefaults d(file);
        EXPECT_TRUE(d.dictionaryRepresentation().empty());
        d.registerDefaults({{"r", Value(1)}});
        EXPECT_EQ(readAll(file), std::vector<uint8_t>(content.begin(), content.end()));

        d.setInteger(3, "k");
        StandardUserDefaults reloaded(file);
        EXPECT_EQ(reloaded.integer("k"), 3);
        EXPECT_EQ(reloaded.persistentValues().size(), 1u);
    }
}

TEST(StandardUserDefaults, SymbolicLinkIsNotFollowed) {
    const fs::path file = freshFile();
    fs::create_directories(file.parent_path());
    const fs::path elsewhere = file.parent_path().parent_path() / "elsewhere.plist";
    auto real = encodeBinaryPropertyList({{"k", Value(1)}});
    writeAll(elsewhere, std::string(real.begin(), real.end()));
    fs::create_symlink(elsewhere, file);

    StandardUserDefaults d(file);
    EXPECT_FALSE(d.object("k"));
    d.setInteger(2, "k");
    // The link was replaced by our own file; the target is untouched.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readAll(elsewhere), real);
    EXPECT_EQ(StandardUserDefaults(file).integer("k"), 2);
}

TEST(StandardUserDefaults, FailedSaveKeepsTheChangeInMemory) {
    const fs::path root = velnor::test::makeTempDir("blocked");
    writeAll(root / "Velnor", "a file where the folder should be");
    StandardUserDefaults d(root / "Velnor" / StandardUserDefaults::kFileName);
    int notified = 0;
    d.addChangeObserver([&](const std::string&) { ++notified; });
    d.setInteger(5, "k");
    EXPECT_EQ(d.integer("k"), 5);
    EXPECT_EQ(notified, 1);

    // Once the folder can be made, the next change writes everything.
    fs::remove(root / "Velnor");
    d.setInteger(6, "j");
    StandardUserDefaults reloaded(root / "Velnor" / StandardUserDefaults::kFileName);
    EXPECT_EQ(reloaded.integer("k"), 5);
    EXPECT_EQ(reloaded.integer("j"), 6);
}

TEST(StandardUserDefaults, ConcurrentChangesLeaveTheNewestStateOnDisk) {
    const fs::path file = freshFile();
    StandardUserDefaults d(file);
    constexpr int kThreads = 4, kPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) d.setInteger(i, "t" + std::to_string(t));
        });
    }
    for (auto& th : threads) th.join();

    StandardUserDefaults reloaded(file);
    EXPECT_TRUE(reloaded.persistentValues() == d.persistentValues());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(reloaded.integer("t" + std::to_string(t)), kPerThread - 1);
    // No temporary files left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(StandardUserDefaults, SharedStoreLivesInThePreferencesFolder) {
    const fs::path expected = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Velnor" / "tarnwick.Velnor.plist";
    auto& shared = StandardUserDefaults::shared();
    EXPECT_EQ(shared.path(), expected);
    EXPECT_EQ(&shared, &StandardUserDefaults::shared());
    shared.setBool(true, "tarnwick.Velnor.test");
    EXPECT_TRUE(fs::exists(expected));
    EXPECT_EQ(modeOf(expected.parent_path()), 0700);
}
