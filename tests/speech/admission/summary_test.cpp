#include "speech/admission/session_resource_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "speech/admission/product_analytics.h"

namespace {

using namespace velnor;
using platform::foundation::UUID;

// The analytics double: records what it is given, after running the same
// per-event validation the analytics service applies.
class RecordingAnalytics final : public ProductAnalyticsSink {
public:
    struct Event {
        std::string name;
        Properties properties;
    };
    std::vector<Event> submitted;
    int rejected = 0;
    void track(const std::string& name, const Properties& p) override { submitted.push_back({name, p}); }
    void submit(const std::string& name, const Properties& p) override {
        if (name == kSessionResourceSummaryEvent && !isValidSessionResourceSummary(p)) {
            ++rejected;
            return;
        }
        submitted.push_back({name, p});
    }
};

SessionResourceSample sample(double time, const char* pressure = "normal", const char* thermal = "nominal") {
    SessionResourceSample s;
    s.time = time;
    s.pressure = pressure;
    s.thermal = thermal;
    return s;
}

SessionResourceSample withResources(SessionResourceSample s) {
    SessionResourceSample::Resources r;
    r.app = SessionResourceSample::Process{300ULL << 20, 12.5, 77};
    r.cpu["app"] = 0.3;
    r.available = 4ULL << 30;
    r.compressed = 100ULL << 20;
    r.swapouts = 1ULL << 20;
    r.normalizedLoad = 0.7;
    s.resources = r;
    s.resourceAge = 0;
    return s;
}

AnalyticsProperties summaryOf(const SessionResourceTracker& t, double now,
                              SessionResourceSummaryReason reason = SessionResourceSummaryReason::started) {
    return sessionResourceSummaryProperties(reason, now, t, {16ULL << 30, "42"});
}

TEST(SessionResourceSummary, LabelRules) {
    EXPECT_EQ(secondsBucketLabel(0.9), "0");
    EXPECT_EQ(secondsBucketLabel(86400.5), "86400");
    EXPECT_EQ(secondsBucketLabel(NAN), "unknown");
    EXPECT_EQ(secondsBucketLabel(-1), "unknown");
    EXPECT_EQ(secondsBucketLabel(std::nullopt), "unknown");
    EXPECT_EQ(memoryMegabyteBucket(15.0 * 1024 * 1024), "0");
    EXPECT_EQ(memoryMegabyteBucket(16.0 * 1024 * 1024), "16");
    EXPECT_EQ(memoryMegabyteBucket(200.0 * 1024 * 1024 * 1024), "131072");
    EXPECT_EQ(memoryMegabyteBucket(INFINITY), "unknown");
    EXPECT_EQ(systemLoadBucketLabel(0.5), "0_5_1");
    EXPECT_EQ(systemLoadBucketLabel(2), "gte_2");
    EXPECT_EQ(systemLoadBucketLabel(0.49), "lt_0_5");
    EXPECT_EQ(systemLoadBucketLabel(1.5), "1_2");
    EXPECT_EQ(systemLoadBucketLabel(-0.1), "unknown");
    EXPECT_EQ(systemLoadBucketLabel(INFINITY), "unknown");
    EXPECT_EQ(systemLoadBucketLabel(NAN), "unknown");
    EXPECT_EQ(systemLoadBucketLabel(std::nullopt), "unknown");
    EXPECT_EQ(cpuBucketLabel(0.1), "10_49pct");
    EXPECT_EQ(cpuBucketLabel(0), "lt_10pct");
    EXPECT_EQ(cpuBucketLabel(2.5), "gte_200pct");
    EXPECT_EQ(cpuBucketLabel(std::nullopt), "unknown");
    EXPECT_EQ(cpuBucketLabel(-0.1), "unknown");
}

TEST(SessionResourceSummary, AFreshRunSummarisedAtOnceHas68ValidKeys) {
    for (const char* origin : {"fresh", "resumed"}) {
        SessionResourceTracker t(UUID::random(), "dictated", withResources(sample(100)), 100);
        t.origin = origin;
        auto p = summaryOf(t, 100);
        EXPECT_EQ(p.size(), 68u);
        EXPECT_TRUE(isValidSessionResourceSummary(p));
        EXPECT_EQ(p["sr_elapsed_s"], "0");
        EXPECT_EQ(p["sr_post_stop_s"], "unknown");
        EXPECT_EQ(p["sr_deferral_trigger"], std::string(origin) == "fresh" ? "not_observed" : "history_unknown");
        EXPECT_EQ(p["sr_truncated"], "false");
        EXPECT_EQ(p["sr_mode"], "unknown");
        EXPECT_EQ(p["sr_app_mib"], "288");
        EXPECT_EQ(p["sr_app_cpu"], "10_49pct");
        EXPECT_EQ(p["sr_available_mib"], "4096");
        EXPECT_EQ(p["sr_ram_mib"], "16384");
        EXPECT_EQ(p["sr_resource_samples"], "1");
        EXPECT_EQ(p["sr_app_samples"], "1");
        EXPECT_EQ(p["sr_asr_mib"], "unknown");
        EXPECT_EQ(p["sr_build"], "42");
        EXPECT_EQ(p["session_correlation_id"].size(), 64u);
    }
}

TEST(SessionResourceSummary, ValidationRejectsEachMalformedSet) {
    SessionResourceTracker t(UUID::random(), "remote", withResources(sample(0)), 0);
    const auto good = summaryOf(t, 5);
    ASSERT_TRUE(isValidSessionResourceSummary(good));
    struct Case { const char* name; std::function<void(AnalyticsProperties&)> change; bool valid; };
    const std::vector<Case> cases{
        {"extra key", [](auto& p) { p["sr_extra"] = "1"; }, false},
        {"missing key", [](auto& p) { p.erase("sr_gaps"); }, false},
        {"missing pipeline is fine", [](auto& p) { p.erase("sr_capture_pipeline"); }, true},
        {"bad pipeline", [](auto& p) { p["sr_capture_pipeline"] = "new"; }, false},
        {"leading zero", [](auto& p) { p["sr_gaps"] = "007"; }, false},
        {"sign", [](auto& p) { p["sr_gaps"] = "+7"; }, false},
        {"not a multiple of 16", [](auto& p) { p["sr_available_mib"] = "24"; }, false},
        {"above ceiling", [](auto& p) { p["sr_elapsed_s"] = "86401"; }, false},
        {"upper-case run id", [](auto& p) { for (auto& c : p["sr_run_id"]) c = static_cast<char>(std::toupper(c)); }, false},
        {"short id", [](auto& p) { p["session_correlation_id"].pop_back(); }, false},
        {"unknown enumerated value", [](auto& p) { p["sr_phase"] = "done"; }, false},
        {"build not a number", [](auto& p) { p["sr_build"] = "1.2"; }, false},
        {"zero is fine", [](auto& p) { p["sr_gaps"] = "0"; }, true},
        {"mixed pipeline", [](auto& p) { p["sr_capture_pipeline"] = "mixed"; }, true},
        {"memory not a multiple of 16", [](auto& p) { p["sr_ram_mib"] = "130"; }, false},
        {"memory at its ceiling", [](auto& p) { p["sr_ram_mib"] = "131072"; }, true},
        {"memory above its ceiling", [](auto& p) { p["sr_ram_mib"] = "131088"; }, false},
        {"unknown seconds", [](auto& p) { p["sr_elapsed_s"] = "unknown"; }, true},
    };
    for (const Case& c : cases) {
        auto p = good;
        c.change(p);
        EXPECT_EQ(isValidSessionResourceSummary(p), c.valid) << c.name;
    }
    // "unknown" in every numeric key is valid.
    auto unknowns = good;
    for (auto& [key, value] : unknowns)
        if ((key.ends_with("_s") || key.ends_with("_mib") || key.ends_with("samples") || key == "sr_build" ||
             key == "sr_episodes" || key == "sr_transitions" || key == "sr_gaps"))
            value = "unknown";
    EXPECT_TRUE(isValidSessionResourceSummary(unknowns));
}

TEST(SessionResourceSummary, OnlyValidSummariesReachAnalytics) {
    RecordingAnalytics analytics;
    SessionResourceTracker t(UUID::random(), "in_person", sample(0), 0);
    EXPECT_TRUE(emitSessionResourceSummary(analytics, summaryOf(t, 3, SessionResourceSummaryReason::completed)));
    auto bad = sessionResourceSummaryProperties(SessionResourceSummaryReason::completed, 3, t, {std::nullopt, "build-7"});
    EXPECT_FALSE(emitSessionResourceSummary(analytics, bad)) << "a build number that is not decimal fails";
    ASSERT_EQ(analytics.submitted.size(), 1u);
    EXPECT_EQ(analytics.submitted[0].name, "session_resource_summary");
    EXPECT_EQ(analytics.submitted[0].properties.at("sr_reason"), "completed");
    EXPECT_EQ(analytics.submitted[0].properties.at("sr_mode"), "in_person");
    analytics.submit(kSessionResourceSummaryEvent, bad);
    EXPECT_EQ(analytics.rejected, 1);
}

TEST(SessionResourceSummary, WorkerReadingsAreCurrentFor2Point5Seconds) {
    SessionResourceTracker t(UUID::random(), "remote", sample(0), 0);
    VelnorModelWorkerResourceReport report;
    report.sequence = 1;
    report.began = 1;
    report.sampledAt = 10;
    report.samples = 4;
    report.footprint = 512ULL << 20;
    report.peakFootprint = 600ULL << 20;
    report.cpu = 1.5;
    report.peakCPU = 3;
    t.absorbWorkerReport(report, LocalSpeechWorkload::transcription);
    auto current = summaryOf(t, 12.5);
    EXPECT_EQ(current["sr_asr_mib"], "512");
    EXPECT_EQ(current["sr_asr_cpu"], "100_199pct");
    EXPECT_EQ(current["sr_asr_peak_mib"], "592");
    EXPECT_EQ(current["sr_asr_cpu_peak"], "gte_200pct");
    EXPECT_EQ(current["sr_asr_samples"], "4");
    auto stale = summaryOf(t, 12.6);
    EXPECT_EQ(stale["sr_asr_mib"], "unknown");
    EXPECT_EQ(stale["sr_asr_cpu"], "unknown");
    EXPECT_EQ(stale["sr_asr_peak_mib"], "592") << "peaks outlive the reading";
    EXPECT_TRUE(isValidSessionResourceSummary(stale));
    // A report whose window began before the run is ignored.
    report.began = -1;
    report.samples = 100;
    t.absorbWorkerReport(report, LocalSpeechWorkload::diarization);
    EXPECT_EQ(summaryOf(t, 12.5)["sr_dia_samples"], "0");
}

TEST(SessionResourceTracker, PressureTimesGapsEpisodesAndTransitions) {
    struct Case { const char* name; std::vector<std::pair<double, const char*>> samples; int episodes; int transitions; int gaps; };
    const std::vector<Case> cases{
        {"warning then urgent", {{1, "warning"}, {2, "urgent"}}, 1, 2, 0},
        {"warning, normal, warning", {{1, "warning"}, {2, "normal"}, {3, "warning"}}, 2, 3, 0},
        {"warning after a gap", {{1, "warning"}, {4, "warning"}}, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionResourceTracker t(UUID::random(), "remote", sample(0), 0);
        for (auto [time, pressure] : c.samples) t.absorb(sample(time, pressure));
        EXPECT_EQ(t.episodes, c.episodes);
        EXPECT_EQ(t.transitions, c.transitions);
        EXPECT_EQ(t.gaps, c.gaps);
    }
    SessionResourceTracker t(UUID::random(), "remote", sample(0), 0);
    EXPECT_FALSE(t.absorb(sample(3, "normal")));
    EXPECT_EQ(t.unknownSeconds, 3);
    EXPECT_EQ(t.gaps, 1);
    t.absorb(sample(3, "normal", "critical"));
    EXPECT_EQ(t.samples, 3) << "a sample at the same time still counts";
    EXPECT_EQ(t.peakThermal, "critical");
    t.absorb(sample(4, "normal", "unknown"));
    EXPECT_EQ(t.hotSeconds, 1);
    EXPECT_EQ(t.peakThermal, "critical");
    EXPECT_FALSE(t.absorb(sample(2, "urgent"))) << "an older sample is ignored";
    EXPECT_EQ(t.samples, 4);
}

TEST(SessionResourceTracker, RecoveryAfterADeferral) {
    SessionResourceTracker t(UUID::random(), "remote", sample(0), 0);
    t.phase = SessionResourcePhase::recording;
    for (int s = 1; s < 100; ++s) t.absorb(sample(s, "warning"));
    t.deferredAt = 100;
    t.absorb(sample(100, "warning"));
    for (int s = 101; s < 110; ++s) t.absorb(sample(s, "urgent"));
    for (int s = 110; s <= 125; ++s) t.absorb(sample(s, "normal"));
    ASSERT_TRUE(t.firstRecovery);
    EXPECT_EQ(*t.firstRecovery, 10);
    EXPECT_EQ(t.longestRecovery, 15);
    EXPECT_EQ(t.recoveryRemaining, 0);
    t.absorb(sample(126, "normal"));
    t.absorb(sample(127, "normal"));
    EXPECT_EQ(t.recoveryRemaining, 2);
    t.stopped = 127;
    t.absorb(sample(128, "normal"));
    EXPECT_EQ(t.recoveryRemaining, 2);
    auto p = summaryOf(t, 130);
    EXPECT_EQ(p["sr_recovery_delay_s"], "10");
    EXPECT_EQ(p["sr_recovery_remaining_s"], "2");
    EXPECT_EQ(p["sr_deferred_s"], "100");
    EXPECT_EQ(p["sr_post_stop_s"], "3");
    EXPECT_EQ(p["sr_first_warning_s"], "1");
    EXPECT_TRUE(isValidSessionResourceSummary(p));
}

TEST(SessionResourceTracker, ResourcesCountOnlyWhenTakenForTheSample) {
    SessionResourceTracker t(UUID::random(), "remote", withResources(sample(0)), 0);
    auto cached = withResources(sample(1));
    cached.resourceAge = 1;
    t.absorb(cached);
    EXPECT_EQ(t.resourceSamples, 1);
    auto fresh = withResources(sample(2));
    fresh.resources->swapouts = 0;  // below the baseline: the delta stays
    fresh.resources->available = 1ULL << 30;
    t.absorb(fresh);
    EXPECT_EQ(t.resourceSamples, 2);
    EXPECT_EQ(t.swapDelta, 0u);
    EXPECT_EQ(t.minimumAvailable, 1ULL << 30);
    t.noteDuration(LocalSpeechWorkload::diarization, SessionResourceActivity::waiting, 12.7);
    t.noteDuration(LocalSpeechWorkload::diarization, SessionResourceActivity::waiting, 3);
    EXPECT_EQ(summaryOf(t, 3)["sr_dia_waiting_max_s"], "12");
    EXPECT_EQ(summaryOf(t, 3)["sr_asr_waiting_max_s"], "unknown");
}

}  // namespace
