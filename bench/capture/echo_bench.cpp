// Echo cancellation over ten minutes of 16 kHz audio, reported as a
// real-time factor (processing time / audio time), and the committed-window
// resampler against libsoxr on the same ten minutes of 48 kHz audio,
// reported as a time ratio (window reader / libsoxr; both read the file).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "capture/echo/committed_window_reader.h"
#include "capture/echo/incremental_processor.h"
#include "capture/echo/ten_millisecond_engine.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/sample_rate_converter.h"

namespace {

constexpr int kSeconds = 600;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string t = (std::filesystem::temp_directory_path() / "velnor-echo-bench-XXXXXX").string();
        dir = ::mkdtemp(t.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
};

std::vector<float> signal(size_t count, double rate, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = 0.3f * float(std::sin(2 * M_PI * 220 * i / rate)) + noise(random);
    return out;
}

void EchoCancellationRealTimeFactor(benchmark::State& state) {
    const size_t frames = size_t(kSeconds) * 100;
    auto far = signal(frames * 160, 16000, 1);
    std::vector<float> mic(far.size());
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = (i >= 1600 ? 0.4f * far[i - 1600] : 0) + 0.01f * far[(i * 7) % far.size()];
    std::vector<float> out(160);
    double seconds = 0;
    for (auto _ : state) {
        velnor::capture::WebRTCAEC3TenMillisecondEngine engine;
        engine.resetAdaptiveState();
        auto began = std::chrono::steady_clock::now();
        for (size_t f = 0; f < frames; ++f) {
            engine.processFrame(std::span<const float>(far.data() + f * 160, 160),
                                std::span<const float>(mic.data() + f * 160, 160), out);
            benchmark::DoNotOptimize(out.data());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    state.counters["real_time_factor"] = seconds / double(state.iterations()) / kSeconds;
}
BENCHMARK(EchoCancellationRealTimeFactor)->Unit(benchmark::kMillisecond)->Iterations(2);

void ResamplerAgainstLibsoxr(benchmark::State& state) {
    Scratch scratch;
    const std::string path = (scratch.dir / "system.caf").string();
    const size_t sourceFrames = size_t(kSeconds) * 48000;
    {
        auto samples = signal(sourceFrames, 48000, 2);
        auto writer = platform::audio::CAFFileWriter::create(path, 48000, 1);
        std::vector<int16_t> pcm(samples.size());
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(std::lround(samples[i] * 32767));
        writer->write(pcm.data(), uint32_t(pcm.size()));
        writer->close();
    }
    const int64_t canonicalFrames = int64_t(kSeconds) * 16000;
    double windowSeconds = 0, soxrSeconds = 0;
    for (auto _ : state) {
        auto began = std::chrono::steady_clock::now();
        for (int64_t start = 0; start < canonicalFrames; start += 16000) {
            auto out = velnor::capture::readCanonicalWindow({path, velnor::capture::EchoSourceKind::systemAudio,
                                                             int64_t(sourceFrames), 48000, start, 16000, 0, true, {}});
            benchmark::DoNotOptimize(out.data());
        }
        auto middle = std::chrono::steady_clock::now();
        auto reader = platform::audio::AudioFileReader::open(path);
        auto converter = platform::audio::SampleRateConverter::make(48000, 16000, 1);
        std::vector<float> in(48000), out;
        for (int64_t start = 0; start < int64_t(sourceFrames); start += 48000) {
            uint32_t got = reader->read(start, 48000, in.data());
            out.clear();
            converter->process(in.data(), got, out);
            benchmark::DoNotOptimize(out.data());
        }
        converter->flush(out);
        auto end = std::chrono::steady_clock::now();
        windowSeconds += std::chrono::duration<double>(middle - began).count();
        soxrSeconds += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["window_reader_s"] = windowSeconds / double(state.iterations());
    state.counters["libsoxr_s"] = soxrSeconds / double(state.iterations());
    state.counters["window_reader_over_libsoxr"] = windowSeconds / soxrSeconds;
}
BENCHMARK(ResamplerAgainstLibsoxr)->Unit(benchmark::kMillisecond)->Iterations(1);


// Post-session echo cancellation as a session gets it, against the library
// alone on the same audio: the incremental processor reading a 48 kHz
// stereo system track and a 16 kHz microphone track from files, resampling,
// and writing the cleaned track; the ratio of the two CPU times (goal:
// within twice the library).
void PostSessionCancellationAgainstTheLibrary(benchmark::State& state) {
    constexpr int kSessionSeconds = 120;
    Scratch scratch;
    const std::string render = (scratch.dir / "system.caf").string(), capture = (scratch.dir / "mic.caf").string();
    auto far48 = signal(size_t(kSessionSeconds) * 48000, 48000, 3);
    std::vector<float> far16(size_t(kSessionSeconds) * 16000);
    for (size_t i = 0; i < far16.size(); ++i) far16[i] = far48[3 * i];
    std::vector<float> mic(far16.size());
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = i >= 1600 ? 0.4f * far16[i - 1600] : 0;
    {
        std::vector<int16_t> stereo(far48.size() * 2);
        for (size_t i = 0; i < far48.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = int16_t(std::lround(far48[i] * 32767));
        auto w = platform::audio::CAFFileWriter::create(render, 48000, 2);
        w->write(stereo.data(), uint32_t(far48.size()));
        w->close();
        std::vector<int16_t> pcm(mic.size());
        for (size_t i = 0; i < mic.size(); ++i) pcm[i] = int16_t(std::lround(mic[i] * 32767));
        auto m = platform::audio::CAFFileWriter::create(capture, 16000, 1);
        m->write(pcm.data(), uint32_t(pcm.size()));
        m->close();
    }
    double pipeline = 0, library = 0;
    int run = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        velnor::capture::RemoteEchoCancellationConfiguration configuration;
        configuration.renderURL = render;
        configuration.captureURL = capture;
        configuration.cleanedCaptureURL = (scratch.dir / ("cleaned-" + std::to_string(run++) + ".caf")).string();
        configuration.renderStartSecondsRelativeToCapture = 0;
        configuration.postSessionAECIntervals =
            std::vector<velnor::RecordingPostSessionAECInterval>{{0, double(kSessionSeconds)}};
        const int64_t renderFrames = int64_t(far48.size()), captureFrames = int64_t(mic.size());
        velnor::capture::RemoteEchoCancellationIncrementalProcessor processor(
            configuration, std::make_unique<velnor::capture::WebRTCAEC3TenMillisecondEngine>(),
            [&] { return std::optional(velnor::capture::RecordingCommittedAudioExtent{renderFrames, 48000}); },
            [&] { return std::optional(velnor::capture::RecordingCommittedAudioExtent{captureFrames, 16000}); });
        auto snapshot = processor.processAvailableAudio(true);
        benchmark::DoNotOptimize(snapshot.outputFrameCount);
        const double cpu1 = processCpuSeconds();
        velnor::capture::WebRTCAEC3TenMillisecondEngine engine;
        engine.resetAdaptiveState();
        std::vector<float> out(160);
        for (size_t f = 0; f + 160 <= mic.size(); f += 160) {
            engine.processFrame(std::span<const float>(far16.data() + f, 160), std::span<const float>(mic.data() + f, 160),
                                out);
            benchmark::DoNotOptimize(out.data());
        }
        const double cpu2 = processCpuSeconds();
        pipeline += cpu1 - cpu0;
        library += cpu2 - cpu1;
    }
    const double audio = double(kSessionSeconds) * double(state.iterations());
    state.counters["pipeline_cpu_ms_per_audio_s"] = 1000 * pipeline / audio;
    state.counters["library_cpu_ms_per_audio_s"] = 1000 * library / audio;
    state.counters["pipeline_over_library"] = library > 0 ? pipeline / library : 0;
}
BENCHMARK(PostSessionCancellationAgainstTheLibrary)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
