#include "capture/driver/capture_health_telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/driver/capture_route_sampler.h"
#include "platform/audio/fake_audio.h"

namespace {

using namespace velnor::capture;
using Name = ProductAnalyticsEventName;

const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, '0') + "f";

struct HealthFixture {
    double now = 100;
    std::vector<ProductAnalyticsTransportEvent> events;
    std::shared_ptr<CaptureHealthTelemetry> record;

    explicit HealthFixture(bool mic = true, bool system = true, const std::string& mode = "remote") {
        record = std::make_shared<CaptureHealthTelemetry>(
            CaptureHealthTelemetry::makeContext(kHashA, kHashB, std::nullopt, "apple_mic_pcm_system_v1", mode,
                                                16.0 * 1024 * 1024 * 1024, "12345"),
            mic, system, [this] { return now; }, [this](const ProductAnalyticsTransportEvent& e) { events.push_back(e); });
    }
    void disk(std::optional<int64_t> bytes, bool isStart = false) {
        CaptureHealthTelemetry::Lock guard(record->lock());
        record->recordDiskSample(guard, bytes, isStart);
    }
    void route(const CaptureRouteObservation& o) {
        CaptureHealthTelemetry::Lock guard(record->lock());
        record->recordRoute(guard, o);
    }
    std::optional<AnalyticsProperties> summary(std::optional<RecordingTrackFileMetadata> mic,
                                               std::optional<RecordingTrackFileMetadata> system,
                                               RecorderWriteDiagnostics write = {}, bool micFailed = false,
                                               bool systemFailed = false) {
        CaptureHealthTelemetry::Lock guard(record->lock());
        return record->summaryProperties(guard, mic, system, micFailed, systemFailed, write, "deliberate_shutdown", 0.4);
    }
};

RecordingTrackFileMetadata track(int64_t frames, int64_t channels = 1) {
    return {double(frames) / 48000.0, frames, 48000, channels};
}

void expectKeySet(const ProductAnalyticsTransportEvent& event) {
    EXPECT_EQ(event.properties.size(), CaptureHealthTelemetry::eventPropertyNames(event.name).size());
    for (const auto& [key, value] : event.properties)
        EXPECT_TRUE(CaptureHealthTelemetry::eventPropertyNames(event.name).count(key)) << key;
    EXPECT_TRUE(CaptureHealthTelemetry::isValidHealthEvent(event.name, event.properties)) << rawValue(event.name);
    // One name more or one less fails.
    auto extra = event.properties;
    extra["ch_extra"] = "1";
    EXPECT_FALSE(CaptureHealthTelemetry::isValidHealthEvent(event.name, extra));
    for (const auto& [key, value] : event.properties) {
        auto fewer = event.properties;
        fewer.erase(key);
        EXPECT_FALSE(CaptureHealthTelemetry::isValidHealthEvent(event.name, fewer)) << "without " << key;
    }
}

TEST(CaptureHealthTelemetry, EachEventPassesItsKeySetCheck) {
    HealthFixture f;
    f.record->sendAttemptEvent();
    f.record->recordWait(true);
    f.record->markMicrophoneReady();
    f.record->sendStartupEvent("ready", "initial_start", {{"startup_stage", "manifest_commit"}});
    f.disk(1LL << 33, true);
    auto health = f.summary(track(48000), track(48000, 2));
    ASSERT_TRUE(health);
    ASSERT_TRUE(f.record->emitValidated(Name::recordingCaptureHealth, *health));
    ASSERT_EQ(f.events.size(), 4u);
    const size_t sizes[] = {8, 9, 18, 35};
    const Name names[] = {Name::recordingCaptureAttempted, Name::recordingCaptureWait,
                          Name::recordingCaptureStartupResult, Name::recordingCaptureHealth};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rawValue(names[i]));
        EXPECT_EQ(f.events[i].name, names[i]);
        EXPECT_EQ(f.events[i].properties.size(), sizes[i]);
        expectKeySet(f.events[i]);
    }
    // The wire names.
    EXPECT_EQ(rawValue(Name::recordingCaptureAttempted), "recording_capture_attempted");
    EXPECT_EQ(rawValue(Name::recordingCaptureStartupResult), "recording_capture_startup_result");
    EXPECT_EQ(rawValue(Name::recordingCaptureHealth), "recording_capture_health");
    EXPECT_EQ(rawValue(Name::recordingCaptureWait), "recording_capture_wait");
    // Reserved names: all but the three that other events carry too.
    EXPECT_EQ(CaptureHealthTelemetry::propertyNames().size(), 8u + 1 + 10 + 27 - 3);
    EXPECT_FALSE(CaptureHealthTelemetry::propertyNames().count("session_mode"));
    EXPECT_TRUE(CaptureHealthTelemetry::propertyNames().count("capture_incident_id"));
}

