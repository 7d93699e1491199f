#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "platform/coding/plist.h"
#include "workers/child/memory_monitor.h"
#include "workers/child/process_metrics.h"
#include "workers/child/resource_monitor.h"

namespace velnor {
namespace {

using platform::foundation::ManualClock;
using Snapshot = VelnorProcessMemorySnapshot;
using Violation = VelnorModelWorkerMemoryViolation;
namespace plist = platform::coding::plist;

constexpr uint64_t kCeiling = 1000;

// A sampler that hands out scripted snapshots, then a harmless one.
struct ScriptedSampler {
    std::mutex mu;
    std::deque<Snapshot> script;
    std::atomic<int> calls{0};
    Snapshot next() {
        ++calls;
        std::lock_guard g(mu);
        if (script.empty()) return Snapshot{10, 10};
        Snapshot s = script.front();
        script.pop_front();
        return s;
    }
};

struct MonitorFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScriptedSampler sampler;
    std::vector<Violation> violations;
    std::mutex mu;
    VelnorModelWorkerMemoryMonitor monitor{kCeiling, 0.25, [this] { return sampler.next(); },
                                           [this](Violation v) {
                                               std::lock_guard g(mu);
                                               violations.push_back(v);
                                           },
                                           clock};

    // Start, and let the timer's first (immediate) sample pass.
    void start() {
        monitor.start();
        while (sampler.calls.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<Violation> seen() {
        std::lock_guard g(mu);
        return violations;
    }
};

TEST(MemoryMonitor, ViolationsFromScriptedSamples) {
    struct Case {
        const char* name;
        std::vector<Snapshot> samples;
        std::optional<Violation> expected;
    };
    const std::vector<Case> cases{
        {"footprint at the ceiling", {{5, kCeiling}}, std::nullopt},
        {"one byte above", {{5, kCeiling + 1}}, Violation::limitExceeded},
        {"no footprint, resident above", {{kCeiling + 1, std::nullopt}}, Violation::limitExceeded},
        {"no footprint, resident within: not unavailable",
         {{5, std::nullopt}, {5, std::nullopt}, {5, std::nullopt}, {5, std::nullopt}}, std::nullopt},
        {"two failures, a good reading, two failures",
         {{0, std::nullopt}, {0, std::nullopt}, {5, 5}, {0, std::nullopt}, {0, std::nullopt}}, std::nullopt},
        {"three failures in a row", {{0, std::nullopt}, {0, std::nullopt}, {0, std::nullopt}},
         Violation::samplingUnavailable},
    };
    for (const auto& c : cases) {
        MonitorFixture f;
        f.start();
        {
            std::lock_guard g(f.sampler.mu);
            f.sampler.script.assign(c.samples.begin(), c.samples.end());
        }
        for (size_t i = 0; i < c.samples.size(); ++i) f.monitor.sample(1);
        EXPECT_EQ(f.monitor.violation(), c.expected) << c.name;
        EXPECT_EQ(f.seen().size(), c.expected ? 1u : 0u) << c.name;
    }
}

TEST(MemoryMonitor, ReportsOnceKeepsPeaksAndIgnoresOtherGenerations) {
    MonitorFixture f;
    f.start();
    {
        std::lock_guard g(f.sampler.mu);
        f.sampler.script = {{50, 2000}, {70, 3000}, {0, std::nullopt}, {0, std::nullopt}, {0, std::nullopt}, {999, 9999}};
    }
    for (int i = 0; i < 5; ++i) f.monitor.sample(1);
    EXPECT_EQ(f.seen(), std::vector<Violation>{Violation::limitExceeded});
    EXPECT_EQ(f.monitor.peakResidentBytes(), 70u);
    EXPECT_EQ(f.monitor.peakPhysicalFootprintBytes(), 3000u);

    f.monitor.sample(2);  // not the active generation
    EXPECT_EQ(f.monitor.peakResidentBytes(), 70u);
    EXPECT_THROW(f.monitor.start(), std::logic_error);
}

TEST(MemoryMonitor, SamplesEveryIntervalOnTheClock) {
    MonitorFixture f;
    f.start();
    const int before = f.sampler.calls.load();
    for (int i = 1; i <= 4; ++i) {
        f.clock->advance(std::chrono::milliseconds(250));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (f.sampler.calls.load() < before + i && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(f.sampler.calls.load(), before + 4);
}

TEST(ProcessMetrics, ReadsThisProcess) {
    const auto reading = readProcessMemory();
    EXPECT_GT(reading.residentBytes, 0u);
    ASSERT_TRUE(reading.footprintBytes.has_value());
    EXPECT_GT(*reading.footprintBytes, 0u);
    const auto cpu = processCPUSeconds();
    ASSERT_TRUE(cpu.has_value());
    EXPECT_GE(*cpu, 0.0);
}

VelnorModelWorkerResourceSample sampleAt(double t, std::optional<uint64_t> footprint, std::optional<double> cpu) {
    return {t, footprint, cpu};
}

TEST(ResourceWindow, CpuRateNeedsHalfASecondToTwoAndAHalf) {
    struct Case {
        double gap;
        std::optional<double> cpu;
    };
    for (const Case& c : {Case{0.4, std::nullopt}, Case{3.0, std::nullopt}, Case{1.0, 0.5}, Case{0.5, 1.0},
                          Case{2.5, 0.2}}) {
        VelnorModelWorkerResourceWindow w;
        w.began = 100;
        w.record(sampleAt(100, 1, 10.0));
        w.record(sampleAt(100 + c.gap, 1, 10.5));
        EXPECT_EQ(w.cpu, c.cpu) << c.gap;
    }
}

TEST(ResourceWindow, RecordingRules) {
    VelnorModelWorkerResourceWindow w;
    w.began = 100;
    w.record(sampleAt(99, 5, 1.0));  // before the window
    EXPECT_FALSE(w.latest.has_value());
    w.record(sampleAt(std::nan(""), 5, 1.0));
    EXPECT_FALSE(w.latest.has_value());

    w.record(sampleAt(101, 500, 1.0));
    w.record(sampleAt(102, std::nullopt, 2.0));  // moves latest, no footprint count
    EXPECT_EQ(w.samples, 1);
    EXPECT_EQ(w.cpu, 1.0);
    const auto before = w;
    w.record(sampleAt(102, 900, 9.0));  // not later than the previous sample
    EXPECT_EQ(w.samples, before.samples);
    EXPECT_EQ(w.peakFootprint, before.peakFootprint);
    EXPECT_EQ(w.latest->time, 102);
    EXPECT_EQ(w.cpu, before.cpu);

    w.record(sampleAt(103, 800, 1.5));  // CPU time went backwards: no rate
    EXPECT_EQ(w.cpu, std::nullopt);
    EXPECT_EQ(w.peakCPU, 1.0);
    EXPECT_EQ(w.peakFootprint, 800u);
    EXPECT_EQ(w.samples, 2);
}

TEST(ResourceWindow, ClosingReportsAndStartsTheNextWindow) {
    VelnorModelWorkerResourceWindow w;
    w.began = 10;
    w.record(sampleAt(11, 300, 1.0));
    w.record(sampleAt(12, 200, 1.25));
    const auto first = w.close(12.5);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.began, 10);
    EXPECT_EQ(first.ended, 12.5);
    EXPECT_EQ(first.sampledAt, 12);
    EXPECT_EQ(first.footprint, 200u);
    EXPECT_EQ(first.peakFootprint, 300u);
    EXPECT_EQ(first.samples, 2);
    EXPECT_EQ(first.cpu, 0.25);
    EXPECT_EQ(first.peakCPU, 0.25);

    const auto empty = w.close(13);
    EXPECT_EQ(empty.sequence, 2u);
    EXPECT_EQ(empty.began, 12.5);
    EXPECT_EQ(empty.samples, 0);
    EXPECT_FALSE(empty.sampledAt || empty.footprint || empty.peakFootprint || empty.cpu || empty.peakCPU);

    // The first sample of a window is rated against the last of the previous one.
    w.record(sampleAt(13.0, 1, 2.25));
    EXPECT_EQ(w.cpu, 1.0);
}

TEST(ResourceMonitor, FirstReportStartsAtCreationAndSamplesEverySecond) {
    auto clock = std::make_shared<ManualClock>();
    std::atomic<int> samples{0};
    const double created = std::chrono::duration<double>(clock->monotonicRaw()).count();
    VelnorModelWorkerResourceMonitor monitor(clock, [&](const platform::foundation::Clock& c) {
        ++samples;
        return sampleAt(std::chrono::duration<double>(c.monotonicRaw()).count(), 1000 + samples.load(), 0.0);
    });
    EXPECT_EQ(samples.load(), 1);
    for (int i = 2; i <= 3; ++i) {
        clock->advance(std::chrono::seconds(1));
        while (samples.load() < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clock->advance(std::chrono::milliseconds(500));
    const auto usage = monitor.takeUsage();
    ASSERT_TRUE(usage.report.has_value());
    EXPECT_EQ(usage.report->sequence, 1u);
    EXPECT_EQ(usage.report->began, created);
    EXPECT_EQ(usage.report->ended, created + 2.5);
    EXPECT_EQ(usage.report->samples, 3);
    EXPECT_EQ(usage.report->footprint, 1003u);
    EXPECT_EQ(usage.report->cpu, 0.0);
    EXPECT_EQ(monitor.takeUsage().report->sequence, 2u);
}

struct ReplyWithUsage {
    std::string text;
    std::optional<VelnorModelWorkerResourceUsage> resourceUsage;
    static constexpr auto fields() {
        using platform::foundation::field;
        return std::make_tuple(field("text", &ReplyWithUsage::text),
                               field("resourceUsage", &ReplyWithUsage::resourceUsage));
    }
};

TEST(ResourceUsage, CodedAsTheBareReportOrNullAndNeverFailsToDecode) {
    VelnorModelWorkerResourceReport report;
    report.sequence = 3;
    report.began = 1.5;
    report.ended = 2.5;
    report.samples = 1;
    report.footprint = 77;

    ReplyWithUsage reply{"ok", VelnorModelWorkerResourceUsage{report}};
    const auto value = plist::toPlist(reply);
    const auto* usage = value.find("resourceUsage");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(*usage->find("sequence")->get_if<int64_t>(), 3);
    EXPECT_EQ(usage->find("cpu"), nullptr);
    EXPECT_EQ(plist::decodeBinary<ReplyWithUsage>(value.toBinary()).resourceUsage, reply.resourceUsage);

    ReplyWithUsage none{"ok", VelnorModelWorkerResourceUsage{}};
    EXPECT_EQ(*plist::toPlist(none).find("resourceUsage")->get_if<std::string>(), "$null");
    EXPECT_EQ(plist::decodeBinary<ReplyWithUsage>(plist::encodeBinary(none)).resourceUsage,
              VelnorModelWorkerResourceUsage{});

    auto malformed = plist::toPlist(reply);
    auto* dict = malformed.get_if<plist::PlistValue::Dictionary>();
    auto usageDict = *dict->at("resourceUsage").get_if<plist::PlistValue::Dictionary>();
    usageDict.erase("ended");
    dict->insert_or_assign("resourceUsage", plist::PlistValue(usageDict));
    const auto decoded = plist::decodeBinary<ReplyWithUsage>(malformed.toBinary());
    ASSERT_TRUE(decoded.resourceUsage.has_value());
    EXPECT_FALSE(decoded.resourceUsage->report.has_value());
}

}  // namespace
}  // namespace velnor
