#include "speech/admission/session_resource_telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/system/system.h"
#include "speech/admission/product_analytics.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace velnor;
using platform::foundation::ManualClock;
using platform::foundation::UUID;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

struct Fixture {
    fs::path root = velnor::test::makeTempDir("telemetry");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex mu;
    std::vector<AnalyticsProperties> events;  // only valid ones are kept
    int invalid = 0;
    std::unique_ptr<SessionResourceTelemetry> telemetry;

    explicit Fixture(bool enabled = true) {
        setPressure(1);
        writeFile(root / "proc/meminfo", "MemTotal: 16777216 kB\nMemFree: 1048576 kB\nInactive: 2097152 kB\nActive: 4194304 kB\n");
        writeFile(root / "proc/loadavg", "1.00 1.00 1.00 1/1 1\n");
        SessionResourceTelemetry::Sources sources;
        sources.clock = clock;
        sources.system = std::make_shared<platform::system::SystemInfo>(
            platform::system::SystemSources{(root / "proc").string(), (root / "sys").string(), (root / "cgroup").string()});
        sources.buildNumber = "17";
        telemetry = std::make_unique<SessionResourceTelemetry>(
            enabled,
            [this](const std::string& name, const AnalyticsProperties& p) {
                std::lock_guard lock(mu);
                ASSERT_EQ(name, "session_resource_summary");
                if (isValidSessionResourceSummary(p)) events.push_back(p);
                else ++invalid;
            },
            sources);
    }
    void setPressure(int level) {
        double some = level == 4 ? 60 : level == 2 ? 15 : 0;
        writeFile(root / "proc/pressure/memory", "some avg10=" + std::to_string(some) + " avg60=0 avg300=0 total=1\n");
    }
    void advance(double seconds) {
        telemetry->flush();  // posted work runs at the time it was posted
        clock->advance(std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        telemetry->flush();
    }
    std::vector<std::string> reasons() {
        telemetry->flush();
        std::lock_guard lock(mu);
        std::vector<std::string> r;
        for (const auto& e : events) r.push_back(e.at("sr_reason"));
        return r;
    }
    void begin(const UUID& id, bool resume = false, const char* origin = "fresh") {
        telemetry->beginRun(id, "remote", origin, RecordingCaptureTelemetryBackend::appleManagedPCM, resume, telemetry->now());
    }
};

TEST(SessionResourceTelemetry, ARunStartsSamplesAndEndsWithValidSummaries) {
    Fixture f;
    const UUID session = UUID::random();
    f.begin(session);
    EXPECT_EQ(f.reasons(), (std::vector<std::string>{"started"}));
    EXPECT_TRUE(f.telemetry->isSampling());
    f.telemetry->setRunPhase(SessionResourcePhase::recording, session);
    for (int i = 0; i < 30; ++i) f.advance(1);
    EXPECT_EQ(f.reasons().back(), "periodic");
    f.telemetry->setRunPhase(SessionResourcePhase::processing, session);
    f.telemetry->setRunPhase(SessionResourcePhase::processing, session);
    f.telemetry->finishRun(session, SessionResourceSummaryReason::completed);
    EXPECT_EQ(f.reasons(), (std::vector<std::string>{"started", "periodic", "stopped", "completed"}));
    EXPECT_EQ(f.invalid, 0);
    EXPECT_EQ(f.events.back().at("sr_phase"), "processing");
    EXPECT_EQ(f.events.back().at("sr_elapsed_s"), "30");
    EXPECT_EQ(f.events.back().at("sr_capture_pipeline"), "apple_mic_pcm_system_v1");
    EXPECT_EQ(f.events.back().at("sr_ram_mib"), "16384");
    EXPECT_EQ(f.events.back().at("sr_normal_s"), "30");
    EXPECT_FALSE(f.telemetry->isSampling()) << "sampling stops with the last run";
}

TEST(SessionResourceTelemetry, EvictionSupersedingAndResuming) {
    Fixture f;
    std::vector<UUID> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(UUID::random());
        f.begin(ids.back());
        f.advance(0.1);
    }
    EXPECT_EQ(f.telemetry->runCount(), 4u);
    auto r = f.reasons();
    EXPECT_EQ(std::count(r.begin(), r.end(), "expired"), 1);
    EXPECT_EQ(f.events[4].at("sr_reason"), "expired");
    EXPECT_EQ(f.events[4].at("session_correlation_id"), sessionCorrelationID(ids[0].uuidString())) << "the earliest run is evicted";

    f.begin(ids[4]);  // fresh again: superseded, then started
    r = f.reasons();
    EXPECT_EQ(r[r.size() - 2], "superseded");
    EXPECT_EQ(r.back(), "started");
    const size_t before = f.reasons().size();
    f.begin(ids[4], true, "resumed");  // resuming a run that exists: nothing
    EXPECT_EQ(f.reasons().size(), before);
    const UUID other = UUID::random();
    f.telemetry->finishAllRuns();
    f.begin(other, true, "resumed");  // resuming without a run starts one
    f.telemetry->flush();
    EXPECT_EQ(f.events.back().at("sr_origin"), "resumed");
    EXPECT_EQ(f.events.back().at("sr_deferral_trigger"), "history_unknown");
    EXPECT_EQ(f.invalid, 0);
}

