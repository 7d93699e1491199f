#include "platform/coreml/errors.h"
#include "platform/coreml/model.h"
#include "tests/platform/coreml/torch_fixture.h"
#include "tests/support/test_env.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform::coreml;
using platform::foundation::PlatformError;
using velnor::test::coreml::writeModelFolder;
namespace fs = std::filesystem;

std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, MLMultiArrayDataType type,
                                     const std::vector<double>& values) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (size_t i = 0; i < values.size(); ++i) array->setValue(int64_t(i), values[i]);
    return array;
}

std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> out;
    for (int64_t i = 0; i < array.count(); ++i) out.push_back(array.value(i));
    return out;
}

std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& provider, const std::string& name) {
    auto value = provider.featureValue(name);
    if (!value) throw std::runtime_error("missing output " + name);
    return value->multiArrayValue();
}

MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
    std::map<std::string, MLFeatureValue> features;
    for (auto& [name, array] : arrays) features.emplace(name, MLFeatureValue(array));
    return MLDictionaryFeatureProvider(std::move(features));
}

class MLModelPredictionTest : public ::testing::Test {
protected:
    fs::path root_ = velnor::test::makeTempDir("coreml-predict");
};

// A decoder-shaped model: an embedding table picks a row by token id (int32
// input), the recurrent state advances by one, and the float16 input is
// doubled.
TEST_F(MLModelPredictionTest, RunsFloat32Float16AndInt32Features) {
    const auto table = torch::tensor({{0.f, 0.f, 0.f}, {1.f, 2.f, 3.f}, {4.f, 5.f, 6.f}});
    const auto folder = writeModelFolder(root_, "Decoder", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = inputs["targets"].long().view(-1)
    row = self.table.index_select(0, token).view(1, 1, 3)
    return {"decoder": row,
            "h_out": inputs["h_in"] + 1.0,
            "scaled": inputs["half"].float() * 2.0,
            "argmax": torch.argmax(row, dim=2)}
)",
                                         R"({
      "inputs": [
        {"name": "targets", "type": "int32", "shape": [1, 1]},
        {"name": "h_in", "type": "float32", "shape": [2, 1, 2]},
        {"name": "half", "type": "float16", "shape": [3]}
      ],
      "outputs": [
        {"name": "decoder", "type": "float32", "shape": [1, 1, 3]},
        {"name": "h_out", "type": "float32", "shape": [2, 1, 2]},
        {"name": "scaled", "type": "float16", "shape": [3]},
        {"name": "argmax", "type": "int32", "shape": [1, 1]}
      ]
    })",
                                         {{"table", table}});
    auto model = MLModel::load(folder);
    auto result = model->prediction(inputs({
        {"targets", filled({1, 1}, MLMultiArrayDataType::int32, {2})},
        {"h_in", filled({2, 1, 2}, MLMultiArrayDataType::float32, {0, 1, 2, 3})},
        {"half", filled({3}, MLMultiArrayDataType::float16, {0.5, 1.5, -3})},
        {"ignored", filled({1}, MLMultiArrayDataType::float32, {0})},
    }));

    EXPECT_EQ(result.featureNames(), (std::set<std::string>{"argmax", "decoder", "h_out", "scaled"}));
    EXPECT_EQ(valuesOf(*output(result, "decoder")), (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(output(result, "decoder")->shape(), (std::vector<int64_t>{1, 1, 3}));
    EXPECT_EQ(valuesOf(*output(result, "h_out")), (std::vector<double>{1, 2, 3, 4}));
    auto scaled = output(result, "scaled");
    EXPECT_EQ(scaled->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(valuesOf(*scaled), (std::vector<double>{1, 3, -6}));
    auto argmax = output(result, "argmax");
    EXPECT_EQ(argmax->dataType(), MLMultiArrayDataType::int32);  // int64 from the module, as declared
    EXPECT_EQ(valuesOf(*argmax), (std::vector<double>{2}));
}

TEST_F(MLModelPredictionTest, PaddedInputsReachTheModelByLogicalElement) {
    const auto folder = writeModelFolder(root_, "Sum", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    return {"rows": x.sum(dim=1), "copy": x * 1.0}
)",
                                         R"({
      "inputs": [{"name": "x", "type": "float32", "shape": [2, 3]}],
      "outputs": [{"name": "rows", "type": "float32", "shape": [2]},
                  {"name": "copy", "type": "float32", "shape": [2, 3]}]
    })");
    std::vector<float> storage = {1, 2, 3, 1000, 4, 5, 6, 1000};  // padding must not be read
    auto x = MLMultiArray::wrap(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1});
    auto result = MLModel::load(folder)->prediction(inputs({{"x", x}}));
    EXPECT_EQ(valuesOf(*output(result, "rows")), (std::vector<double>{6, 15}));
    EXPECT_EQ(valuesOf(*output(result, "copy")), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST_F(MLModelPredictionTest, RefusesInputsThatDoNotFitTheDescription) {
    const auto folder = writeModelFolder(root_, "Checked", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": inputs["fixed"] + inputs["ranged"].sum()}
)",
                                         R"({
      "inputs": [{"name": "fixed", "type": "float32", "shape": [1, 2]},
                 {"name": "ranged", "type": "float32", "shape": [1, 4], "shapeRange": [[1, 1], [2, 8]]}],
      "outputs": [{"name": "y", "type": "float32", "shape": [1, 2]}]
    })");
    auto model = MLModel::load(folder);
    const auto f32 = MLMultiArrayDataType::float32;
    struct Case {
        std::string name;
        std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
        std::string feature;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"accepted", {{"fixed", MLMultiArray::make({1, 2}, f32)}, {"ranged", MLMultiArray::make({1, 8}, f32)}}, ""},
        {"missing", {{"fixed", MLMultiArray::make({1, 2}, f32)}}, "ranged"},
        {"wrongShape", {{"fixed", MLMultiArray::make({2, 1}, f32)}, {"ranged", MLMultiArray::make({1, 2}, f32)}},
         "fixed"},
        {"wrongRank", {{"fixed", MLMultiArray::make({1, 2, 1}, f32)}, {"ranged", MLMultiArray::make({1, 2}, f32)}},
         "fixed"},
        {"outsideRange",
         {{"fixed", MLMultiArray::make({1, 2}, f32)}, {"ranged", MLMultiArray::make({1, 9}, f32)}}, "ranged"},
        {"wrongType",
         {{"fixed", MLMultiArray::make({1, 2}, MLMultiArrayDataType::float16)},
          {"ranged", MLMultiArray::make({1, 2}, f32)}},
         "fixed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.feature.empty()) {
            EXPECT_NO_THROW(model->prediction(inputs(c.arrays)));
            continue;
        }
        try {
            model->prediction(inputs(c.arrays));
            ADD_FAILURE() << "accepted";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), "core_ml");
            EXPECT_EQ(e.code(), static_cast<long long>(MLModelErrorCode::featureType));
            EXPECT_EQ(e.userInfo().at("feature"), c.feature) << e.description();
        }
    }
}

