// Whole-window real-time factor of one 15 s window through models of the
// real Parakeet shapes with random weights: a preprocessor to 128 mel bins
// over 1501 frames, an encoder that subsamples to 188 frames of width 1024
// and runs a stack of blocks of the real width (two 1024-4096-1024
// feed-forward halves and 1024-wide self-attention each; the shipped encoder
// has 24 such layers, this stack kEncoderBlocks), the two-layer LSTM decoder
// of width 640 over an 8193-token embedding, and the joint over 8193 tokens
// and 5 durations. Reported at 1 and 4 threads (MLModelConfiguration's
// cpuThreadCount): "rtf" is processing time over audio time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/coreml/model.h"
#include "speechkit/asr/asr_manager.h"
#include "speechkit/shared/model_hub.h"
#include "tests/platform/coreml/torch_fixture.h"

namespace {

using namespace sondrel;
namespace fs = std::filesystem;
using velnor::test::coreml::writeModelFolder;
using velnor::test::coreml::writeText;

constexpr int kEncoderBlocks = 6;
constexpr int kTokens = 8193;  // 8192 pieces and the blank

at::Tensor randomWeights(std::vector<int64_t> shape, double scale) {
    return at::randn(shape) * scale;
}

void writeRealShapedModels(const fs::path& repo) {
    at::manual_seed(7);
    writeModelFolder(repo, "Preprocessor", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio_signal"].reshape(1, 1500, 160)
    frames = torch.matmul(audio, self.window)
    mel = torch.cat([frames, frames[:, -1:, :]], 1).transpose(1, 2)
    return {"mel": torch.log(mel * mel + 1.0e-5), "mel_length": torch.full([1], 1501, dtype=3)}
)",
                     R"({"inputs": [{"name": "audio_signal", "type": "float32", "shape": [1, 240000]},
                                    {"name": "audio_length", "type": "int32", "shape": [1]}],
                         "outputs": [{"name": "mel", "type": "float32", "shape": [1, 128, 1501]},
                                     {"name": "mel_length", "type": "int32", "shape": [1]}]})",
                     {{"window", randomWeights({160, 128}, 0.08)}});

    std::string encoderSource = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["mel"][0].transpose(0, 1)
    mel = torch.cat([mel, torch.zeros([3, 128])], 0).reshape(188, 1024)
    x = torch.matmul(mel, self.subsample)
    for b in range(BLOCKS):
        x = x + 0.5 * torch.matmul(torch.relu(torch.matmul(x, self.ff1_in[b])), self.ff1_out[b])
        q = torch.matmul(x, self.query[b])
        k = torch.matmul(x, self.key[b])
        v = torch.matmul(x, self.value[b])
        attention = torch.softmax(torch.matmul(q, k.transpose(0, 1)) / 32.0, 1)
        x = x + torch.matmul(torch.matmul(attention, v), self.out[b])
        x = x + 0.5 * torch.matmul(torch.relu(torch.matmul(x, self.ff2_in[b])), self.ff2_out[b])
        x = torch.layer_norm(x, [1024])
    return {"encoder": x.transpose(0, 1).unsqueeze(0), "encoder_length": torch.full([1], 188, dtype=3)}
)";
    encoderSource.replace(encoderSource.find("BLOCKS"), 6, std::to_string(kEncoderBlocks));
    writeModelFolder(repo, "Encoder", encoderSource,
                     R"({"inputs": [{"name": "mel", "type": "float32", "shape": [1, 128, 1501]},
                                    {"name": "mel_length", "type": "int32", "shape": [1]}],
                         "outputs": [{"name": "encoder", "type": "float32", "shape": [1, 1024, 188]},
                                     {"name": "encoder_length", "type": "int32", "shape": [1]}]})",
                     {{"subsample", randomWeights({1024, 1024}, 0.03)},
                      {"ff1_in", randomWeights({kEncoderBlocks, 1024, 4096}, 0.03)},
                      {"ff1_out", randomWeights({kEncoderBlocks, 4096, 1024}, 0.015)},
                      {"query", randomWeights({kEncoderBlocks, 1024, 1024}, 0.03)},
                      {"key", randomWeights({kEncoderBlocks, 1024, 1024}, 0.03)},
                      {"value", randomWeights({kEncoderBlocks, 1024, 1024}, 0.03)},
                      {"out", randomWeights({kEncoderBlocks, 1024, 1024}, 0.03)},
                      {"ff2_in", randomWeights({kEncoderBlocks, 1024, 4096}, 0.03)},
                      {"ff2_out", randomWeights({kEncoderBlocks, 4096, 1024}, 0.015)}});

    writeModelFolder(repo, "Decoder", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    target = int(inputs["targets"].reshape(-1)[0])
    x = self.embedding[target].reshape(1, 640)
    h_out = torch.zeros([2, 1, 640])
    c_out = torch.zeros([2, 1, 640])
    for layer in range(2):
        h = inputs["h_in"][layer]
        c = inputs["c_in"][layer]
        gates = torch.matmul(x, self.w_ih[layer]) + torch.matmul(h, self.w_hh[layer]) + self.bias[layer]
        i, f, g, o = gates.chunk(4, 1)
        c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        h = torch.sigmoid(o) * torch.tanh(c)
        h_out[layer] = h
        c_out[layer] = c
        x = h
    return {"decoder": x.reshape(1, 640, 1), "h_out": h_out, "c_out": c_out}
)",
                     R"({"inputs": [{"name": "targets", "type": "int32", "shape": [1, 1]},
                                    {"name": "target_length", "type": "int32", "shape": [1]},
                                    {"name": "h_in", "type": "float32", "shape": [2, 1, 640]},
                                    {"name": "c_in", "type": "float32", "shape": [2, 1, 640]}],
                         "outputs": [{"name": "decoder", "type": "float32", "shape": [1, 640, 1]},
                                     {"name": "h_out", "type": "float32", "shape": [2, 1, 640]},
                                     {"name": "c_out", "type": "float32", "shape": [2, 1, 640]}]})",
                     {{"embedding", randomWeights({kTokens, 640}, 0.1)},
                      {"w_ih", randomWeights({2, 640, 2560}, 0.04)},
                      {"w_hh", randomWeights({2, 640, 2560}, 0.04)},
                      {"bias", randomWeights({2, 1, 2560}, 0.1)}});

    // The blank's logit is raised so that most frames advance without a
    // token, as speech does.
    at::Tensor outBias = at::zeros({kTokens + 5});
    outBias[kTokens - 1] = 1.5;
    writeModelFolder(repo, "JointDecisionv3", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    encoder = torch.matmul(inputs["encoder_step"].reshape(1, 1024), self.encoder_projection)
    decoder = torch.matmul(inputs["decoder_step"].reshape(1, 640), self.decoder_projection)
    logits = torch.matmul(torch.relu(encoder + decoder), self.output) + self.output_bias
    tokens = torch.softmax(logits[0, :8193], 0)
    token = int(torch.argmax(tokens))
    duration = int(torch.argmax(logits[0, 8193:]))
    return {"token_id": torch.full([1, 1, 1], token, dtype=3),
            "token_prob": tokens[token].reshape(1, 1, 1),
            "duration": torch.full([1, 1, 1], duration, dtype=3)}
)",
                     R"({"inputs": [{"name": "encoder_step", "type": "float32", "shape": [1, 1024, 1]},
                                    {"name": "decoder_step", "type": "float32", "shape": [1, 640, 1]}],
                         "outputs": [{"name": "token_id", "type": "int32", "shape": [1, 1, 1]},
                                     {"name": "token_prob", "type": "float32", "shape": [1, 1, 1]},
                                     {"name": "duration", "type": "int32", "shape": [1, 1, 1]}]})",
                     {{"encoder_projection", randomWeights({1024, 640}, 0.03)},
                      {"decoder_projection", randomWeights({640, 640}, 0.04)},
                      {"output", randomWeights({640, kTokens + 5}, 0.04)},
                      {"output_bias", outBias}});

    std::string vocabulary = "{";
    for (int id = 0; id < kTokens - 1; ++id) {
        if (id) vocabulary += ", ";
        vocabulary += "\"" + std::to_string(id) + "\": \"" + (id % 3 == 0 ? "\\u2581w" : "p") + std::to_string(id) + "\"";
    }
    writeText(repo / "parakeet_vocab.json", vocabulary + "}");
}

