// Levels of known signals and the call-audio permission test over a scripted
// system-audio source.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "capture/devices/audio_level_monitor.h"
#include "capture/devices/audio_level_sources.h"
#include "capture/devices/call_audio_permission_test.h"
#include "platform/async/cancellation.h"
#include "platform/async/continuation.h"
#include "platform/async/testing.h"
#include "platform/audio/system_audio_capture.h"

namespace velnor::capture {
namespace {

using platform::async::test::runToCompletion;
using platform::foundation::PlatformError;
using TestResult = CallAudioPermissionTestResult;
using EventKind = SystemAudioCaptureEvent::Kind;

template <class T>
std::span<const std::byte> bytesOf(const std::vector<T>& v) {
    return std::as_bytes(std::span<const T>(v));
}

double decibels(double ratio) { return 20 * std::log10(ratio); }

TEST(AudioBufferLevel, AToneReadsWithinOneDecibelInEveryLayout) {
    // A 440 Hz tone at -26 dBFS (amplitude 0.05): 10 × RMS = 10 × 0.05 / √2.
    const double amplitude = 0.05;
    const double expected = 10 * amplitude / std::numbers::sqrt2;
    std::vector<float> f;
    std::vector<int16_t> s16;
    std::vector<int32_t> s32;
    for (int i = 0; i < 16000; ++i) {
        const double v = amplitude * std::sin(2 * std::numbers::pi * 440 * i / 16000.0);
        f.push_back(float(v));
        s16.push_back(int16_t(std::lround(v * 32767)));
        s32.push_back(int32_t(std::llround(v * 2147483647.0)));
    }
    EXPECT_LT(std::fabs(decibels(audioBufferLevel(bytesOf(f), LevelSampleFormat::float32) / expected)), 1.0);
    EXPECT_LT(std::fabs(decibels(audioBufferLevel(bytesOf(s16), LevelSampleFormat::int16) / expected)), 1.0);
    EXPECT_LT(std::fabs(decibels(audioBufferLevel(bytesOf(s32), LevelSampleFormat::int32) / expected)), 1.0);
}

TEST(AudioBufferLevel, EdgeCases) {
    EXPECT_EQ(audioBufferLevel({}, LevelSampleFormat::float32), 0);
    EXPECT_EQ(audioBufferLevel(bytesOf(std::vector<int16_t>(480, 16384)), LevelSampleFormat::int16), 1);
    EXPECT_EQ(audioBufferLevel(bytesOf(std::vector<float>(480, 0.f)), LevelSampleFormat::float32), 0);
    std::vector<float> spike(4800, 0.f);
    spike[100] = 1.f;
    EXPECT_GE(audioBufferLevel(bytesOf(spike), LevelSampleFormat::float32), 0.75);
    EXPECT_EQ(audioBufferLevel(bytesOf(std::vector<float>{NAN}), LevelSampleFormat::float32), 0);
}

// A system-audio source whose start and failures the test scripts.
class ScriptedSource final : public SystemAudioLevelMonitoring {
public:
    std::vector<PlatformError> failuresDuringStart;
    std::vector<PlatformError> failuresDuringStop;
    std::exception_ptr startError;
    platform::async::CancellationSource* cancelAfterStart = nullptr;
    // Holds the start until the test resolves it (the stream ignores cancellation).
    std::shared_ptr<platform::async::Promise<>> holdStart;
    int starts = 0, stops = 0;

