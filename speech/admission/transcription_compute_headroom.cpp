#include "speech/admission/transcription_compute_headroom.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/system/system.h"

namespace velnor {

using Headroom = TranscriptionComputeHeadroom;

namespace {

constexpr const char* kThermalFlag = "VELNOR_LIVE_TRANSCRIPTION_REQUIRES_THERMAL_HEADROOM";
constexpr const char* kMemoryFlag = "VELNOR_LIVE_TRANSCRIPTION_REQUIRES_MEMORY_HEADROOM";
constexpr const char* kMaxLevel = "VELNOR_LIVE_TRANSCRIPTION_MAX_MEMORY_PRESSURE_LEVEL";
constexpr int32_t kDefaultMaxLevel = 2;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::optional<std::string> readEnvironment(const Headroom::Sources& sources, const char* name) {
    if (sources.environment) return sources.environment(name);
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

bool flag(const Headroom::Sources& sources, const char* name, bool fallback) {
    auto value = readEnvironment(sources, name);
    if (!value) return fallback;
    std::string text = *value;
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && isSpace(static_cast<unsigned char>(text[start]))) ++start;
    text = text.substr(start);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

int32_t positiveInteger(const Headroom::Sources& sources, const char* name, int32_t fallback) {
    auto value = readEnvironment(sources, name);
    if (!value || value->empty()) return fallback;
    const std::string& text = *value;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return fallback;
    long long parsed = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return fallback;
        parsed = parsed * 10 + (text[i] - '0');
        if (parsed > static_cast<long long>(INT32_MAX) + 1) return fallback;
    }
    if (negative) parsed = -parsed;
    if (parsed > INT32_MAX || parsed < 1) return fallback;
    return static_cast<int32_t>(parsed);
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string gigabytes(uint64_t bytes, int decimals) { return fixed(static_cast<double>(bytes) / kGiB, decimals); }

std::optional<double> normalizedLoad(const Headroom::Telemetry& t) {
    if (t.activeProcessorCount <= 0 || t.loadAverage.empty()) return std::nullopt;
    return t.loadAverage[0] / static_cast<double>(t.activeProcessorCount);
}

}  // namespace

std::string_view rawValue(Headroom::ThermalState state) {
    switch (state) {
        case Headroom::ThermalState::nominal: return "nominal";
        case Headroom::ThermalState::fair: return "fair";
        case Headroom::ThermalState::serious: return "serious";
        case Headroom::ThermalState::critical: return "critical";
        case Headroom::ThermalState::unknown: break;
    }
    return "unknown";
}

std::string_view rawValue(Headroom::MemoryPressureState state) {
    switch (state) {
        case Headroom::MemoryPressureState::normal: return "normal";
        case Headroom::MemoryPressureState::warning: return "warning";
        case Headroom::MemoryPressureState::urgent: return "urgent";
        case Headroom::MemoryPressureState::unknown: break;
    }
    return "unknown";
}

std::string_view rawValue(Headroom::PressureCause cause) {
    switch (cause) {
        case Headroom::PressureCause::thermal: return "thermal";
        case Headroom::PressureCause::memory: return "memory";
        case Headroom::PressureCause::thermalAndMemory: return "thermal_and_memory";
        case Headroom::PressureCause::unknown: break;
    }
    return "unknown";
}

Headroom::MemoryPressureState Headroom::memoryPressureState(std::optional<int32_t> level) {
    if (!level) return MemoryPressureState::unknown;
    switch (*level) {
        case 1: return MemoryPressureState::normal;
        case 2: return MemoryPressureState::warning;
        case 4: return MemoryPressureState::urgent;
        default: return MemoryPressureState::unknown;
    }
}

Headroom::Telemetry Headroom::sample(std::optional<int32_t> workerProcessID, const Sources& sources) {
    platform::system::SystemInfo live;
    const platform::system::SystemInfo& system = sources.system ? *sources.system : live;
    Telemetry t;
    t.loadAverage = system.loadAverages();
    t.thermalState = static_cast<ThermalState>(static_cast<int>(system.thermalState()));
    t.activeProcessorCount = system.activeProcessorCount();
    t.processorCount = system.processorCount();
    // Linux has no wired or compressor page counts: used is what is not available.
    if (auto memory = system.systemMemory()) {
        t.physicalMemoryBytes = memory->physicalBytes;
        SystemMemory m;
        m.availableApproxBytes = std::min(memory->availableBytes, memory->physicalBytes);
        m.usedBytes = memory->physicalBytes - m.availableApproxBytes;
        m.freeBytes = memory->freeBytes;
        t.systemMemory = m;
    }
    if (auto app = system.processUsage()) t.appMemory = ProcessMemory{app->residentBytes, app->physicalFootprintBytes};
    if (workerProcessID) {
        t.workerProcessID = workerProcessID;
        if (auto worker = system.processUsage(*workerProcessID)) t.workerMemory = ProcessMemory{worker->residentBytes, std::nullopt};
    }
    t.memoryPressureLevel = system.memoryPressureLevel();
    return t;
}

std::string Headroom::summary(const Telemetry& t) {
    std::string s = "thermal=" + std::string(rawValue(t.thermalState));
    s += " activeCPU=" + std::to_string(t.activeProcessorCount) + "/" + std::to_string(t.processorCount);
    s += " load=";
    for (size_t i = 0; i < t.loadAverage.size(); ++i) s += (i ? "/" : "") + fixed(t.loadAverage[i], 2);
    auto ratio = normalizedLoad(t);
    s += " loadRatio1m=" + (ratio ? fixed(*ratio, 2) : std::string("unknown"));
    s += " vmPressure=";
    if (!t.memoryPressureLevel) s += "unknown";
    else if (*t.memoryPressureLevel == 1) s += "normal(1)";
    else if (*t.memoryPressureLevel == 2) s += "warning(2)";
    else if (*t.memoryPressureLevel == 4) s += "urgent(4)";
    else s += "level" + std::to_string(*t.memoryPressureLevel);
    s += " physicalGB=" + gigabytes(t.physicalMemoryBytes, 1);
    if (t.systemMemory) {
        s += " systemUsedGB=" + gigabytes(t.systemMemory->usedBytes, 2) + " systemAvailableApproxGB=" +
             gigabytes(t.systemMemory->availableApproxBytes, 2) + " systemFreeGB=" + gigabytes(t.systemMemory->freeBytes, 2);
    } else {
        s += " systemMemory=unknown";
    }
    auto process = [](const ProcessMemory& m, const char* rss, const char* footprint) {
        return std::string(rss) + gigabytes(m.residentBytes, 2) + " " + footprint +
               (m.physicalFootprintBytes ? gigabytes(*m.physicalFootprintBytes, 2) : std::string("unknown"));
    };
    s += t.appMemory ? " " + process(*t.appMemory, "appRSSGB=", "appFootprintGB=") : std::string(" appMemory=unknown");
    s += " workerPID=" + (t.workerProcessID ? std::to_string(*t.workerProcessID) : std::string("unknown"));
    s += t.workerMemory ? " " + process(*t.workerMemory, "workerRSSGB=", "workerFootprintGB=") : std::string(" workerMemory=unknown");
    return s;
}

Headroom::Snapshot Headroom::snapshot(const Telemetry& t, const Sources& sources) {
    const bool requiresThermal = flag(sources, kThermalFlag, true);
    const bool requiresMemory = flag(sources, kMemoryFlag, true);
    const int32_t maxLevel = positiveInteger(sources, kMaxLevel, kDefaultMaxLevel);
    const bool thermalBlock =
        requiresThermal && (t.thermalState == ThermalState::serious || t.thermalState == ThermalState::critical);
    const bool memoryBlock = requiresMemory && t.memoryPressureLevel && *t.memoryPressureLevel > maxLevel;

    Snapshot s;
    std::vector<std::string> reasons;
    if (thermalBlock) reasons.emplace_back("thermal headroom unavailable");
    if (memoryBlock) reasons.emplace_back("memory headroom unavailable");
    s.hasHeadroom = reasons.empty();
    for (size_t i = 0; i < reasons.size(); ++i) s.reason += (i ? ", " : "") + reasons[i];
    s.telemetrySummary = summary(t);
    s.physicalMemoryBytes = t.physicalMemoryBytes;
    s.memoryPressureLevel = t.memoryPressureLevel;
    s.thermalState = t.thermalState;
    s.memoryPressureState = memoryPressureState(t.memoryPressureLevel);
    if (thermalBlock && memoryBlock) s.pressureCause = PressureCause::thermalAndMemory;
    else if (thermalBlock) s.pressureCause = PressureCause::thermal;
    else if (memoryBlock) s.pressureCause = PressureCause::memory;
    s.normalizedOneMinuteLoadRatio = normalizedLoad(t);
    if (t.systemMemory) s.systemAvailableMemoryBytes = t.systemMemory->availableApproxBytes;
    if (t.appMemory) s.appPhysicalFootprintBytes = t.appMemory->physicalFootprintBytes;
    return s;
}

Headroom::Snapshot Headroom::evaluate(std::optional<int32_t> workerProcessID, const Sources& sources) {
    return snapshot(sample(workerProcessID, sources), sources);
}

}  // namespace velnor