// Removed when the program ends.
struct BenchFolder {
    fs::path path;
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "parakeet-shapes-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
        const fs::path repo = path / "parakeet-tdt-0.6b-v3";
        fs::create_directories(repo);
        writeRealShapedModels(repo);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& benchFolder() {
    static const BenchFolder folder;
    return folder.path;
}

void BM_RealShapedWindow(benchmark::State& state) {
    ModelHub::setOfflineMode(true);
    platform::coreml::MLModelConfiguration configuration;
    configuration.cpuThreadCount = static_cast<int>(state.range(0));
    const AsrModels models = AsrModels::load(benchFolder() / "models", configuration);
    AsrManager manager(ASRConfig{}, models);
    std::vector<float> window(240000);
    for (size_t i = 0; i < window.size(); ++i) window[i] = 0.1f * static_cast<float>(std::sin(0.01 * double(i)));
    TdtDecoderState decoderState(2);
    manager.transcribe(window, decoderState);  // the first runs of a TorchScript module optimise it
    size_t tokens = 0;
    for (auto _ : state) {
        decoderState.reset();
        const auto result = manager.transcribe(window, decoderState);
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        benchmark::DoNotOptimize(result);
    }
    const double seconds = 15.0 * static_cast<double>(state.iterations());
    // Audio seconds as a rate, inverted: elapsed time over audio time.
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_RealShapedWindow)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
