#pragma once

// May heavy local inference run now, given the machine's heat and memory
// pressure? Every evaluation samples afresh; nothing is kept between calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {
class SystemInfo;
}

namespace velnor {

// Where a headroom evaluation reads from; tests replace either part.
struct TranscriptionComputeHeadroomSources {
    const platform::system::SystemInfo* system = nullptr;  // null: the live machine
    std::function<std::optional<std::string>(const char* name)> environment;  // empty: the process environment
};

class TranscriptionComputeHeadroom {
public:
    enum class ThermalState { nominal, fair, serious, critical, unknown };
    enum class MemoryPressureState { normal, warning, urgent, unknown };
    enum class PressureCause { thermal, memory, thermalAndMemory, unknown };

    struct SystemMemory {
        uint64_t usedBytes = 0;
        uint64_t availableApproxBytes = 0;
        uint64_t freeBytes = 0;
    };
    struct ProcessMemory {
        uint64_t residentBytes = 0;
        std::optional<uint64_t> physicalFootprintBytes;
    };

    struct Telemetry {
        ThermalState thermalState = ThermalState::unknown;
        int activeProcessorCount = 0;
        int processorCount = 0;
        std::vector<double> loadAverage;
        uint64_t physicalMemoryBytes = 0;
        std::optional<SystemMemory> systemMemory;
        std::optional<ProcessMemory> appMemory;
        std::optional<ProcessMemory> workerMemory;
        std::optional<int32_t> workerProcessID;
        std::optional<int32_t> memoryPressureLevel;
    };

    struct Snapshot {
        bool hasHeadroom = true;
        std::string reason;
        std::string telemetrySummary;
        uint64_t physicalMemoryBytes = 0;
        std::optional<int32_t> memoryPressureLevel;
        ThermalState thermalState = ThermalState::unknown;
        MemoryPressureState memoryPressureState = MemoryPressureState::unknown;
        std::optional<PressureCause> pressureCause;
        std::optional<double> normalizedOneMinuteLoadRatio;
        std::optional<uint64_t> systemAvailableMemoryBytes;
        std::optional<uint64_t> appPhysicalFootprintBytes;
    };

    using Sources = TranscriptionComputeHeadroomSources;

    // Never fails: what cannot be measured is unknown or absent.
    static Snapshot evaluate(std::optional<int32_t> workerProcessID = std::nullopt, const Sources& sources = {});

    // The pieces, for tests and for callers that already have a sample.
    static Telemetry sample(std::optional<int32_t> workerProcessID, const Sources& sources = {});
    static Snapshot snapshot(const Telemetry& telemetry, const Sources& sources = {});
    static std::string summary(const Telemetry& telemetry);
    static MemoryPressureState memoryPressureState(std::optional<int32_t> level);
};

std::string_view rawValue(TranscriptionComputeHeadroom::ThermalState state);
std::string_view rawValue(TranscriptionComputeHeadroom::MemoryPressureState state);
std::string_view rawValue(TranscriptionComputeHeadroom::PressureCause cause);

}  // namespace velnor