TEST(CaptureHealthTelemetry, ReadinessKeepsTheFirstTimeAndABackwardClockGivesZero) {
    HealthFixture f;
    f.now = 101.5;
    f.record->markMicrophoneReady();
    f.now = 103;
    f.record->markMicrophoneReady();
    f.now = 99;  // before began
    f.record->markSystemAudioReady();
    f.record->recordLeaseWait(0.5);
    f.record->recordLeaseWait(0.7);
    auto s = f.record->state();
    EXPECT_EQ(s.micReady, 1.5);
    EXPECT_EQ(s.systemReady, 0.0);
    EXPECT_EQ(s.leaseWait, 0.7);
}

TEST(CaptureHealthTelemetry, DiskSamplesKeepStartMinimumLatestAndUnknowns) {
    HealthFixture f;
    f.disk(500, true);
    f.disk(std::nullopt);
    f.disk(300);
    f.disk(-1);
    f.disk(400);
    auto s = f.record->state();
    EXPECT_EQ(s.diskStart, 500);
    EXPECT_EQ(s.diskMinimum, 300);
    EXPECT_EQ(s.diskLatest, 400);
    EXPECT_EQ(s.unknownDiskSamples, 2);
}

TEST(CaptureHealthTelemetry, DiskStopSizeIsUnknownWhenTheLastSampleIsOld) {
    struct Case {
        double age;
        std::string stopMib, ageLabel;
    };
    for (const Case& c : {Case{2.5, "992", "2"}, Case{3, "unknown", "3"}}) {
        HealthFixture f;
        f.disk(1000LL * 1024 * 1024, true);
        f.now += c.age;
        auto p = f.summary(track(10), track(10, 2));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->at("ch_disk_stop_mib"), c.stopMib);
        EXPECT_EQ(p->at("ch_disk_stop_age_s"), c.ageLabel);
        EXPECT_EQ(p->at("ch_disk_start_mib"), "992");
    }
    HealthFixture none;
    auto p = none.summary(track(10), track(10, 2));
    EXPECT_EQ(p->at("ch_disk_stop_age_s"), "unknown");
    EXPECT_EQ(p->at("ch_disk_stop_mib"), "unknown");
}

TEST(CaptureHealthTelemetry, RouteChangesCountOnlyBetweenConsecutiveKnownSamples) {
    HealthFixture f(/*mic*/ true, /*system*/ false);
    for (std::optional<uint32_t> input : {std::optional<uint32_t>(5), std::optional<uint32_t>(), std::optional<uint32_t>(7),
                                          std::optional<uint32_t>(7), std::optional<uint32_t>(9)})
        f.route({input, std::nullopt});
    auto s = f.record->state();
    EXPECT_EQ(s.inputRouteSamples, 4);
    EXPECT_EQ(s.unknownRouteSamples, 1);
    EXPECT_EQ(s.inputRouteChanges, 1);
    EXPECT_EQ(s.outputRouteSamples, 0);

    HealthFixture o(false, true);
    o.route({std::nullopt, CaptureRouteObservation::Output{3, std::vector<uint32_t>{1, 2}}});
    o.route({std::nullopt, CaptureRouteObservation::Output{3, std::vector<uint32_t>{1, 5}}});
    o.route({std::nullopt, CaptureRouteObservation::Output{3, std::nullopt}});
    o.route({std::nullopt, CaptureRouteObservation::Output{3, std::nullopt}});
    EXPECT_EQ(o.record->state().outputRouteChanges, 2);

    HealthFixture none;
    auto p = none.summary(track(10), track(10, 2));
    EXPECT_EQ(p->at("ch_input_route_changes"), "unknown");
    EXPECT_EQ(p->at("ch_output_route_changes"), "unknown");
    EXPECT_EQ(p->at("ch_input_route_samples"), "0");
}

