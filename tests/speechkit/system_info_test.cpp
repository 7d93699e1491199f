#include "speechkit/shared/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/log/log.h"
#include "speechkit/shared/app_logger.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(SystemInfo, ReadsChipMemoryAndOsFromTheHostFiles) {
    struct Case {
        const char* what;
        std::string cpuinfo;  // empty: no file
        std::string deviceTreeModel;
        const char* chip;
    };
    const Case cases[] = {
        {"brand", "processor\t: 0\nmodel name\t: Example CPU 9000 @ 3.00GHz\n", "", "Example CPU 9000 @ 3.00GHz"},
        {"model when no brand", "processor\t: 0\nBogoMIPS\t: 48.00\n", "Example Board Rev 2\n", "Example Board Rev 2"},
        {"hardware line", "processor\t: 0\nHardware\t: BCM2835\n", "", "BCM2835"},
        {"nothing readable", "", "", "UnknownChip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = velnor::test::makeTempDir("host");
        if (!c.cpuinfo.empty()) writeFile(root / "proc/cpuinfo", c.cpuinfo);
        if (!c.deviceTreeModel.empty()) writeFile(root / "sys/firmware/devicetree/base/model", c.deviceTreeModel + '\0');
        writeFile(root / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1024 kB\n");
        writeFile(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        const auto facts = SystemInfo::readHostFacts(root);
        const std::string line = SystemInfo::summary(facts);
        EXPECT_NE(line.find(std::string(", chip=") + c.chip + ", cores="), std::string::npos) << line;
        EXPECT_NE(line.find(", mem=16 GB, rosetta=false"), std::string::npos) << line;
        EXPECT_NE(line.find("(Debian GNU/Linux 12 (bookworm))"), std::string::npos) << line;
        EXPECT_EQ(line.rfind("Linux ", 0), 0u) << line;
    }
}

TEST(SystemInfo, SummaryHasEveryPartOnOneLine) {
    const std::string line = SystemInfo::summary();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(std::regex_search(line, std::regex(", arch=[a-z0-9_]+, chip=.+, cores=[0-9]+/[0-9]+, mem=.+, rosetta=false$")))
        << line;
}

TEST(SystemInfo, ByteCountsUseBinaryUnitsWithAdaptivePrecision) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {512, "512 bytes"},
        {1536, "2 KB"},
        {1024ull * 1024 * 3 / 2, "1.5 MB"},
        {16ull << 30, "16 GB"},
        {(16ull << 30) + (512ull << 20), "16.5 GB"},
        {(15ull << 30) + (632ull << 20), "15.62 GB"},
        {2ull << 40, "2 TB"},
    };
    for (auto [bytes, text] : cases) EXPECT_EQ(SystemInfo::formatBinaryByteCount(bytes), text) << bytes;
}

TEST(SystemInfo, ResidentMemoryProbesReadThisProcess) {
    const auto current = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 0u);
    EXPECT_GE(*peak, *current);
}

TEST(SystemInfo, HostLineIsLoggedOncePerProcess) {
    // Once per process: ctest runs this case in a process of its own; a
    // repeated or shuffled run of the whole program may have logged it already.
    if (SystemInfoReporter::shared().didLog()) GTEST_SKIP() << "already logged in this process";
    namespace pl = platform::log;
    const auto saved = pl::currentLogConfiguration();
    auto memory = std::make_shared<pl::MemorySink>();
    pl::LogConfiguration c;
    c.toStderr = false;
    c.memory = memory;
    pl::configureLogging(c);
    pl::setPrivateLoggingEnabled(true);

    const AppLogger logger("DownloadUtils");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { SystemInfo::logOnce(logger); });
    for (auto& t : threads) t.join();
    SystemInfo::logOnce(logger);
    pl::configureLogging(saved);

    int hostLines = 0;
    for (const auto& l : memory->lines()) hostLines += l.find("Host environment: ") != std::string::npos;
    EXPECT_EQ(hostLines, 1);
    EXPECT_TRUE(SystemInfoReporter::shared().didLog());
    EXPECT_FALSE(SystemInfoReporter::shared().claimLog());
}

}  // namespace
}  // namespace sondrel
