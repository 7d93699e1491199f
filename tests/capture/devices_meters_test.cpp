// The audio toolbar's meters over the real level monitor with scripted
// sources, on virtual time: what each demand previews, shows and stops.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "capture/devices/audio_level_monitor.h"
#include "capture/devices/foreground_audio_meters.h"
#include "platform/async/testing.h"
#include "platform/audio/host_time.h"
#include "platform/audio/system_audio_capture.h"
#include "platform/foundation/clock.h"

namespace velnor::capture {
namespace {

using namespace std::chrono_literals;
using platform::async::test::drainEvents;
using platform::async::test::runToCompletion;
using platform::foundation::PlatformError;
using platform::foundation::UUID;
using Status = ForegroundAudioSourceStatus;
using Kind = ForegroundAudioCapture::Kind;
using EventKind = SystemAudioCaptureEvent::Kind;
using Bars = std::array<double, 4>;

class Microphone final : public MicrophoneLevelMonitoring {
public:
    std::function<void(double)> level;
    bool fails = false;
    std::vector<std::optional<uint32_t>> started;
    int stops = 0;
    bool running = false;
    void setLevelHandler(std::function<void(double)> handler) override { level = std::move(handler); }
    void startMonitoring(std::optional<uint32_t> deviceID) override {
        if (fails) throw PlatformError("CoreAudio", -50, "cannot open");
        started.push_back(deviceID);
        running = true;
    }
    void stopMonitoring() override {
        ++stops;
        running = false;
    }
};

class SystemSource final : public SystemAudioLevelMonitoring {
public:
    std::function<void(double)> level;
    std::function<void(const PlatformError&)> failure;
    int starts = 0, stops = 0;
    bool running = false;
    void setLevelHandler(std::function<void(double)> handler) override { level = std::move(handler); }
    void setFailureHandler(std::function<void(const PlatformError&)> handler) override { failure = std::move(handler); }
    QCoro::Task<void> startRecording(platform::async::CancellationToken) override {
        ++starts;
        running = true;
        co_return;
    }
    QCoro::Task<void> stopRecording() override {
        ++stops;
        running = false;
        co_return;
    }
};

ForegroundAudioCapture recording(const UUID& generation, bool microphone, bool system) {
    return {Kind::recording, generation, microphone, system};
}
ForegroundAudioCapture captureOf(Kind kind) {
    ForegroundAudioCapture c;
    c.kind = kind;
    return c;
}

class Meters : public ::testing::Test {
protected:
    void SetUp() override {
        ForegroundAudioMetersOptions options;
        options.clock = clock;
        options.savingPower = [this] { return savingPower; };
        options.permissionEventHandler = [this](const SystemAudioCaptureEvent& e) { permissionEvents.push_back(e); };
        meters = makeForegroundAudioMeters(monitor, options);
        meters->observePresentation([this] { ++publishes; });
    }
    void TearDown() override {
        // Hidden meters stop their preview; nothing is left on the devices.
        meters->setDemand({});
        drainEvents();
        EXPECT_FALSE(mic->running);
        EXPECT_FALSE(system->running);
    }

    ForegroundAudioMeterDemand demand(ForegroundAudioCapture capture = {},
                                      MicrophonePermissionState mp = MicrophonePermissionState::authorized,
                                      ScreenCaptureKitPermissionState sp = ScreenCaptureKitPermissionState::granted) {
        ForegroundAudioMeterDemand d;
        d.visible = true;
        d.microphonePermission = mp;
        d.systemPermission = sp;
        d.microphoneDeviceID = 12u;
        d.capture = capture;
        return d;
    }
    void push(const ForegroundAudioMeterDemand& d) {
        meters->setDemand(d);
        drainEvents();
    }
    // One round of the refresh clock.
    void tick(std::chrono::nanoseconds by = 125ms) {
        clock->advance(by);
        drainEvents();
    }
    uint64_t now() const { return platform::audio::currentHostTime(clock.get()); }
    ForegroundAudioSourcePresentation microphone() const { return meters->presentation().microphone; }
    ForegroundAudioSourcePresentation systemAudio() const { return meters->presentation().system; }

