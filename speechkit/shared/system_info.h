#pragma once

// The host line the model loaders write into the log, and the process's
// resident-memory probes. Read from /proc, /sys and uname.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sondrel {

class AppLogger;

namespace SystemInfo {

struct HostFacts {
    std::string osVersion;
    std::string arch;
    std::optional<std::string> cpuBrand;    // /proc/cpuinfo "model name"
    std::optional<std::string> hardwareModel;  // device-tree model, else cpuinfo "Hardware"
    long activeCores = 0;
    long totalCores = 0;
    uint64_t memoryBytes = 0;
    bool translated = false;  // no binary translation layer on Linux
};

// Reads the facts under a root folder ("/" normally: proc/cpuinfo,
// proc/meminfo, etc/os-release, sys/firmware/devicetree/base/model).
HostFacts readHostFacts(const std::filesystem::path& root = "/");

// "<os>, arch=<arch>, chip=<brand|model|UnknownChip>, cores=<active>/<total>,
//  mem=<binary byte count>, rosetta=<true|false>" on one line. Never fails.
std::string summary();
std::string summary(const HostFacts& facts);

// A byte count in powers of 1024 with the decimal-style unit names:
// 16 GiB reads "16 GB".
std::string formatBinaryByteCount(uint64_t bytes);

// Writes "Host environment: " + summary() at info level once per process.
void logOnce(const AppLogger& logger);

std::optional<uint64_t> currentResidentMemoryBytes();
std::optional<uint64_t> peakResidentMemoryBytes();

}  // namespace SystemInfo

// The once-per-process flag of the host line, shared by every loader.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();

    bool didLog() const noexcept { return didLog_.load(); }
    // Sets the flag; true only for the one caller that found it unset.
    bool claimLog() noexcept { return !didLog_.exchange(true); }

private:
    SystemInfoReporter() = default;
    std::atomic<bool> didLog_{false};
};

}  // namespace sondrel
