#include "speech/admission/transcription_compute_headroom.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using velnor::TranscriptionComputeHeadroom;
using Headroom = TranscriptionComputeHeadroom;
using Thermal = Headroom::ThermalState;
using Memory = Headroom::MemoryPressureState;
using Cause = Headroom::PressureCause;

Headroom::Sources environment(std::map<std::string, std::string> values) {
    Headroom::Sources s;
    s.environment = [values](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    return s;
}

Headroom::Telemetry telemetry(Thermal thermal, std::optional<int32_t> level) {
    Headroom::Telemetry t;
    t.thermalState = thermal;
    t.activeProcessorCount = 8;
    t.processorCount = 8;
    t.loadAverage = {2.0, 1.5, 1.25};
    t.physicalMemoryBytes = 16ULL << 30;
    t.systemMemory = Headroom::SystemMemory{10ULL << 30, 6ULL << 30, 1ULL << 30};
    t.appMemory = Headroom::ProcessMemory{512ULL << 20, 768ULL << 20};
    t.memoryPressureLevel = level;
    return t;
}

constexpr const char* kThermal = "VELNOR_LIVE_TRANSCRIPTION_REQUIRES_THERMAL_HEADROOM";
constexpr const char* kMemory = "VELNOR_LIVE_TRANSCRIPTION_REQUIRES_MEMORY_HEADROOM";
constexpr const char* kMax = "VELNOR_LIVE_TRANSCRIPTION_MAX_MEMORY_PRESSURE_LEVEL";

TEST(TranscriptionComputeHeadroom, VerdictsReasonsAndCauses) {
    struct Case {
        const char* name;
        Thermal thermal;
        std::optional<int32_t> level;
        std::map<std::string, std::string> env;
        bool headroom;
        std::string reason;
        std::optional<Cause> cause;
        Memory memory;
    };
    const std::vector<Case> cases{
        {"nominal normal", Thermal::nominal, 1, {}, true, "", std::nullopt, Memory::normal},
        {"serious", Thermal::serious, 1, {}, false, "thermal headroom unavailable", Cause::thermal, Memory::normal},
        {"critical and level 4", Thermal::critical, 4, {}, false,
         "thermal headroom unavailable, memory headroom unavailable", Cause::thermalAndMemory, Memory::urgent},
        {"level 2 passes by default", Thermal::fair, 2, {}, true, "", std::nullopt, Memory::warning},
        {"level 4 with max 4", Thermal::nominal, 4, {{kMax, "4"}}, true, "", std::nullopt, Memory::urgent},
        {"memory flag off", Thermal::nominal, 4, {{kMemory, "off"}}, true, "", std::nullopt, Memory::urgent},
        {"thermal flag TRUE with spaces", Thermal::serious, 1, {{kThermal, "  TRUE \n"}}, false,
         "thermal headroom unavailable", Cause::thermal, Memory::normal},
        {"thermal flag false", Thermal::serious, 1, {{kThermal, "false"}}, true, "", std::nullopt, Memory::normal},
        {"thermal flag 0", Thermal::critical, 1, {{kThermal, "0"}}, true, "", std::nullopt, Memory::normal},
        {"thermal flag unknown word", Thermal::critical, 1, {{kThermal, "maybe"}}, true, "", std::nullopt, Memory::normal},
        {"max 0 falls back to 2", Thermal::nominal, 4, {{kMax, "0"}}, false, "memory headroom unavailable", Cause::memory, Memory::urgent},
        {"max -3 falls back", Thermal::nominal, 2, {{kMax, "-3"}}, true, "", std::nullopt, Memory::warning},
        {"max abc falls back", Thermal::nominal, 4, {{kMax, "abc"}}, false, "memory headroom unavailable", Cause::memory, Memory::urgent},
        {"max ' 3' falls back", Thermal::nominal, 4, {{kMax, " 3"}}, false, "memory headroom unavailable", Cause::memory, Memory::urgent},
        {"max +4", Thermal::nominal, 4, {{kMax, "+4"}}, true, "", std::nullopt, Memory::urgent},
        {"level 3 blocks and is unknown", Thermal::nominal, 3, {}, false, "memory headroom unavailable", Cause::memory, Memory::unknown},
        {"unread level never blocks", Thermal::nominal, std::nullopt, {}, true, "", std::nullopt, Memory::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Headroom::snapshot(telemetry(c.thermal, c.level), environment(c.env));
        EXPECT_EQ(s.hasHeadroom, c.headroom);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(s.pressureCause, c.cause);
        EXPECT_EQ(s.memoryPressureState, c.memory);
        EXPECT_EQ(s.thermalState, c.thermal);
    }
}

TEST(TranscriptionComputeHeadroom, TelemetrySummaryLine) {
    auto t = telemetry(Thermal::nominal, 1);
    EXPECT_EQ(Headroom::summary(t),
              "thermal=nominal activeCPU=8/8 load=2.00/1.50/1.25 loadRatio1m=0.25 vmPressure=normal(1) physicalGB=16.0 "
              "systemUsedGB=10.00 systemAvailableApproxGB=6.00 systemFreeGB=1.00 appRSSGB=0.50 appFootprintGB=0.75 "
              "workerPID=unknown workerMemory=unknown");
    t.activeProcessorCount = 0;
    t.loadAverage.clear();
    t.memoryPressureLevel = 3;
    t.systemMemory.reset();
    t.appMemory.reset();
    t.workerProcessID = 77;
    t.workerMemory = Headroom::ProcessMemory{1ULL << 30, std::nullopt};
    EXPECT_EQ(Headroom::summary(t),
              "thermal=nominal activeCPU=0/8 load= loadRatio1m=unknown vmPressure=level3 physicalGB=16.0 "
              "systemMemory=unknown appMemory=unknown workerPID=77 workerRSSGB=1.00 workerFootprintGB=unknown");
    auto s = Headroom::snapshot(t);
    EXPECT_FALSE(s.normalizedOneMinuteLoadRatio);
    EXPECT_FALSE(s.systemAvailableMemoryBytes);
    t.memoryPressureLevel.reset();
    t.workerMemory.reset();
    EXPECT_NE(Headroom::summary(t).find("vmPressure=unknown"), std::string::npos);
    EXPECT_TRUE(Headroom::summary(t).ends_with("workerPID=77 workerMemory=unknown"));
}

TEST(TranscriptionComputeHeadroom, RawValues) {
    EXPECT_EQ(velnor::rawValue(Cause::thermalAndMemory), "thermal_and_memory");
    EXPECT_EQ(velnor::rawValue(Thermal::critical), "critical");
    EXPECT_EQ(velnor::rawValue(Memory::urgent), "urgent");
}

TEST(TranscriptionComputeHeadroom, LiveMachineEvaluates) {
    auto s = Headroom::evaluate();
    EXPECT_GT(s.physicalMemoryBytes, 0u);
    EXPECT_TRUE(s.memoryPressureLevel);
    EXPECT_NE(s.thermalState, Thermal::unknown);
    EXPECT_TRUE(s.telemetrySummary.ends_with("workerPID=unknown workerMemory=unknown"));
}

}  // namespace