    std::shared_ptr<platform::foundation::ManualClock> clock = std::make_shared<platform::foundation::ManualClock>();
    std::shared_ptr<Microphone> mic = std::make_shared<Microphone>();
    std::shared_ptr<SystemSource> system = std::make_shared<SystemSource>();
    std::shared_ptr<AudioLevelMonitor> monitor = std::make_shared<AudioLevelMonitor>(
        mic, system, [c = clock] { return platform::audio::currentHostTime(c.get()); });
    bool savingPower = false;
    std::vector<SystemAudioCaptureEvent> permissionEvents;
    std::shared_ptr<ForegroundAudioMeters> meters;
    int publishes = 0;
};

TEST(ForegroundAudioBars, LevelsBecomeThirtySecondSteps) {
    struct Case {
        double level;
        double bar;
    } cases[] = {{0.51, 0.5},
                 {0.52, 17.0 / 32},
                 {1.4, 1},
                 {1.0 / 64, 1.0 / 32},  // a half step rounds away from zero
                 {0, 0},
                 {-0.3, 0},
                 {std::numeric_limits<double>::quiet_NaN(), 0},
                 {std::numeric_limits<double>::infinity(), 0},
                 {-std::numeric_limits<double>::infinity(), 0}};
    for (const auto& c : cases) EXPECT_EQ(foregroundAudioBarValue(c.level), c.bar) << c.level;
    EXPECT_EQ(foregroundAudioRefreshInterval(false), 0.125);
    EXPECT_EQ(foregroundAudioRefreshInterval(true), 0.3);
}

TEST_F(Meters, APreviewShowsTheMonitorsLevelsAsBarsThatDecayWhenLevelsStop) {
    push(demand());
    EXPECT_EQ(mic->started, std::vector<std::optional<uint32_t>>{12u});
    EXPECT_EQ(system->starts, 1);
    EXPECT_EQ(microphone().status, Status::active);
    EXPECT_EQ(systemAudio().status, Status::active);
    ASSERT_EQ(permissionEvents.size(), 2u) << "the permission manager hears the preview's events first";
    EXPECT_EQ(permissionEvents[0].kind, EventKind::starting);

    mic->level(0.51);
    system->level(0.25);
    tick();
    EXPECT_EQ(microphone().bars, (Bars{0, 0, 0, 0.5}));
    EXPECT_EQ(systemAudio().bars, (Bars{0, 0, 0, 0.25}));
    tick();
    EXPECT_EQ(microphone().bars, (Bars{0, 0, 0.5, 0.5})) << "a level stays fresh for under a second";

    // No new level for a second: the bars decay to zero within four rounds.
    for (int i = 0; i < 7; ++i) tick();
    EXPECT_EQ(microphone().bars[3], 0);
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(microphone().bars, (Bars{}));
    EXPECT_EQ(systemAudio().bars, (Bars{}));
}

TEST_F(Meters, AnEqualDemandChangesNothing) {
    push(demand());
    const int starts = system->starts;
    const int before = publishes;
    push(demand());
    EXPECT_EQ(system->starts, starts);
    EXPECT_EQ(publishes, before);
}

TEST_F(Meters, ReconcilingSuspendsThePreviewUntilTheNextDemand) {
    push(demand());
    ASSERT_TRUE(mic->running && system->running);
    runToCompletion(meters->reconcileMonitoring());
    EXPECT_FALSE(mic->running);
    EXPECT_FALSE(system->running);
    EXPECT_FALSE(monitor->isMonitoring());
    tick();
    EXPECT_EQ(microphone(), (ForegroundAudioSourcePresentation{Status::starting, {}}));
    EXPECT_EQ(systemAudio(), (ForegroundAudioSourcePresentation{Status::starting, {}}));
    push(demand());
    EXPECT_TRUE(mic->running);
    EXPECT_TRUE(system->running);
    EXPECT_EQ(microphone().status, Status::active);
}

TEST_F(Meters, ATransitionShowsBothSourcesStartingAndPreviewsNothing) {
    push(demand());
    push(demand(captureOf(Kind::transition)));
    EXPECT_FALSE(mic->running);
    EXPECT_FALSE(system->running);
    EXPECT_EQ(microphone().status, Status::starting);
    EXPECT_EQ(systemAudio().status, Status::starting);
}

TEST_F(Meters, PermissionsDecideWhatIsShown) {
    struct Case {
        MicrophonePermissionState mic;
        ScreenCaptureKitPermissionState system;
        Status micStatus, systemStatus;
        bool micPreview, systemPreview;
    } cases[] = {
        // Before any system capture has worked in this run.
        {MicrophonePermissionState::unknown, ScreenCaptureKitPermissionState::unknown, Status::unknown, Status::unknown,
         false, false},
        {MicrophonePermissionState::restricted, ScreenCaptureKitPermissionState::unknown, Status::permissionRequired,
         Status::unknown, false, false},
        {MicrophonePermissionState::denied, ScreenCaptureKitPermissionState::notGranted, Status::permissionRequired,
         Status::permissionRequired, false, false},
        {MicrophonePermissionState::notDetermined, ScreenCaptureKitPermissionState::granted,
         Status::permissionRequired, Status::active, false, true},
        {MicrophonePermissionState::authorized, ScreenCaptureKitPermissionState::notGranted, Status::active,
         Status::permissionRequired, true, false},
    };
    for (const auto& c : cases) {
        push(demand({}, c.mic, c.system));
        EXPECT_EQ(microphone(), (ForegroundAudioSourcePresentation{c.micStatus, {}}));
        EXPECT_EQ(systemAudio(), (ForegroundAudioSourcePresentation{c.systemStatus, {}}));
        EXPECT_EQ(mic->running, c.micPreview);
        EXPECT_EQ(system->running, c.systemPreview);
    }
}

TEST_F(Meters, AnUnknownSystemPermissionCountsOnceARecordingsSystemCaptureStarted) {
    const UUID generation = UUID::random();
    push(demand({}, MicrophonePermissionState::authorized, ScreenCaptureKitPermissionState::unknown));
    EXPECT_EQ(systemAudio().status, Status::unknown);
    EXPECT_EQ(system->starts, 0);

    push(demand(recording(generation, true, true), MicrophonePermissionState::authorized,
                ScreenCaptureKitPermissionState::unknown));
    const UUID capture = UUID::random();
    meters->handleRecordingSystemAudioEvent({EventKind::starting, capture, std::nullopt});
    meters->handleRecordingSystemAudioEvent({EventKind::started, capture, std::nullopt});
    meters->handleRecordingSystemAudioEvent({EventKind::stopped, capture, std::nullopt});
    push(demand({}, MicrophonePermissionState::authorized, ScreenCaptureKitPermissionState::unknown));
    EXPECT_EQ(systemAudio().status, Status::active) << "previewed while the permission still reads unknown";
    EXPECT_TRUE(system->running);

    // The user declined: unknown no longer counts.
    ASSERT_TRUE(system->failure);
    system->failure(PlatformError(platform::audio::kSCStreamErrorDomain, -3801, "declined"));
    drainEvents();
    EXPECT_EQ(systemAudio(), (ForegroundAudioSourcePresentation{Status::unknown, {}}));
    EXPECT_FALSE(meters->wantsSystemPreview());
}

TEST_F(Meters, RecordingSystemEventsOfAnotherCaptureOrADeliberateShutdownChangeNothing) {
    const UUID generation = UUID::random();
    push(demand(recording(generation, true, true)));
    const UUID capture = UUID::random();
    meters->handleRecordingSystemAudioEvent({EventKind::starting, capture, std::nullopt});
    const int before = publishes;
    RecordingCaptureInterruption shutdown;
    shutdown.phase = RecordingCaptureInterruptionPhase::deliberateShutdown;
    meters->handleRecordingSystemAudioEvent({EventKind::failed, capture, shutdown});
    meters->handleRecordingSystemAudioEvent({EventKind::failed, UUID::random(), RecordingCaptureInterruption{}});
    EXPECT_EQ(publishes, before);
    EXPECT_EQ(systemAudio().status, Status::active);
    meters->handleRecordingSystemAudioEvent({EventKind::failed, capture, RecordingCaptureInterruption{}});
    EXPECT_EQ(systemAudio(), (ForegroundAudioSourcePresentation{Status::unavailable, {}}));
    EXPECT_EQ(microphone().status, Status::active);
}

TEST_F(Meters, ARecordingShowsItsProbesAndAFailedRecordingShowsItsSourcesUnavailable) {
    auto probes = std::make_shared<RecordingLiveAudioMeters>();
    meters->setRecordingMeters(probes);
    const UUID generation = UUID::random();
    push(demand(recording(generation, true, false)));
    EXPECT_TRUE(probes->microphone->isEnabled());
    EXPECT_FALSE(probes->system->isEnabled());
    EXPECT_FALSE(mic->running) << "the recording has the microphone";
    EXPECT_TRUE(system->running) << "system audio is still previewed";

    const UUID capture = probes->microphone->beginCapture();
    ASSERT_TRUE(probes->microphone->shouldSample(capture, now()));
    probes->microphone->publish(0.75, now(), capture);
    tick();
    EXPECT_EQ(microphone().status, Status::active);
    EXPECT_EQ(microphone().bars[3], 0.75);

    // A sample a second old, or from the future, is silence.
    tick(1s);
    EXPECT_EQ(microphone().bars[3], 0);
    ASSERT_TRUE(probes->microphone->shouldSample(capture, now() + 10'000'000));
    probes->microphone->publish(0.5, now() + 10'000'000, capture);
    meters->refreshPresentation();
    EXPECT_EQ(microphone().bars[3], 0);

    meters->setFailedRecordingGeneration(generation);
    meters->refreshPresentation();
    EXPECT_EQ(microphone(), (ForegroundAudioSourcePresentation{Status::unavailable, {}}));
    EXPECT_EQ(systemAudio().status, Status::active) << "not part of the recording";
    EXPECT_FALSE(meters->wantsMicrophonePreview());
    push(demand(recording(UUID::random(), true, false)));
    EXPECT_EQ(microphone().status, Status::active) << "another capture shows normally again";
}

TEST_F(Meters, ADictationShowsItsProbeWhileSystemAudioKeepsItsPreview) {
    push(demand(captureOf(Kind::dictation)));
    EXPECT_TRUE(meters->dictationProbe()->isEnabled());
    EXPECT_FALSE(mic->running);
    EXPECT_TRUE(system->running);
    const UUID capture = meters->dictationProbe()->beginCapture();
    meters->dictationProbe()->publish(0.25, now(), capture);
    tick();
    EXPECT_EQ(microphone(), (ForegroundAudioSourcePresentation{Status::active, {0, 0, 0, 0.25}}));
    EXPECT_EQ(systemAudio().status, Status::active);
}

TEST_F(Meters, HidingStopsEverythingAtOnceAndShowingRestartsIt) {
    push(demand());
    mic->level(0.5);
    tick();
    auto hidden = demand();
    hidden.visible = false;
    push(hidden);
    EXPECT_EQ(meters->presentation(), ForegroundAudioMetersPresentation{});
    EXPECT_FALSE(mic->running);
    EXPECT_FALSE(system->running);
    const int before = publishes;
    tick();
    tick();
    EXPECT_EQ(publishes, before) << "no clock runs while hidden";
    push(demand());
    EXPECT_TRUE(mic->running);
    mic->level(0.5);
    tick();
    EXPECT_EQ(microphone().bars[3], 0.5);
}

TEST_F(Meters, RetryRestartsAWantedPreviewOnly) {
    mic->fails = true;
    push(demand());
    EXPECT_EQ(microphone().status, Status::unavailable);
    mic->fails = false;
    meters->retryPreview();
    drainEvents();
    EXPECT_EQ(microphone().status, Status::active);
    EXPECT_EQ(mic->started.size(), 1u);

    push(demand(captureOf(Kind::transition)));
    const int starts = system->starts;
    meters->retryPreview();
    drainEvents();
    EXPECT_EQ(system->starts, starts) << "nothing is wanted during a transition";
}

TEST_F(Meters, SavingPowerSlowsTheClockAndTheProbes) {
    auto probes = std::make_shared<RecordingLiveAudioMeters>();
    meters->setRecordingMeters(probes);
    savingPower = true;
    push(demand(recording(UUID::random(), true, true)));
    EXPECT_EQ(probes->microphone->intervalHostTicks(), platform::audio::nanosToHostTime(300'000'000));
    const int before = publishes;
    const UUID capture = probes->system->beginCapture();
    probes->system->publish(0.5, now(), capture);
    tick(125ms);
    EXPECT_EQ(publishes, before) << "the next round is 0.3 s away";
    tick(175ms);
    EXPECT_EQ(systemAudio().bars[3], 0.5);
}

}  // namespace
}  // namespace velnor::capture
