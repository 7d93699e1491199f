#include "platform/system/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using platform::system::PressureStall;
using platform::system::SystemInfo;
using platform::system::SystemSources;
using platform::system::ThermalState;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string psi(double some, double full) {
    return "some avg10=" + std::to_string(some) + " avg60=0.00 avg300=0.00 total=12\n" +
           "full avg10=" + std::to_string(full) + " avg60=0.00 avg300=0.00 total=3\n";
}

struct FakeMachine {
    fs::path root = velnor::test::makeTempDir("system");
    SystemSources sources() const {
        return {(root / "proc").string(), (root / "sys").string(), (root / "cgroup").string()};
    }
    void zone(int n, long temp, std::vector<std::pair<std::string, long>> trips) {
        fs::path zone = root / "sys/class/thermal" / ("thermal_zone" + std::to_string(n));
        writeFile(zone / "temp", std::to_string(temp) + "\n");
        for (size_t i = 0; i < trips.size(); ++i) {
            writeFile(zone / ("trip_point_" + std::to_string(i) + "_type"), trips[i].first + "\n");
            writeFile(zone / ("trip_point_" + std::to_string(i) + "_temp"), std::to_string(trips[i].second) + "\n");
        }
    }
};

TEST(SystemMemoryPressure, LevelsFollowTheDocumentedMapping) {
    struct Case { double some, full; int32_t level; };
    for (const Case& c : std::vector<Case>{{0, 0, 1}, {9.99, 0.99, 1}, {10, 0, 2}, {0, 1, 2},
                                           {39.9, 9.9, 2}, {40, 0, 4}, {0, 10, 4}, {80, 50, 4}}) {
        EXPECT_EQ(SystemInfo::levelFor(PressureStall{c.some, c.full}), c.level) << c.some << "/" << c.full;
    }
}

TEST(SystemMemoryPressure, ReadsTheWorseOfSystemAndCgroupAndDefaultsToNormal) {
    FakeMachine m;
    SystemInfo info(m.sources());
    EXPECT_EQ(info.memoryPressureLevel(), 1) << "no pressure files at all reads as normal";

    writeFile(m.root / "proc/pressure/memory", psi(12, 0));
    EXPECT_EQ(info.memoryPressureLevel(), 2);

    writeFile(m.root / "proc/self/cgroup", "0::/user.slice/velnor.scope\n");
    writeFile(m.root / "cgroup/user.slice/velnor.scope/memory.pressure", psi(0, 25));
    EXPECT_EQ(info.memoryPressureLevel(), 4) << "our own cgroup under pressure counts";

    writeFile(m.root / "proc/pressure/memory", "garbage\n");
    writeFile(m.root / "cgroup/user.slice/velnor.scope/memory.pressure", psi(0, 0));
    EXPECT_EQ(info.memoryPressureLevel(), 1) << "an unreadable file leaves the other's verdict";

    writeFile(m.root / "proc/self/cgroup", "0::/../../etc\n");
    writeFile(m.root / "proc/pressure/memory", psi(0, 0));
    EXPECT_EQ(info.memoryPressureLevel(), 1) << "a cgroup path leaving the root is not followed";
}

TEST(SystemThermalState, ZonesAgainstTheirTripPoints) {
    struct Case { long temp; ThermalState state; };
    const std::vector<std::pair<std::string, long>> trips{{"active", 50000}, {"passive", 90000}, {"critical", 105000}};
    for (const Case& c : std::vector<Case>{{45000, ThermalState::nominal}, {79999, ThermalState::nominal},
                                           {80000, ThermalState::fair}, {90000, ThermalState::serious},
                                           {104999, ThermalState::serious}, {105000, ThermalState::critical}}) {
        FakeMachine m;
        m.zone(0, 30000, trips);
        m.zone(1, c.temp, trips);
        EXPECT_EQ(SystemInfo(m.sources()).thermalState(), c.state) << c.temp;
    }
}

TEST(SystemThermalState, MachinesWithoutSensorsOrTripsReadNominal) {
    FakeMachine m;
    EXPECT_EQ(SystemInfo(m.sources()).thermalState(), ThermalState::nominal);
    m.zone(0, 150000, {});
    EXPECT_EQ(SystemInfo(m.sources()).thermalState(), ThermalState::nominal);
    m.zone(1, 95000, {{"hot", 95000}});
    EXPECT_EQ(SystemInfo(m.sources()).thermalState(), ThermalState::critical);
}

TEST(SystemProcessUsage, FootprintIsAnonymousPlusSharedPlusSwap) {
    FakeMachine m;
    writeFile(m.root / "proc/42/status",
              "Name:\tworker\nVmRSS:\t  3000 kB\nRssAnon:\t 1000 kB\nRssFile:\t 1500 kB\nRssShmem:\t 500 kB\nVmSwap:\t 200 kB\n");
    // A command name with spaces and a parenthesis must not shift the fields.
    std::string stat = "42 (my (odd) name) S";
    for (int field = 4; field <= 30; ++field) {
        int value = field == 14 ? 250 : field == 15 ? 50 : field == 22 ? 987654 : 1;
        stat += " " + std::to_string(value);
    }
    writeFile(m.root / "proc/42/stat", stat + "\n");
    auto usage = SystemInfo(m.sources()).processUsage(42);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->residentBytes, 3000u * 1024);
    EXPECT_EQ(usage->physicalFootprintBytes, 1700u * 1024);
    EXPECT_DOUBLE_EQ(usage->cpuSeconds, 300.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
    EXPECT_EQ(usage->startTime, 987654u);
    EXPECT_FALSE(SystemInfo(m.sources()).processUsage(43)) << "a missing process is absent";
}

TEST(SystemProcessUsage, OwnProcessOnTheLiveSystem) {
    auto usage = SystemInfo().processUsage();
    ASSERT_TRUE(usage);
    EXPECT_GT(usage->physicalFootprintBytes, 0u);
    EXPECT_GE(usage->residentBytes, 1u);
}

TEST(SystemMemoryAndLoad, ReadsMeminfoVmstatAndLoadavg) {
    FakeMachine m;
    SystemInfo info(m.sources());
    EXPECT_FALSE(info.systemMemory());
    EXPECT_TRUE(info.loadAverages().empty());
    writeFile(m.root / "proc/meminfo",
              "MemTotal:  16384 kB\nMemFree:  1024 kB\nMemAvailable:  8192 kB\nActive:  4096 kB\nInactive:  2048 kB\nZswap:  64 kB\n");
    writeFile(m.root / "proc/vmstat", "pgpgin 5\npswpin 1\npswpout 3\n");
    writeFile(m.root / "proc/loadavg", "0.50 1.25 2.00 1/100 4242\n");
    auto memory = info.systemMemory();
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->physicalBytes, 16384u * 1024);
    EXPECT_EQ(memory->availableBytes, 8192u * 1024);
    EXPECT_EQ(memory->inactiveBytes, 2048u * 1024);
    EXPECT_EQ(memory->compressedBytes, 64u * 1024);
    EXPECT_EQ(memory->swappedOutBytes, 3u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.loadAverages(), (std::vector<double>{0.5, 1.25, 2.0}));
    EXPECT_GT(info.activeProcessorCount(), 0);
}

}  // namespace