    std::function<void(double)> level;
    void setLevelHandler(std::function<void(double)> handler) override { level = std::move(handler); }
    void setFailureHandler(std::function<void(const PlatformError&)> handler) override { failure = std::move(handler); }
    QCoro::Task<void> startRecording(platform::async::CancellationToken) override {
        ++starts;
        if (auto hold = holdStart) co_await *hold;
        for (const auto& e : failuresDuringStart) failure(e);
        if (startError) std::rethrow_exception(startError);
        if (cancelAfterStart) cancelAfterStart->cancel();
        co_return;
    }
    QCoro::Task<void> stopRecording() override {
        ++stops;
        for (const auto& e : failuresDuringStop) failure(e);
        co_return;
    }

private:
    std::function<void(const PlatformError&)> failure;
};

PlatformError declined() { return PlatformError(platform::audio::kSCStreamErrorDomain, -3801, "declined"); }

struct Run {
    TestResult result;
    std::vector<SystemAudioCaptureEvent> events;
    std::shared_ptr<ScriptedSource> source;
};

Run runTest(std::shared_ptr<ScriptedSource> source, bool preflight, platform::async::CancellationToken token = {}) {
    CallAudioPermissionTester tester([source] { return source; }, [] { return uint64_t(42); });
    Run run{TestResult::busy, {}, source};
    run.result = runToCompletion(
        tester.test(preflight, [&](const SystemAudioCaptureEvent& e) { run.events.push_back(e); }, token));
    EXPECT_FALSE(tester.isRunning());
    return run;
}

std::vector<EventKind> kinds(const Run& run) {
    std::vector<EventKind> out;
    for (const auto& e : run.events) out.push_back(e.kind);
    return out;
}

TEST(CallAudioPermissionTester, OutcomesAndTheirEvents) {
    struct Case {
        const char* name;
        std::function<void(ScriptedSource&)> script;
        bool preflight;
        TestResult result;
        std::vector<EventKind> events;
    };
    const std::vector<Case> cases = {
        {"clean start", [](ScriptedSource&) {}, true, TestResult::ready, {EventKind::starting, EventKind::started, EventKind::stopped}},
        {"declined, preflight granted", [](ScriptedSource& s) { s.startError = std::make_exception_ptr(declined()); },
         true, TestResult::restartRequired, {EventKind::starting, EventKind::failed, EventKind::stopped}},
        {"declined, preflight denied", [](ScriptedSource& s) { s.startError = std::make_exception_ptr(declined()); },
         false, TestResult::permissionDenied, {EventKind::starting, EventKind::failed, EventKind::stopped}},
        {"other code of the stream domain",
         [](ScriptedSource& s) {
             s.startError = std::make_exception_ptr(PlatformError(platform::audio::kSCStreamErrorDomain, -3802));
         },
         true, TestResult::unavailable, {EventKind::starting, EventKind::failed, EventKind::stopped}},
        {"-3801 of another domain",
         [](ScriptedSource& s) { s.startError = std::make_exception_ptr(PlatformError("Other", -3801)); }, false,
         TestResult::unavailable, {EventKind::starting, EventKind::failed, EventKind::stopped}},
        {"failure reported before the start returned",
         [](ScriptedSource& s) { s.failuresDuringStart = {declined(), PlatformError("Other", 7)}; }, true,
         TestResult::restartRequired, {EventKind::starting, EventKind::failed, EventKind::stopped}},
        {"failure reported during the stop", [](ScriptedSource& s) { s.failuresDuringStop = {declined()}; }, false,
         TestResult::permissionDenied, {EventKind::starting, EventKind::started, EventKind::failed, EventKind::stopped}},
        {"start cancelled",
         [](ScriptedSource& s) { s.startError = std::make_exception_ptr(platform::async::CancellationError()); }, true,
         TestResult::unavailable, {EventKind::starting, EventKind::stopped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<ScriptedSource>();
        c.script(*source);
        const auto run = runTest(source, c.preflight);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(kinds(run), c.events);
        EXPECT_EQ(source->stops, 1) << "the stop is always attempted";
        for (const auto& e : run.events) EXPECT_EQ(e.captureGeneration, run.events.front().captureGeneration);
        for (const auto& e : run.events) EXPECT_EQ(e.interruption.has_value(), e.kind == EventKind::failed);
    }
}

TEST(CallAudioPermissionTester, TheFirstFailureIsTheOneReported) {
    auto source = std::make_shared<ScriptedSource>();
    source->failuresDuringStart = {PlatformError("First", 3), declined()};
    const auto run = runTest(source, true);
    EXPECT_EQ(run.result, TestResult::unavailable);
    ASSERT_EQ(run.events.size(), 3u);
    EXPECT_EQ(run.events[1].interruption,
              (RecordingCaptureInterruption{RecordingCaptureInterruptionPhase::activeCapture, "First", 3, 42}));
}

TEST(CallAudioPermissionTester, ACancelledTestAfterAGoodStartIsUnavailable) {
    platform::async::CancellationSource cancel;
    auto source = std::make_shared<ScriptedSource>();
    source->cancelAfterStart = &cancel;
    const auto run = runTest(source, true, cancel.token());
    EXPECT_EQ(run.result, TestResult::unavailable);
    EXPECT_EQ(kinds(run), (std::vector<EventKind>{EventKind::starting, EventKind::started, EventKind::stopped}));
}

TEST(CallAudioPermissionTester, ASecondRequestWhileOneRunsIsBusy) {
    // The first test's start waits on a promise the test keeps.
    class HeldSource final : public SystemAudioLevelMonitoring {
    public:
        platform::async::Promise<> release;
        void setLevelHandler(std::function<void(double)>) override {}
        void setFailureHandler(std::function<void(const PlatformError&)>) override {}
        QCoro::Task<void> startRecording(platform::async::CancellationToken) override { co_await release; }
        QCoro::Task<void> stopRecording() override { co_return; }
    };
    auto held = std::make_shared<HeldSource>();
    CallAudioPermissionTester tester([held] { return held; });
    std::vector<SystemAudioCaptureEvent> firstEvents, secondEvents;
    auto first = tester.test(true, [&](const SystemAudioCaptureEvent& e) { firstEvents.push_back(e); });
    platform::async::test::drainEvents();
    EXPECT_TRUE(tester.isRunning());
    EXPECT_EQ(runToCompletion(tester.test(true, [&](const SystemAudioCaptureEvent& e) { secondEvents.push_back(e); })),
              TestResult::busy);
    EXPECT_TRUE(secondEvents.empty());
    held->release.continuation().resume();
    EXPECT_EQ(runToCompletion(std::move(first)), TestResult::ready);
    EXPECT_EQ(firstEvents.size(), 3u);
    EXPECT_FALSE(tester.isRunning());
}

class ScriptedMicrophone final : public MicrophoneLevelMonitoring {
public:
    std::function<void(double)> level;
    bool fails = false;
    std::vector<std::optional<uint32_t>> started;
    int stops = 0;
    void setLevelHandler(std::function<void(double)> handler) override { level = std::move(handler); }
    void startMonitoring(std::optional<uint32_t> deviceID) override {
        if (fails) throw PlatformError("CoreAudio", -50, "cannot open");
        started.push_back(deviceID);
    }
    void stopMonitoring() override { ++stops; }
};

class LevelMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        monitor->metersDidChange = [this](const RecordingMeters& m) { meters.push_back(m); };
        monitor->microphoneStatusDidChange = [this](ForegroundAudioSourceStatus s) { statuses.push_back(s); };
        monitor->systemAudioCaptureEventHandler = [this](const SystemAudioCaptureEvent& e) { events.push_back(e); };
    }
    void start(bool mic, bool system, bool current = true) {
        runToCompletion(monitor->start(7u, mic, system, [current] { return current; }));
        platform::async::test::drainEvents();
    }
    void stop() {
        runToCompletion(monitor->stop());
        platform::async::test::drainEvents();
    }
    std::vector<EventKind> eventKinds() const {
        std::vector<EventKind> out;
        for (const auto& e : events) out.push_back(e.kind);
        return out;
    }

    std::shared_ptr<ScriptedMicrophone> mic = std::make_shared<ScriptedMicrophone>();
    std::shared_ptr<ScriptedSource> system = std::make_shared<ScriptedSource>();
    uint64_t now = 1000;
    std::shared_ptr<AudioLevelMonitor> monitor = std::make_shared<AudioLevelMonitor>(mic, system, [this] { return now; });
    std::vector<RecordingMeters> meters;
    std::vector<ForegroundAudioSourceStatus> statuses;
    std::vector<SystemAudioCaptureEvent> events;
};

TEST_F(LevelMonitorTest, AStartNoLongerWantedDoesNothing) {
    start(true, true, false);
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(meters.empty());
    EXPECT_EQ(system->stops, 1) << "the stop before a start always stops the system source";
}

TEST_F(LevelMonitorTest, LevelsOfBothSourcesReachTheMetersUntilTheStop) {
    start(true, true);
    EXPECT_EQ(mic->started, std::vector<std::optional<uint32_t>>{7u});
    EXPECT_EQ(statuses, (std::vector<ForegroundAudioSourceStatus>{ForegroundAudioSourceStatus::starting,
                                                                  ForegroundAudioSourceStatus::active}));
    EXPECT_EQ(eventKinds(), (std::vector<EventKind>{EventKind::starting, EventKind::started}));
    mic->level(0.4);
    now = 2000;
    system->level(0.6);
    EXPECT_EQ(monitor->meters(), (RecordingMeters{0.4, 0.6}));
    EXPECT_EQ(monitor->microphoneLevelHostTime(), 1000u);
    EXPECT_EQ(monitor->systemLevelHostTime(), 2000u);

    auto micLevel = mic->level;
    auto systemLevel = system->level;
    stop();
    micLevel(0.9);
    systemLevel(0.9);
    EXPECT_EQ(monitor->meters(), (RecordingMeters{0.4, 0.6})) << "late levels are dropped, the meters keep theirs";
    EXPECT_EQ(eventKinds(), (std::vector<EventKind>{EventKind::starting, EventKind::started, EventKind::stopped}));
    EXPECT_FALSE(monitor->isMonitoring());
    start(true, false);
    EXPECT_EQ(monitor->meters(), RecordingMeters{});
}

TEST_F(LevelMonitorTest, AMicrophoneThatCannotOpenLeavesSystemAudioRunning) {
    mic->fails = true;
    start(true, true);
    EXPECT_EQ(statuses, (std::vector<ForegroundAudioSourceStatus>{ForegroundAudioSourceStatus::starting,
                                                                  ForegroundAudioSourceStatus::unavailable}));
    EXPECT_EQ(eventKinds(), (std::vector<EventKind>{EventKind::starting, EventKind::started}));
    EXPECT_TRUE(monitor->isMonitoring());
}

TEST_F(LevelMonitorTest, SystemAudioFailuresGiveOneFailedEventAndSilenceTheSource) {
    system->failuresDuringStart = {PlatformError("First", 1), PlatformError("Second", 2)};
    start(false, true);
    ASSERT_EQ(eventKinds(), (std::vector<EventKind>{EventKind::starting, EventKind::failed}));
    EXPECT_EQ(events[1].interruption->errorDomain, "First");
    system->level(0.8);
    EXPECT_EQ(monitor->meters().systemLevel, 0);
    stop();
    EXPECT_EQ(eventKinds(), (std::vector<EventKind>{EventKind::starting, EventKind::failed, EventKind::stopped}));
}

TEST_F(LevelMonitorTest, AStartErrorOfSystemAudioIsOneFailedEvent) {
    system->startError = std::make_exception_ptr(declined());
    start(false, true);
    ASSERT_EQ(eventKinds(), (std::vector<EventKind>{EventKind::starting, EventKind::failed}));
    EXPECT_EQ(events[1].interruption->errorCode, -3801);
}

TEST_F(LevelMonitorTest, AStopWithoutSystemAudioStillStopsTheSourceAndSendsNothing) {
    start(true, false);
    const int before = system->stops;
    stop();
    EXPECT_EQ(system->stops, before + 1);
    EXPECT_TRUE(events.empty());
}

TEST_F(LevelMonitorTest, AStopDuringTheSystemStartStopsAStreamThatStartsLateAndIgnoresAStartError) {
    for (const bool startFails : {false, true}) {
        SCOPED_TRACE(startFails ? "the start fails" : "the start succeeds");
        events.clear();
        system->stops = 0;
        system->holdStart = std::make_shared<platform::async::Promise<>>();
        system->startError = startFails ? std::make_exception_ptr(declined()) : nullptr;
        start(false, true);
        ASSERT_EQ(eventKinds(), std::vector<EventKind>{EventKind::starting});
        const int stopsBefore = system->stops;
        auto stopping = monitor->stop();
        platform::async::test::drainEvents();
        EXPECT_EQ(system->stops, stopsBefore) << "the stop waits for the start it cancelled";
        system->holdStart->continuation().resume();
        runToCompletion(std::move(stopping));
        platform::async::test::drainEvents();
        // A late stream is stopped by its own task, then once more by the stop.
        EXPECT_EQ(system->stops, stopsBefore + (startFails ? 1 : 2));
        EXPECT_EQ(eventKinds(), (std::vector<EventKind>{EventKind::starting, EventKind::stopped}))
            << "neither started nor failed";
        EXPECT_FALSE(monitor->isMonitoring());
    }
}

}  // namespace
}  // namespace velnor::capture