TEST(SessionResourceTelemetry, PressureSummariesAreCappedAtSixteen) {
    Fixture f;
    f.begin(UUID::random());
    for (int i = 0; i < 25; ++i) {
        f.setPressure(i % 2 ? 1 : 2);
        f.advance(1);
    }
    auto r = f.reasons();
    EXPECT_EQ(std::count(r.begin(), r.end(), "pressure"), 16);
    f.telemetry->finishAllRuns();
    f.telemetry->flush();
    EXPECT_EQ(f.events.back().at("sr_reason"), "terminated");
    EXPECT_GT(std::stoi(f.events.back().at("sr_transitions")), 16) << "further changes still count";
    EXPECT_EQ(f.events.back().at("sr_truncated"), "true");
}

TEST(SessionResourceTelemetry, DeferralIsNotedOnceAndOperationsAreBounded) {
    Fixture f;
    const UUID session = UUID::random();
    f.begin(session);
    f.telemetry->noteDeferral(SessionDiarizationMemoryDeferralTrigger::workerMemoryLimit, session);
    f.telemetry->noteDeferral(SessionDiarizationMemoryDeferralTrigger::systemUrgent, session);
    std::vector<SessionResourceTelemetry::Operation> ops;
    for (int i = 0; i < 33; ++i) ops.push_back(f.telemetry->beginOperation(LocalSpeechWorkload::diarization, SessionResourceActivity::waiting));
    f.advance(5);
    f.telemetry->finishOperation(ops[32]);  // never kept: changes nothing
    f.telemetry->recordDiarizationBacklog(session, 12.5);
    f.telemetry->recordDiarizationBacklog(session, -1);
    f.telemetry->finishRun(session, SessionResourceSummaryReason::cancelled);
    auto r = f.reasons();
    EXPECT_EQ(std::count(r.begin(), r.end(), "deferred"), 1);
    EXPECT_EQ(f.events.back().at("sr_deferral_trigger"), "worker_memory_limit");
    EXPECT_EQ(f.events.back().at("sr_dia_waiting_max_s"), "5");
    EXPECT_EQ(f.events.back().at("sr_dia_activity"), "waiting");
    EXPECT_EQ(f.events.back().at("sr_dia_backlog_max_s"), "12");
}

TEST(SessionResourceTelemetry, WorkerReportsNeedTheNotedGenerationAndARisingSequence) {
    Fixture f;
    const UUID session = UUID::random(), generation = UUID::random();
    f.begin(session);
    VelnorModelWorkerResourceReport report;
    report.began = f.telemetry->now();
    report.ended = report.began;
    report.sampledAt = report.began;
    report.samples = 3;
    report.sequence = 1;
    VelnorModelWorkerResourceUsage usage{report};
    f.telemetry->recordWorkerEvent(usage, LocalSpeechWorkload::transcription, generation);  // generation never noted
    f.telemetry->noteWorkerGeneration(generation, LocalSpeechWorkload::transcription);
    f.telemetry->recordWorkerEvent(usage, LocalSpeechWorkload::transcription, generation);
    f.telemetry->recordWorkerEvent(usage, LocalSpeechWorkload::transcription, generation);  // same sequence
    f.telemetry->recordWorkerEvent(usage, LocalSpeechWorkload::transcription, UUID::random());
    f.telemetry->finishRun(session, SessionResourceSummaryReason::completed);
    EXPECT_EQ(f.reasons().back(), "completed");
    EXPECT_EQ(f.events.back().at("sr_asr_samples"), "3");
}

TEST(SessionResourceTelemetry, ADeferralOfASessionWithoutARunIsIgnored) {
    Fixture f;
    const UUID ended = UUID::random();
    f.begin(ended);
    f.telemetry->finishRun(ended, SessionResourceSummaryReason::stopped);
    f.telemetry->noteDeferral(SessionDiarizationMemoryDeferralTrigger::systemWarning, ended);
    f.telemetry->noteDeferral(std::nullopt, UUID::random());
    EXPECT_EQ(f.reasons(), (std::vector<std::string>{"started", "stopped"}));
}

TEST(SessionResourceTelemetry, DisabledDoesNothing) {
    Fixture f(false);
    f.begin(UUID::random());
    auto op = f.telemetry->beginOperation(LocalSpeechWorkload::transcription, SessionResourceActivity::inference);
    f.telemetry->finishOperation(op);
    EXPECT_TRUE(f.reasons().empty());
    EXPECT_EQ(f.telemetry->runCount(), 0u);
}

}  // namespace

namespace {

// Records everything that reaches analytics, so the emit's own filter is what is tested.
class RecordingSink final : public velnor::ProductAnalyticsSink {
public:
    std::mutex mu;
    std::vector<Properties> submitted;
    void track(const std::string&, const Properties&) override {}
    void submit(const std::string&, const Properties& p) override {
        std::lock_guard lock(mu);
        submitted.push_back(p);
    }
};

TEST(SessionResourceTelemetry, TheAnalyticsEmitSendsOnlyValidSummaries) {
    auto sink = std::make_shared<RecordingSink>();
    auto send = velnor::SessionResourceTelemetry::analyticsEmit(sink);
    velnor::SessionResourceSample sample;
    velnor::SessionResourceTracker tracker(UUID::random(), "remote", sample, 0);
    auto good = velnor::sessionResourceSummaryProperties(velnor::SessionResourceSummaryReason::started, 0, tracker, {});
    auto bad = good;
    bad["sr_gaps"] = "007";
    send("session_resource_summary", good);
    send("session_resource_summary", bad);
    send("local_model_worker_lifecycle", good);
    ASSERT_EQ(sink->submitted.size(), 1u);
    EXPECT_EQ(sink->submitted[0].size(), 68u);
}

}  // namespace