TEST(CaptureHealthTelemetry, OnceOnlyEventsAndSamplesAfterTheSummary) {
    HealthFixture f;
    f.record->sendStartupEvent("ready", "initial_start", {});
    f.record->sendStartupEvent("failed", "initial_start", {{"startup_reason", "native_error"}});
    f.record->recordWait(true);
    f.record->recordWait(true);
    f.record->recordWait(false);
    EXPECT_EQ(f.events.size(), 3u);
    EXPECT_TRUE(f.summary(track(10), track(10, 2)));
    EXPECT_FALSE(f.summary(track(10), track(10, 2)));
    f.disk(7);
    f.route({1, CaptureRouteObservation::Output{2, std::nullopt}});
    auto s = f.record->state();
    EXPECT_FALSE(s.diskLatest);
    EXPECT_EQ(s.inputRouteSamples, 0);
}

TEST(CaptureHealthTelemetry, StartupResultsAreCheckedForConsistency) {
    struct Case {
        std::string outcome;
        std::vector<std::pair<std::string, std::string>> diagnostics;
        bool sent;
        std::string reason;
    };
    const Case cases[] = {
        {"ready", {{"startup_reason", "native_error"}}, true, "none"},
        {"failed", {{"startup_reason", "no_committed_frames"}, {"startup_error_code", "-5"}}, true, "no_committed_frames"},
        {"failed", {}, true, "unknown"},
        {"failed", {{"startup_reason", "none"}}, false, ""},
        {"failed", {{"startup_reason", "cancelled"}}, false, ""},
        {"cancelled", {{"startup_reason", "cancelled"}, {"startup_error_domain", "cancelled"}}, true, "cancelled"},
        {"cancelled", {{"startup_reason", "unknown"}}, false, ""},
        {"failed", {{"startup_reason", "native_error"}, {"startup_error_code", "007"}}, false, ""},
        {"failed", {{"startup_reason", "native_error"}, {"startup_error_code", "10000000000"}}, false, ""},
        {"failed", {{"startup_reason", "native_error"}, {"startup_error_domain", "elsewhere"}}, false, ""},
    };
    for (const Case& c : cases) {
        HealthFixture f;
        f.record->sendStartupEvent(c.outcome, "resume", c.diagnostics);
        ASSERT_EQ(f.events.size(), c.sent ? 1u : 0u) << c.outcome;
        if (c.sent) {
            EXPECT_EQ(f.events[0].properties.at("ch_start_reason"), c.reason);
            EXPECT_EQ(f.events[0].properties.at("ch_start_operation"), "resume");
            EXPECT_EQ(f.events[0].properties.at("ch_start_stage"), "manifest_commit");
        }
        // Dropped or not, the record does not send a second one.
        f.record->sendStartupEvent("ready", "resume", {});
        EXPECT_EQ(f.events.size(), c.sent ? 1u : 0u);
    }
    HealthFixture dictation(true, false, "dictated");
    dictation.record->sendStartupEvent("ready", "initial_start", {});
    ASSERT_EQ(dictation.events.size(), 1u);
    EXPECT_EQ(dictation.events[0].properties.at("ch_start_operation"), "dictation");
    EXPECT_EQ(dictation.events[0].properties.at("ch_system_ready_ms"), "not_requested");
    EXPECT_EQ(dictation.events[0].properties.at("ch_mic_ready_ms"), "unknown");
}

