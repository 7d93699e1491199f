#pragma once

// Memory and CPU readings of this process from /proc and getrusage.

#include <cstdint>
#include <optional>

namespace velnor {

struct ProcessMemoryReading {
    uint64_t residentBytes = 0;                   // VmRSS; 0 when unreadable
    std::optional<uint64_t> footprintBytes;       // RssAnon + RssShmem + VmSwap
};

// Reads /proc/self/status into a fixed buffer; allocates nothing.
ProcessMemoryReading readProcessMemory() noexcept;

// User plus system CPU seconds of the process; none when getrusage fails.
std::optional<double> processCPUSeconds() noexcept;

}  // namespace velnor
