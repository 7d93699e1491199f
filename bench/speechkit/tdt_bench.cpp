// Throughput of greedy TDT decoding: decoder and joint predictions per
// second through the real decoding loop, and whole 15 s windows through the
// manager. The models are tiny, so the figures measure the loop and the
// model layer's per-call cost, not a real network.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "speechkit/asr/asr_manager.h"
#include "speechkit/shared/model_hub.h"
#include "tests/speechkit/asr/parakeet_fixture.h"

namespace {

using namespace sondrel;
namespace fs = std::filesystem;

// Removed when the program ends.
struct BenchFolder {
    fs::path path;
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "tdt-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
        test::writeV3Folder(path);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

fs::path benchFolder() {
    static const BenchFolder folder;
    return folder.path;
}

const AsrModels& models() {
    static const AsrModels set = [] {
        ModelHub::setOfflineMode(true);
        return AsrModels::load(benchFolder() / "models");
    }();
    return set;
}

// A token on every frame (alternating, duration 1): every joint decision
// emits and is followed by one decoder step, except the last, which runs
// past the window and ends the loop.
void BM_TdtDecodeDenseWindow(benchmark::State& state) {
    std::vector<test::PlannedToken> plan;
    for (int f = 0; f < test::kFrames; ++f) plan.push_back({f, f % 2 + 1, 1});
    TdtWindowInput in;
    in.encoderOutput = test::oneHotEncoderOutput(test::plannedCodes(plan));
    in.encoderSequenceLength = test::kFrames;
    in.actualAudioFrames = test::kFrames;
    in.decoderModel = models().decoder.get();
    in.jointModel = models().joint.get();
    ASRConfig config;
    config.tdtConfig.maxTokensPerChunk = 1000;
    TdtDecoderState decoderState(2);

    int64_t steps = 0;
    for (auto _ : state) {
        decoderState.reset();
        TdtDecoderV3 decoder(config);
        const auto h = decoder.decodeWithTimings(in, decoderState);
        const auto decoderSteps = static_cast<int64_t>(decoderState.hiddenState->value(0));  // +1 per step
        const auto jointSteps = static_cast<int64_t>(h.ySequence.size()) + 1;
        steps += decoderSteps + jointSteps;
        benchmark::DoNotOptimize(h);
    }
    state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TdtDecodeDenseWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 15 s window through preprocessor, encoder and decoding.
void BM_TranscribeWindow(benchmark::State& state) {
    std::vector<test::PlannedToken> plan;
    for (int f = 0; f < test::kFrames; f += 3) plan.push_back({f, f % 2 + 1, 2});
    const auto window = test::plannedWindow(plan);
    AsrManager manager(ASRConfig{}, models());
    TdtDecoderState decoderState(2);
    for (auto _ : state) {
        decoderState.reset();
        benchmark::DoNotOptimize(manager.transcribe(window, decoderState));
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(15.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranscribeWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