TEST(CaptureHealthTelemetry, LabelsBucketsAndTheNumericRule) {
    struct Duration {
        std::optional<double> seconds;
        const char* label;
    };
    for (const Duration& d : {Duration{0.0, "lt_250ms"}, Duration{0.25, "250_999ms"}, Duration{1.5, "1_2s"},
                              Duration{4.9, "2_5s"}, Duration{9.99, "5_10s"}, Duration{29.999, "10_30s"},
                              Duration{30, "gte_30s"}, Duration{-1, "unknown"}, Duration{std::nan(""), "unknown"},
                              Duration{std::nullopt, "unknown"}})
        EXPECT_EQ(CaptureHealthTelemetry::durationBucket(d.seconds), d.label);
    EXPECT_EQ(CaptureHealthTelemetry::mebibyteLabel(1000.0 * 1048576), "992");
    EXPECT_EQ(CaptureHealthTelemetry::mebibyteLabel(200.0 * 1024 * 1048576), "131072");
    EXPECT_EQ(CaptureHealthTelemetry::mebibyteLabel(-1), "unknown");
    EXPECT_EQ(CaptureHealthTelemetry::secondsLabel(100000.0), "86400");
    EXPECT_EQ(CaptureHealthTelemetry::secondsLabel(2.9), "2");
    EXPECT_EQ(CaptureHealthTelemetry::buildLabel("12345"), "12345");
    EXPECT_EQ(CaptureHealthTelemetry::buildLabel("1000001"), "unknown");
    EXPECT_EQ(CaptureHealthTelemetry::buildLabel("012"), "unknown");

    struct Value {
        std::optional<std::string> text;
        int64_t max;
        bool by16, allowed;
    };
    for (const Value& v : {Value{"12345", 1000000, false, true}, Value{"012345", 1000000, false, false},
                           Value{"+1", 10, false, false}, Value{"-0", 10, false, false}, Value{"11", 10, false, false},
                           Value{"unknown", 10, false, true}, Value{std::nullopt, 10, false, false},
                           Value{"32", 64, true, true}, Value{"33", 64, true, false}, Value{"", 10, false, false}})
        EXPECT_EQ(CaptureHealthTelemetry::isAllowedPropertyValue(v.text, v.max, v.by16), v.allowed) << v.text.value_or("none");

    // The context is checked too: ids are 64 lowercase hex characters.
    HealthFixture f;
    auto attempt = f.record->context();
    EXPECT_TRUE(CaptureHealthTelemetry::isValidHealthEvent(Name::recordingCaptureAttempted, attempt));
    for (auto [key, bad] : std::vector<std::pair<std::string, std::string>>{{"session_correlation_id", std::string(64, 'A')},
                                                                           {"capture_attempt_id", "abc"},
                                                                           {"capture_incident_id", "nothing"},
                                                                           {"ch_version", "2"},
                                                                           {"capture_pipeline", "managed"},
                                                                           {"session_mode", "dictation"},
                                                                           {"ch_ram_mib", "17"}}) {
        auto p = attempt;
        p[key] = bad;
        EXPECT_FALSE(CaptureHealthTelemetry::isValidHealthEvent(Name::recordingCaptureAttempted, p)) << key;
    }
}

TEST(CaptureHealthTelemetry, TheHealthSummaryJudgesIntegrityAndIsConsistent) {
    struct Case {
        const char* what;
        bool mic, system;
        std::optional<RecordingTrackFileMetadata> micTrack, systemTrack;
        RecorderWriteDiagnostics write;
        bool micFailed;
        const char* integrity;
        const char* sourceMib;
    };
    RecorderWriteDiagnostics dropped;
    dropped.droppedWriteBufferCount = 2;
    const Case cases[] = {
        {"both readable", true, true, track(48000 * 60), track(48000 * 60, 2), {}, false, "readable", "16"},
        {"big source", true, true, track(48000 * 600), track(48000 * 600, 2), {}, false, "readable", "160"},
        {"system track missing", true, true, track(48000), std::nullopt, {}, false, "unknown", "unknown"},
        {"mic track empty", true, false, track(0), std::nullopt, {}, false, "unknown", "0"},
        {"dropped buffers", true, true, track(48000), track(48000, 2), dropped, false, "failed", "0"},
        {"mic writer failed", true, false, track(48000), std::nullopt, {}, true, "failed", "0"},
        {"nothing expected", false, false, std::nullopt, std::nullopt, {}, false, "unknown", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HealthFixture f(c.mic, c.system);
        auto p = f.summary(c.micTrack, c.systemTrack, c.write, c.micFailed);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->at("ch_integrity"), c.integrity);
        EXPECT_EQ(p->at("ch_source_mib"), c.sourceMib);
        EXPECT_TRUE(CaptureHealthTelemetry::isValidHealthEvent(Name::recordingCaptureHealth, *p));
        EXPECT_EQ(p->at("ch_write_max_ms"), c.system ? "unknown" : "not_requested");
    }
    // A summary that claims readable with an empty expected track, or a write
    // error without "failed", is refused.
    HealthFixture f;
    auto p = *f.summary(track(48000), track(48000, 2));
    auto lying = p;
    lying["ch_mic_frames"] = "0";
    EXPECT_FALSE(CaptureHealthTelemetry::isValidHealthEvent(Name::recordingCaptureHealth, lying));
    lying = p;
    lying["ch_failed_buffers"] = "1";
    EXPECT_FALSE(CaptureHealthTelemetry::isValidHealthEvent(Name::recordingCaptureHealth, lying));
    lying = p;
    lying["ch_end_reason"] = "crashed";
    EXPECT_FALSE(CaptureHealthTelemetry::isValidHealthEvent(Name::recordingCaptureHealth, lying));
}