TEST_F(MLModelPredictionTest, ModelFailuresAreGenericErrors) {
    const auto folder = writeModelFolder(root_, "Broken", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    if bool(x.sum() > 0.0):
        return {"other": x}
    return {"y": x.view(7)}
)",
                                         R"({
      "inputs": [{"name": "x", "type": "float32", "shape": [2]}],
      "outputs": [{"name": "y", "type": "float32", "shape": [2]}]
    })");
    auto model = MLModel::load(folder);
    for (double v : {1.0, 0.0}) {  // a missing output, then a runtime error in the module
        try {
            model->prediction(inputs({{"x", filled({2}, MLMultiArrayDataType::float32, {v, 0})}}));
            ADD_FAILURE() << "no error";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.code(), static_cast<long long>(MLModelErrorCode::generic)) << e.description();
        }
    }
}

// The decoder-step pattern: the recurrent state is both input and output
// backing. The module swaps the two states so that writing one backing
// before reading the other would corrupt the result.
TEST_F(MLModelPredictionTest, OutputBackingsMayAliasInputs) {
    const auto folder = writeModelFolder(root_, "Swap", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"h_out": inputs["c_in"], "c_out": inputs["h_in"], "sum": inputs["h_in"] + inputs["c_in"]}
)",
                                         R"({
      "inputs": [{"name": "h_in", "type": "float32", "shape": [1, 3]},
                 {"name": "c_in", "type": "float32", "shape": [1, 3]}],
      "outputs": [{"name": "h_out", "type": "float32", "shape": [1, 3]},
                  {"name": "c_out", "type": "float32", "shape": [1, 3]},
                  {"name": "sum", "type": "float32", "shape": [1, 3]}]
    })");
    auto model = MLModel::load(folder);
    // h is padded (stride 4) so the backing write must honour strides.
    std::vector<float> hStorage = {1, 2, 3, -7};
    auto h = MLMultiArray::wrap(hStorage.data(), {1, 3}, MLMultiArrayDataType::float32, {4, 1});
    auto c = filled({1, 3}, MLMultiArrayDataType::float32, {10, 20, 30});
    MLPredictionOptions options;
    options.outputBackings = {{"h_out", h}, {"c_out", c}};

    auto result = model->prediction(inputs({{"h_in", h}, {"c_in", c}}), options);
    EXPECT_EQ(output(result, "h_out"), h);  // the caller's own arrays come back
    EXPECT_EQ(output(result, "c_out"), c);
    EXPECT_EQ(hStorage, (std::vector<float>{10, 20, 30, -7}));
    EXPECT_EQ(valuesOf(*c), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(valuesOf(*output(result, "sum")), (std::vector<double>{11, 22, 33}));

    // A second step continues from the written state.
    model->prediction(inputs({{"h_in", h}, {"c_in", c}}), options);
    EXPECT_EQ(valuesOf(*h), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(valuesOf(*c), (std::vector<double>{10, 20, 30}));
}

TEST_F(MLModelPredictionTest, OutputBackingsAreCheckedBeforeAnyIsWritten) {
    const auto folder = writeModelFolder(root_, "Two", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"a": inputs["x"] + 1.0, "b": inputs["x"] + 2.0}
)",
                                         R"({
      "inputs": [{"name": "x", "type": "float32", "shape": [2]}],
      "outputs": [{"name": "a", "type": "float32", "shape": [2]}, {"name": "b", "type": "float32", "shape": [2]}]
    })");
    auto model = MLModel::load(folder);
    auto x = filled({2}, MLMultiArrayDataType::float32, {1, 2});
    auto a = filled({2}, MLMultiArrayDataType::float32, {-1, -1});
    struct Case {
        std::string name;
        std::map<std::string, std::shared_ptr<MLMultiArray>> backings;
        std::string feature;
    };
    const std::vector<Case> cases = {
        {"wrongShape", {{"a", a}, {"b", MLMultiArray::make({3}, MLMultiArrayDataType::float32)}}, "b"},
        {"unknownName", {{"a", a}, {"z", MLMultiArray::make({2}, MLMultiArrayDataType::float32)}}, "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MLPredictionOptions options;
        options.outputBackings = c.backings;
        try {
            model->prediction(inputs({{"x", x}}), options);
            ADD_FAILURE() << "accepted";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.code(), static_cast<long long>(MLModelErrorCode::featureType));
            EXPECT_EQ(e.userInfo().at("feature"), c.feature);
        }
        EXPECT_EQ(valuesOf(*a), (std::vector<double>{-1, -1}));
    }

    // A backing of another element type receives converted values.
    auto halfBacking = MLMultiArray::make({2}, MLMultiArrayDataType::float16);
    MLPredictionOptions options;
    options.outputBackings = {{"b", halfBacking}};
    model->prediction(inputs({{"x", x}}), options);
    EXPECT_EQ(valuesOf(*halfBacking), (std::vector<double>{3, 4}));
}

