#pragma once

// Memory pressure, thermal state and resource use of this machine and its
// processes, read from /proc and /sys.
//
// Every reading goes through SystemSources, whose roots tests point at
// generated files. Nothing here fails: what cannot be read is absent, except
// where a default is fixed below.
//
// Memory pressure levels (the kernel levels callers know: 1 normal,
// 2 warning, 4 critical) come from pressure stall information, the system's
// (/proc/pressure/memory) and our own cgroup's (memory.pressure), the worse
// of the two. The mapping is deliberately conservative, on the 10-second
// averages:
//   level 4 when "full" avg10 >= 10 or "some" avg10 >= 40
//   level 2 when "full" avg10 >= 1  or "some" avg10 >= 10
//   level 1 otherwise, and also where neither file can be read (a kernel
//   without pressure stall information would otherwise block all local
//   inference for good).
//
// Thermal state from /sys/class/thermal/thermal_zone*: each zone's
// temperature is compared with its trip points; the hottest verdict wins.
//   critical: at or above a "critical" or "hot" trip point
//   serious:  at or above a "passive" trip point (the kernel throttles)
//   fair:     within 10 °C of a "passive" trip point
//   nominal:  otherwise, and on machines without sensors or trip points.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::system {

// Where readings come from; the defaults are the live system.
struct SystemSources {
    std::string procRoot = "/proc";
    std::string sysRoot = "/sys";
    std::string cgroupRoot = "/sys/fs/cgroup";
};

// Raw values match the process information thermal state (0 to 3).
enum class ThermalState : int { nominal = 0, fair = 1, serious = 2, critical = 3 };

// One PSI line's averages (percent of wall time stalled).
struct PressureStall {
    double someAvg10 = 0;
    double fullAvg10 = 0;
};

struct ProcessUsage {
    uint64_t residentBytes = 0;           // VmRSS
    uint64_t physicalFootprintBytes = 0;  // RssAnon + RssShmem + VmSwap
    double cpuSeconds = 0;                // user + system time
    uint64_t startTime = 0;               // clock ticks after boot; identifies the process instance
};

struct SystemMemory {
    uint64_t physicalBytes = 0;   // MemTotal
    uint64_t freeBytes = 0;       // MemFree
    uint64_t availableBytes = 0;  // MemAvailable (or free + inactive)
    uint64_t inactiveBytes = 0;   // Inactive
    uint64_t activeBytes = 0;     // Active
    uint64_t compressedBytes = 0; // zswap pool (0 without zswap)
    std::optional<uint64_t> swappedOutBytes;  // pswpout pages since boot × page size
};

class SystemInfo {
public:
    explicit SystemInfo(SystemSources sources = {});

    // 1, 2 or 4 as documented above; never fails.
    int32_t memoryPressureLevel() const;
    // Parsed PSI file, absent when unreadable (exposed for diagnostics and tests).
    std::optional<PressureStall> readPressureStall(const std::string& path) const;
    static int32_t levelFor(const PressureStall& stall);

    ThermalState thermalState() const;

    // Of the given process (0 means this process).
    std::optional<ProcessUsage> processUsage(int pid = 0) const;

    std::optional<SystemMemory> systemMemory() const;
    std::optional<uint64_t> physicalMemoryBytes() const;

    // Up to three load averages (1, 5, 15 minutes); empty when unreadable.
    std::vector<double> loadAverages() const;
    int activeProcessorCount() const;
    int processorCount() const;

    const SystemSources& sources() const noexcept { return sources_; }

private:
    SystemSources sources_;
};

}  // namespace platform::system
