// CPU time per second of recorded audio of the whole capture path: the
// session recording driver, the system-managed coordinator and session with
// their watch loops, the microphone recorder writing its 48 kHz mono CAF,
// and the system-audio recorder converting 10 ms float buffers into its
// 48 kHz stereo 16-bit CAF.
//
//  - OnVirtualTime: the platform's recorder and stream are the test
//    doubles, fed as fast as the machine goes on a virtual clock; it
//    measures our own code (process CPU time, every thread).
//  - OnTheSoundServer: the real PulseAudio recorder and monitor stream for a
//    few seconds of real time, on the test sound server (started when none
//    answers; skipped when none can be had); it adds the sound server's
//    client side.
//
// The counter cpu_ms_per_audio_s is the CPU milliseconds spent per second of
// audio recorded on both tracks.

#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <string>

#include "capture/devices/live_audio_meter_probe.h"
#include "capture/driver/capture_startup_priority_gate.h"
#include "capture/session/managed_recording_coordinator.h"
#include "capture/session/session_recording_driver.h"
#include "capture/system_audio/capture_lease.h"
#include "capture/system_audio/system_audio_recorder.h"
#include "platform/async/sleep.h"
#include "platform/async/task_handle.h"
#include "platform/async/testing.h"
#include "platform/audio/fake_audio.h"
#include "platform/foundation/clock.h"
#include "tests/support/pulse_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace velnor::capture;
using velnor::RecordingCapturePipeline;
using velnor::RecordingEchoCancellationMode;
namespace async_test = platform::async::test;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string t = (std::filesystem::temp_directory_path() / "velnor-capture-bench-XXXXXX").string();
        dir = ::mkdtemp(t.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    RecordingFileSet files(int run) const {
        RecordingFileSet f;
        f.capturePipeline = RecordingCapturePipeline::appleManagedPCM;
        f.directory = dir.string();
        f.therapistTrackURL = (dir / ("therapist-" + std::to_string(run) + ".caf")).string();
        f.rawTherapistTrackURL = f.therapistTrackURL;
        f.clientTrackURL = (dir / ("client-" + std::to_string(run) + ".caf")).string();
        return f;
    }
};

void onVirtualTime(benchmark::State& state) {
    const int seconds = int(state.range(0));
    Scratch scratch;
    double cpu = 0, audio = 0;
    int run = 0;
    for (auto _ : state) {
        auto clock = std::make_shared<platform::foundation::ManualClock>();
        auto microphones = std::make_shared<platform::audio::FakeAudioRecorderFactory>();
        auto capture = std::make_shared<platform::audio::FakeSystemAudioCapture>();
        auto lease = std::make_shared<ScreenCaptureKitCaptureLease>();
        CaptureStartupPriorityGate gate(clock);
        auto meters = std::make_shared<RecordingLiveAudioMeters>();
        meters->microphone->configure(true, 0.125);
        meters->system->configure(true, 0.125);
        AppleManagedRecordingCoordinator::Dependencies d;
        d.meters = meters;
        d.microphoneRecorders = microphones;
        d.makeSystemRecorder = [capture, clock, lease](std::shared_ptr<CaptureHealthTelemetry>) {
            return std::make_shared<ScreenCaptureKitSystemAudioRecorder>(
                true, ScreenCaptureKitSystemAudioRecorder::Configuration{48000, 2, 64, false}, nullptr,
                SystemAudioRecorderEnvironment{capture, clock, lease});
        };
        d.priorityGate = &gate;
        d.clock = clock;
        d.requestsRouteSample = false;
        SessionRecordingDriver driver(meters, nullptr, std::make_unique<AppleManagedRecordingCoordinator>(std::move(d)));
        const RecordingFileSet files = scratch.files(run++);

        const double cpu0 = processCpuSeconds();
        auto start = platform::async::TaskHandle<RecordingCaptureMetadata>::start(
            [&driver, files](platform::async::CancellationToken) {
                return driver.startRecording(files, true, true, RecordingEchoCancellationMode::disabled, {}, 1.5);
            });
        std::optional<platform::audio::FakeAudioBufferScript> script;
        // Ten-millisecond buffers on both tracks; the clock moves in meter steps.
        for (int block = 0; block < seconds * 100; ++block) {
            async_test::drainEvents();
            if (auto* mic = microphones->last()) mic->deliver(480, 0.2);
            if (auto stream = capture->lastStream(); stream && stream->isRunning()) {
                if (!script) script.emplace(48000, 2, uint64_t(clock->monotonic().count()));
                stream->deliver(script->next(480, 0.2f, 440));
            }
            if (block % 5 == 4) clock->advance(50ms);
        }
        auto started = start.result();
        async_test::waitFor(started, 10s);
        auto stopping = driver.stopRecording(false);
        const RecordingStopMetadata stop = async_test::waitFor(stopping, 30s);
        cpu += processCpuSeconds() - cpu0;
        if (stop.microphoneFileMetadata) audio += stop.microphoneFileMetadata->durationSeconds;
    }
    state.counters["cpu_ms_per_audio_s"] = audio > 0 ? 1000 * cpu / audio : 0;
    state.counters["audio_s"] = audio;
}
BENCHMARK(onVirtualTime)->Name("CapturePath/OnVirtualTime")->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(3);

void onTheSoundServer(benchmark::State& state) {
    const std::string why = velnor::test::ensurePulseHarness();
    if (!why.empty()) {
        state.SkipWithError(("no test sound server: " + why).c_str());
        for (auto _ : state) {
        }
        return;
    }
    const int seconds = int(state.range(0));
    Scratch scratch;
    double cpu = 0, audio = 0;
    int run = 0;
    SessionRecordingDriver driver;
    for (auto _ : state) {
        const RecordingFileSet files = scratch.files(run++);
        const double cpu0 = processCpuSeconds();
        auto starting = driver.startRecording(files, true, true, RecordingEchoCancellationMode::disabled, {}, 1.5);
        async_test::waitFor(starting, 15s);
        auto sleeping = platform::async::sleepFor(std::chrono::seconds(seconds));
        async_test::waitFor(sleeping, std::chrono::seconds(seconds + 5));
        auto stopping = driver.stopRecording(false);
        const RecordingStopMetadata stop = async_test::waitFor(stopping, 15s);
        cpu += processCpuSeconds() - cpu0;
        if (stop.microphoneFileMetadata) audio += stop.microphoneFileMetadata->durationSeconds;
    }
    state.counters["cpu_ms_per_audio_s"] = audio > 0 ? 1000 * cpu / audio : 0;
    state.counters["audio_s"] = audio;
}
BENCHMARK(onTheSoundServer)->Name("CapturePath/OnTheSoundServer")->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