// Outputs without a backing never share memory with an input or with the
// module: writing into them changes nothing else.
TEST_F(MLModelPredictionTest, UnbackedOutputsAreIndependentArrays) {
    const auto folder = writeModelFolder(root_, "Pass", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    return {"same": x, "view": x[0], "constant": self.bias, "fresh": x * 2.0, "fresh2": x * 3.0}
)",
                                         R"({
      "inputs": [{"name": "x", "type": "float32", "shape": [2, 2]}],
      "outputs": [{"name": "same", "type": "float32", "shape": [2, 2]},
                  {"name": "view", "type": "float32", "shape": [2]},
                  {"name": "constant", "type": "float32", "shape": [2]},
                  {"name": "fresh", "type": "float32", "shape": [2, 2]},
                  {"name": "fresh2", "type": "float32", "shape": [2, 2]}]
    })",
                                         {{"bias", torch::tensor({5.f, 6.f})}});
    auto model = MLModel::load(folder);
    auto x = filled({2, 2}, MLMultiArrayDataType::float32, {1, 2, 3, 4});
    auto result = model->prediction(inputs({{"x", x}}));
    for (const auto& name : {"same", "view", "constant", "fresh", "fresh2"}) {
        auto array = output(result, name);
        EXPECT_NE(array, x);
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, -100);
    }
    EXPECT_EQ(valuesOf(*x), (std::vector<double>{1, 2, 3, 4}));
    auto again = model->prediction(inputs({{"x", x}}));
    EXPECT_EQ(valuesOf(*output(again, "constant")), (std::vector<double>{5, 6}));
    EXPECT_EQ(valuesOf(*output(again, "fresh")), (std::vector<double>{2, 4, 6, 8}));
}