TEST(CaptureRouteSampler, RequestsDuringAReadAreCoalescedIntoOneMoreRead) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> reads{0};
    CaptureRouteSampler sampler([&] {
        const int n = ++reads;
        if (n == 1) {
            std::unique_lock lock(mu);
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        }
        return CaptureRouteObservation{uint32_t(n), CaptureRouteObservation::Output{1, std::nullopt}};
    });
    HealthFixture f;
    sampler.request(f.record);
    while (reads.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) sampler.request(f.record);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 2000 && f.record->state().inputRouteSamples < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(reads.load(), 2);
    EXPECT_EQ(f.record->state().inputRouteSamples, 2);
    EXPECT_EQ(f.record->state().inputRouteChanges, 1);

    // A record released before its turn is not sampled.
    {
        HealthFixture gone;
        release = true;
        sampler.request(gone.record);
        gone.record.reset();
    }
    const int before = reads.load();
    HealthFixture later;
    sampler.request(later.record);
    for (int i = 0; i < 2000 && later.record->state().inputRouteSamples < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(reads.load(), before + 2);
    EXPECT_EQ(later.record->state().inputRouteSamples, 1);
}

TEST(CaptureRouteSampler, ReadsTheDefaultRoutesOfTheDeviceTable) {
    using namespace platform::audio;
    FakeAudioHardware hardware;
    FakeAudioHardware::Device speakers;
    speakers.id = 0x100001;
    speakers.outputChannels = 2;
    speakers.selectedDataSources = std::vector<uint32_t>{20, 10};
    speakers.dataSourceKinds = {{10, kAudioDataSourceInternalSpeakers}, {20, kAudioDataSourceHeadphones}};
    FakeAudioHardware::Device mic;
    mic.id = 0x200002;
    mic.inputChannels = 1;
    hardware.addDevice(speakers);
    hardware.addDevice(mic);

    // Nothing chosen: both unknown.
    EXPECT_EQ(CaptureRouteSampler::readRoute(hardware), CaptureRouteObservation{});

    hardware.setDefaultInput(mic.id);
    hardware.setDefaultOutput(speakers.id);
    auto route = CaptureRouteSampler::readRoute(hardware);
    EXPECT_EQ(route.input, mic.id);
    ASSERT_TRUE(route.output);
    EXPECT_EQ(route.output->device, speakers.id);
    EXPECT_EQ(route.output->sourceKinds,
              (std::vector<uint32_t>{std::min(kAudioDataSourceInternalSpeakers, kAudioDataSourceHeadphones),
                                     std::max(kAudioDataSourceInternalSpeakers, kAudioDataSourceHeadphones)}));

    // An empty selection or a failing kind makes the output unknown.
    hardware.setValue(speakers.id, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput},
                      std::vector<uint32_t>{});
    EXPECT_FALSE(CaptureRouteSampler::readRoute(hardware).output);
    hardware.setValue(speakers.id, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput},
                      std::vector<uint32_t>{30});
    EXPECT_FALSE(CaptureRouteSampler::readRoute(hardware).output);
    // A device without data sources has no kind list.
    hardware.removeValue(speakers.id, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput});
    route = CaptureRouteSampler::readRoute(hardware);
    ASSERT_TRUE(route.output);
    EXPECT_FALSE(route.output->sourceKinds);
    // A failing read of the default input.
    hardware.failWith(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice}, kAudioHardwareNotRunningError);
    EXPECT_FALSE(CaptureRouteSampler::readRoute(hardware).input);
}

}  // namespace
