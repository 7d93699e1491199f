// Overhead of a prediction through MLModel (checks, tensor views, output
// arrays) against calling the same TorchScript module directly, on a
// decoder-step sized model with small tensors.

#include "platform/coreml/model.h"

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <torch/script.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace platform::coreml;
namespace fs = std::filesystem;

struct Fixture {
    fs::path folder;
    torch::jit::Module module;
    std::shared_ptr<MLModel> model;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "coreml-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = fs::path(pattern) / "Step.mlmodelc";
        fs::create_directories(folder);
        torch::jit::Module m("Step");
        m.register_buffer("w", torch::eye(64));
        m.define(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    h = torch.matmul(inputs["h_in"], self.w) + 1.0
    return {"h_out": h, "token_id": torch.argmax(h, dim=1)}
)");
        m.save((folder / "model.pt").string());
        std::ofstream(folder / "description.json") << R"({
          "inputs": [{"name": "h_in", "type": "float32", "shape": [1, 64]}],
          "outputs": [{"name": "h_out", "type": "float32", "shape": [1, 64]},
                      {"name": "token_id", "type": "int32", "shape": [1]}]
        })";
        MLModelConfiguration configuration;
        configuration.cpuThreadCount = 1;
        model = MLModel::load(folder, configuration);
        module = torch::jit::load((folder / "model.pt").string());
        module.eval();
    }
    ~Fixture() { fs::remove_all(folder.parent_path()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_DirectModule(benchmark::State& state) {
    auto& f = fixture();
    at::set_num_threads(1);
    auto h = torch::zeros({1, 64});
    c10::InferenceMode guard;
    for (auto _ : state) {
        c10::Dict<std::string, at::Tensor> inputs;
        inputs.insert("h_in", h);
        auto out = f.module.forward({inputs}).toGenericDict();
        h.copy_(out.at("h_out").toTensor());
        benchmark::DoNotOptimize(out.at("token_id").toTensor().to(at::kInt).data_ptr());
    }
}
BENCHMARK(BM_DirectModule);

void BM_MLModelWithOutputBacking(benchmark::State& state) {
    auto& f = fixture();
    auto h = MLMultiArray::make({1, 64}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider input({{"h_in", MLFeatureValue(h)}});
    MLPredictionOptions options;
    options.outputBackings = {{"h_out", h}};
    for (auto _ : state) {
        auto out = f.model->prediction(input, options);
        benchmark::DoNotOptimize(out.featureValue("token_id")->multiArrayValue()->dataPointer());
    }
}
BENCHMARK(BM_MLModelWithOutputBacking);

void BM_MLModelNewOutputs(benchmark::State& state) {
    auto& f = fixture();
    auto h = MLMultiArray::make({1, 64}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider input({{"h_in", MLFeatureValue(h)}});
    for (auto _ : state) {
        auto out = f.model->prediction(input);
        benchmark::DoNotOptimize(out.featureValue("h_out")->multiArrayValue()->dataPointer());
    }
}
BENCHMARK(BM_MLModelNewOutputs);

}  // namespace
