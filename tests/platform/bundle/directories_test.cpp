#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/bundle/directories.h"
#include "tests/platform/bundle/scoped_env.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace platform::bundle;

namespace {

struct Folder {
    const char* variable;
    const char* homeDefault;
    std::function<fs::path()> read;
    std::function<fs::path()> ensure;
};

const Folder kFolders[] = {
    {"XDG_DATA_HOME", ".local/share", applicationSupportDirectory, ensureApplicationSupportDirectory},
    {"XDG_CACHE_HOME", ".cache", cachesDirectory, ensureCachesDirectory},
    {"XDG_CONFIG_HOME", ".config", preferencesDirectory, ensurePreferencesDirectory},
};

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

TEST(BundleDirectories, XdgValuesAndFallbacks) {
    std::string home = velnor::test::makeTempDir("home");
    ScopedEnv homeEnv("HOME", home.c_str());
    for (const auto& f : kFolders) {
        const fs::path fallback = fs::path(home) / f.homeDefault / "Velnor";
        struct Case {
            const char* value;
            fs::path expected;
        };
        const Case cases[] = {
            {"/srv/xdg", "/srv/xdg/Velnor"},
            {"/srv/xdg/", "/srv/xdg/Velnor"},
            {"relative/xdg", fallback},  // relative values are ignored
            {"", fallback},
            {nullptr, fallback},
        };
        for (const auto& c : cases) {
            ScopedEnv env(f.variable, c.value);
            EXPECT_EQ(f.read(), c.expected) << f.variable << "=" << (c.value ? c.value : "(unset)");
        }
    }
}

TEST(BundleDirectories, ReadingCreatesNothingEnsuringCreatesPrivateFolders) {
    std::string root = velnor::test::makeTempDir("xdg");
    for (const auto& f : kFolders) {
        fs::path base = fs::path(root) / f.variable / "nested";
        ScopedEnv env(f.variable, base.c_str());
        fs::path folder = f.read();
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_FALSE(fs::exists(base));

        EXPECT_EQ(f.ensure(), folder);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(modeOf(folder), 0700) << folder;
        EXPECT_EQ(modeOf(base), 0700) << base;

        // Again on an existing folder with looser permissions: tightened.
        ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(f.ensure(), folder);
        EXPECT_EQ(modeOf(folder), 0700);
    }
}

TEST(BundleDirectories, EnsureRefusesASymbolicLink) {
    std::string root = velnor::test::makeTempDir("xdglink");
    fs::path target = fs::path(root) / "elsewhere";
    fs::create_directories(target);
    fs::create_directory_symlink(target, fs::path(root) / "Velnor");
    ScopedEnv env("XDG_CACHE_HOME", root.c_str());
    EXPECT_ANY_THROW(ensureCachesDirectory());
}