TEST_F(MLModelPredictionTest, ExternalInputMemoryIsReleasedOnceAfterPrediction) {
    const auto folder = writeModelFolder(root_, "Keep", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": inputs["x"]}
)",
                                         R"({
      "inputs": [{"name": "x", "type": "float32", "shape": [3]}],
      "outputs": [{"name": "y", "type": "float32", "shape": [3]}]
    })");
    auto model = MLModel::load(folder);
    int released = 0;
    auto* memory = new float[3]{7, 8, 9};
    std::shared_ptr<MLMultiArray> y;
    {
        auto x = MLMultiArray::wrap(memory, {3}, MLMultiArrayDataType::float32, {1}, [&](void* p) {
            ++released;
            delete[] static_cast<float*>(p);
        });
        y = output(model->prediction(inputs({{"x", x}})), "y");
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(valuesOf(*y), (std::vector<double>{7, 8, 9}));  // the output did not borrow the input
}

TEST_F(MLModelPredictionTest, ConcurrentPredictionsOnOneModel) {
    const auto folder = writeModelFolder(root_, "Affine", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": torch.matmul(inputs["x"], self.w) + 1.0}
)",
                                         R"({
      "inputs": [{"name": "x", "type": "float32", "shape": [1, 2]}],
      "outputs": [{"name": "y", "type": "float32", "shape": [1, 2]}]
    })",
                                         {{"w", torch::tensor({{0.f, 1.f}, {1.f, 0.f}})}});
    MLModelConfiguration configuration;
    configuration.cpuThreadCount = 1;
    auto model = MLModel::load(folder, configuration);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto x = filled({1, 2}, MLMultiArrayDataType::float32, {double(t), double(i)});
                auto y = output(model->prediction(inputs({{"x", x}})), "y");
                if (valuesOf(*y) != std::vector<double>{double(i) + 1, double(t) + 1}) ++failures[size_t(t)];
            }
            if (at::get_num_threads() != 1) ++failures[size_t(t)];
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, (std::vector<int>(4, 0)));
}

double processCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A one-thread configuration keeps the whole prediction on about one CPU:
// libtorch's own threads and OpenBLAS's pool both follow it. Measured as CPU
// time of the process over the predictions against their elapsed time, so
// a slow, loaded machine only makes the ratio smaller.
TEST_F(MLModelPredictionTest, AOneThreadPredictionUsesAboutOneCPU) {
    const auto folder = writeModelFolder(root_, "MatMuls", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    y = inputs["x"]
    for i in range(6):
        y = torch.matmul(y, self.w)
    return {"y": y}
)",
                                         R"({
      "inputs": [{"name": "x", "type": "float32", "shape": [384, 384]}],
      "outputs": [{"name": "y", "type": "float32", "shape": [384, 384]}]
    })",
                                         {{"w", torch::full({384, 384}, 1.0f / 384)}});
    MLModelConfiguration configuration;
    configuration.cpuThreadCount = 1;
    auto model = MLModel::load(folder, configuration);
    auto x = MLMultiArray::make({384, 384}, MLMultiArrayDataType::float32);
    model->prediction(inputs({{"x", x}}));  // warm up

    const double cpuBefore = processCPUSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) model->prediction(inputs({{"x", x}}));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = processCPUSeconds() - cpuBefore;
    EXPECT_LT(cpu, 1.5 * wall + 0.05) << cpu << " CPU seconds in " << wall << " s";
}

}  // namespace
