// The PCM16 writer (stereo float source: mono mix and limiter, 16-bit CAF)
// against a plain libsndfile write of the same frames to a 16-bit CAF.
// The last benchmark reports the time ratio writer / libsndfile.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/files/pcm16_writer.h"

namespace {

using namespace platform::audio;
constexpr uint32_t kBlock = 480;  // 10 ms at 48 kHz
constexpr int kBlocks = 1000;     // 10 s of audio a run

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string t = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        dir = ::mkdtemp(t.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
};

struct Source {
    std::unique_ptr<PCMBuffer> planar;  // the writer's input
    std::vector<float> interleaved;     // the same frames for libsndfile
    Source() {
        planar = PCMBuffer::make(*AudioFormat::standard(CommonFormat::float32, 48000, 2, false), kBlock);
        planar->setFrameLength(kBlock);
        interleaved.resize(2 * kBlock);
        for (uint32_t i = 0; i < kBlock; ++i) {
            const float l = 0.6f * float(std::sin(0.01 * i)), r = 0.4f * float(std::sin(0.013 * i + 1));
            planar->floatChannelData(0)[i] = l;
            planar->floatChannelData(1)[i] = r;
            interleaved[2 * i] = l;
            interleaved[2 * i + 1] = r;
        }
    }
};

double runWriter(const Source& s, const std::string& path) {
    const auto t0 = std::chrono::steady_clock::now();
    {
        velnor::capture::PCM16AudioFileWriter writer(path, s.planar->format());
        for (int b = 0; b < kBlocks; ++b) writer.append(*s.planar);
        writer.close();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double runLibsndfile(const Source& s, const std::string& path) {
    const auto t0 = std::chrono::steady_clock::now();
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    for (int b = 0; b < kBlocks; ++b) sf_writef_float(f, s.interleaved.data(), kBlock);
    sf_write_sync(f);
    sf_close(f);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PCM16WriterMixAndLimiter(benchmark::State& state) {
    Scratch scratch;
    Source s;
    for (auto _ : state) runWriter(s, (scratch.dir / "w.caf").string());
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks * kBlock);
}
BENCHMARK(BM_PCM16WriterMixAndLimiter)->Unit(benchmark::kMillisecond);

void BM_LibsndfilePlainWrite(benchmark::State& state) {
    Scratch scratch;
    Source s;
    for (auto _ : state) runLibsndfile(s, (scratch.dir / "l.caf").string());
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks * kBlock);
}
BENCHMARK(BM_LibsndfilePlainWrite)->Unit(benchmark::kMillisecond);

// Both writes in one iteration; the counter is writer time / libsndfile time.
void BM_WriterToLibsndfileRatio(benchmark::State& state) {
    Scratch scratch;
    Source s;
    double writer = 0, plain = 0;
    for (auto _ : state) {
        writer += runWriter(s, (scratch.dir / "w.caf").string());
        plain += runLibsndfile(s, (scratch.dir / "l.caf").string());
    }
    const double frames = double(state.iterations()) * kBlocks * kBlock;
    state.counters["writer_frames_per_s"] = frames / writer;
    state.counters["libsndfile_frames_per_s"] = frames / plain;
    state.counters["writer_time_ratio"] = writer / plain;
}
BENCHMARK(BM_WriterToLibsndfileRatio)->Unit(benchmark::kMillisecond);

}  // namespace
