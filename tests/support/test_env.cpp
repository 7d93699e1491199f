#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace velnor::test {

namespace {
std::string g_root;
std::atomic<int> g_counter{0};

void removeRoot() {
    if (!g_root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
}
}  // namespace

void prepareTestEnvironment() {
    if (!g_root.empty()) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "velnor-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    g_root = tmpl;
    std::atexit(removeRoot);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        std::string dir = g_root + "/" + name;
        ::mkdir(dir.c_str(), 0700);
        ::setenv(name, dir.c_str(), 1);
    }
    ::setenv("VELNOR_TEST_RUN", "1", 1);
    // The services and children the tests start scale their timeouts by the
    // same factor as the tests' own waits.
    ::setenv("VELNOR_TEST_TIME_FACTOR", std::to_string(timeFactor()).c_str(), 1);
}

const std::string& testRoot() {
    prepareTestEnvironment();
    return g_root;
}

std::string makeTempDir(const std::string& prefix) {
    std::string dir = testRoot() + "/" + prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

}  // namespace velnor::test
