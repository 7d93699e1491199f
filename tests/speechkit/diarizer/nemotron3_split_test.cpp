// The split-graph chunk (the pre-encode projection on the CPU and one packed
// sequence into the network) over a tiny model that echoes what it was
// given, and the read-back of outputs in every layout a model may hand over.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/coreml/model.h"
#include "platform/foundation/uuid.h"
#include "speechkit/diarizer/nemotron3_models.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speechkit/diarizer/nemotron3_fixture.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr int64_t kPacked = 436;  // 264 cache + 40 FIFO + 132 chunk rows

fs::path temporaryFolder(const std::string& name) {
    return fs::temp_directory_path() / ("velnor-" + name + "-" + platform::foundation::UUID::random().uuidString());
}

void writeFloats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
}

// Per packed row: lane 0 the row's first value, lane 1 the row's sum, lane 2
// the attention bias, lane 3 the output mask; the 10 ms output repeats each
// row eight times.
struct SplitModel {
    fs::path folder = temporaryFolder("nemotron3-split");
    Nemotron3Config config = *Nemotron3Config::preset("c128-split");

    explicit SplitModel(int64_t projectionFloats = 1024 * 512) {
        const std::string forward = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    packed = inputs["packed"].reshape(436, 512)
    preds = torch.zeros([1, 436, 8], dtype=6)
    preds[0, :, 0] = packed[:, 0]
    preds[0, :, 1] = packed.sum(1)
    preds[0, :, 2] = inputs["attn_bias"].reshape(436)
    preds[0, :, 3] = inputs["output_mask"].reshape(436)
    hires = preds.repeat_interleave(8, 1)
    return {"speaker_preds": preds.half(), "speaker_preds_10ms": hires.half()}
)";
        const std::string description = R"({
  "inputs": [
    {"name": "packed", "type": "float32", "shape": [1, 436, 512]},
    {"name": "attn_bias", "type": "float32", "shape": [1, 1, 1, 436]},
    {"name": "output_mask", "type": "float32", "shape": [1, 436, 1]}
  ],
  "outputs": [
    {"name": "speaker_preds", "type": "float16", "shape": [1, 436, 8]},
    {"name": "speaker_preds_10ms", "type": "float16", "shape": [1, 3488, 8]}
  ]
})";
        fs::create_directories(folder);
        velnor::test::coreml::writeModelFolder(folder, "Nemotron3Diarizer_c128_split", forward, description);
        writeFloats(folder / "learnable_sil_emb.bin", std::vector<float>(512, -1.0f));
        // Embedding value j = feature j + 2 x feature (512 + j): a projection
        // read with the wrong leading dimension or transposed gives others.
        std::vector<float> projection(std::size_t(projectionFloats), 0.0f);
        for (std::size_t j = 0; j < 512 && 512 + j < projection.size() / 512; ++j) {
            projection[j * 512 + j] = 1.0f;
            projection[(512 + j) * 512 + j] = 2.0f;
        }
        writeFloats(folder / "pre_encode_proj_t.bin", projection);
    }
    ~SplitModel() { fs::remove_all(folder); }
    Nemotron3Models load() const { return Nemotron3Models::load(config, folder, MLComputeUnits::cpuOnly); }
};

// Mel features whose projected row r starts with r + 3 (feature 0 = r + 1,
// feature 512 = 1) and has 4 more ones further in, summing to r + 7.
std::vector<float> chunkFeatures(const Nemotron3Config& c) {
    std::vector<float> features(std::size_t(c.chunkMelFrames() * c.melFeatures), 0.0f);
    for (int64_t r = 0; r < c.chunkEncFrames(); ++r) {
        float* row = features.data() + r * 1024;
        row[0] = float(r + 1);
        row[512] = 1.0f;
        row[7] = 4.0f;
    }
    return features;
}

TEST(Nemotron3Split, AFinalShortChunkPacksItsRowsAndMasksTheRest) {
    SplitModel fixture;
    auto models = fixture.load();
    ASSERT_TRUE(models.preEncodeProjection());
    const Nemotron3StreamingState empty(fixture.config);
    const auto output = models.runSplit(chunkFeatures(fixture.config), 101, empty, fixture.config);

    EXPECT_EQ(output.chunkLength, 13);  // ceil(101 / 8)
    ASSERT_EQ(output.predictions.size(), std::size_t(kPacked * 8));
    ASSERT_EQ(output.highResPredictions.size(), std::size_t(kPacked * 8 * 8));
    for (int64_t r = 0; r < kPacked; ++r) {
        SCOPED_TRACE(r);
        const float* p = output.predictions.data() + r * 8;
        if (r < 13) {
            EXPECT_EQ(p[0], float(r + 3));
            EXPECT_EQ(p[1], float(r + 7));
            EXPECT_EQ(p[2], 0.0f);
            EXPECT_EQ(p[3], 1.0f);
        } else {
            EXPECT_EQ(p[0], 0.0f);
            EXPECT_EQ(p[1], 0.0f);
            EXPECT_EQ(p[2], -30000.0f);
            EXPECT_EQ(p[3], 0.0f);
        }
        EXPECT_EQ(output.highResPredictions[std::size_t((r * 8 + 7) * 8)], p[0]);
    }
    // Every projected row comes back, also those beyond the valid length.
    ASSERT_EQ(output.chunkEmbeddings.size(), std::size_t(132 * 512));
    for (int64_t r = 0; r < 132; ++r) {
        EXPECT_EQ(output.chunkEmbeddings[std::size_t(r * 512)], float(r + 3)) << r;
        EXPECT_EQ(output.chunkEmbeddings[std::size_t(r * 512 + 7)], 4.0f) << r;
        EXPECT_EQ(output.chunkEmbeddings[std::size_t(r * 512 + 1)], 0.0f) << r;
    }
}

TEST(Nemotron3Split, CacheThenFifoThenChunkRowsAreUpToTheirLengthsOnly) {
    SplitModel fixture;
    auto models = fixture.load();
    Nemotron3StreamingState state(fixture.config);
    state.spkcacheLength = 2;
    state.fifoLength = 3;
    for (int64_t r = 0; r < 3; ++r) state.spkcache[std::size_t(r * 512)] = float(100 + r);  // row 2 is past the length
    for (int64_t r = 0; r < 4; ++r) state.fifo[std::size_t(r * 512)] = float(200 + r);      // row 3 too
    const auto output = models.runSplit(chunkFeatures(fixture.config), 1056, state, fixture.config);
    EXPECT_EQ(output.chunkLength, 132);
    const std::vector<float> expectedHead{100, 101, 200, 201, 202, 3, 4};
    for (std::size_t r = 0; r < expectedHead.size(); ++r) EXPECT_EQ(output.predictions[r * 8], expectedHead[r]) << r;
    const int64_t n = 2 + 3 + 132;
    EXPECT_EQ(output.predictions[std::size_t((n - 1) * 8)], float(131 + 3));
    EXPECT_EQ(output.predictions[std::size_t((n - 1) * 8 + 3)], 1.0f);
    EXPECT_EQ(output.predictions[std::size_t(n * 8 + 2)], -30000.0f);
    EXPECT_EQ(output.predictions[std::size_t(n * 8 + 3)], 0.0f);

    // The arrays are reused: a later, emptier chunk leaves nothing behind.
    const auto later = models.runSplit(chunkFeatures(fixture.config), 8, Nemotron3StreamingState(fixture.config),
                                       fixture.config);
    EXPECT_EQ(later.predictions[0], 3.0f);
    EXPECT_EQ(later.predictions[8], 0.0f);
    EXPECT_EQ(later.predictions[8 + 2], -30000.0f);
}

TEST(Nemotron3Split, OnlyASplitSetRunsTheSplitGraphAndItNeedsTheWholeProjection) {
    const fs::path monolithic = test::writeNemotron3Fixture(temporaryFolder("nemotron3-monolithic"));
    const auto fast128 = *Nemotron3Config::preset("fast128");
    auto models = Nemotron3Models::load(fast128, monolithic, MLComputeUnits::cpuOnly);
    try {
        models.runSplit(std::vector<float>(135168, 0.0f), 8, Nemotron3StreamingState(fast128), fast128);
        ADD_FAILURE() << "a monolithic set ran the split graph";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.kind(), Nemotron3Error::Kind::invalidState);
        EXPECT_EQ(error.detail(), "runSplit called on a non-split configuration");
    }
    fs::remove_all(monolithic);

    SplitModel shortProjection(1024 * 512 - 1);
    try {
        shortProjection.load();
        ADD_FAILURE() << "a projection one float short was loaded";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.detail(), "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " +
                                      shortProjection.folder.string());
    }
}

// Outputs as a model may hand them over: rows with gaps between them in
// float16 and float32, a transposed view, strided arrays with a leading
// dimension over 1, contiguous ones and another element type. Every element
// the layout does not address holds +inf, so reading one shows.
TEST(Nemotron3Models, OutputsReadBackInRowMajorOrderWhateverTheirLayout) {
    struct Case {
        const char* name;
        std::vector<int64_t> shape, strides;
        MLMultiArrayDataType type;
    };
    const auto f16 = MLMultiArrayDataType::float16, f32 = MLMultiArrayDataType::float32;
    const std::vector<Case> cases{
        {"float16 rows with gaps", {1, 3, 4}, {30, 10, 1}, f16},
        {"float16 rows with gaps, rank 4", {1, 1, 2, 3}, {16, 16, 8, 1}, f16},
        {"float16 one wide row", {1, 1, 5}, {64, 64, 1}, f16},
        {"float32 rows with gaps", {1, 3, 4}, {30, 10, 1}, f32},
        {"float16 transposed", {1, 3, 4}, {12, 1, 3}, f16},
        {"float16 strided, leading dimension 2", {2, 3, 4}, {30, 10, 1}, f16},
        {"float16 contiguous, leading dimension 2", {2, 3, 4}, {12, 4, 1}, f16},
        {"float32 rank 1", {5}, {1}, f32},
        {"int32 rows with gaps", {1, 2, 2}, {8, 4, 1}, MLMultiArrayDataType::int32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto array = MLMultiArray::make(c.shape, c.type, c.strides);
        const std::size_t slots = array->storageBytes() / platform::coreml::elementSize(c.type);
        for (std::size_t i = 0; i < slots; ++i) {
            if (c.type == f16) static_cast<uint16_t*>(array->dataPointer())[i] = 0x7c00;
            if (c.type == f32) static_cast<float*>(array->dataPointer())[i] = INFINITY;
            if (c.type == MLMultiArrayDataType::int32) static_cast<int32_t*>(array->dataPointer())[i] = 1 << 30;
        }
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, double(i) * 0.5 - 3);
        const auto floats = Nemotron3Models::floatArray(*array);
        ASSERT_EQ(int64_t(floats.size()), array->count());
        for (int64_t i = 0; i < array->count(); ++i) {
            const float expected = c.type == MLMultiArrayDataType::int32 ? float(int32_t(double(i) * 0.5 - 3))
                                                                         : float(double(i) * 0.5 - 3);
            EXPECT_EQ(floats[std::size_t(i)], expected) << i;
        }
    }
    EXPECT_TRUE(Nemotron3Models::floatArray(*MLMultiArray::make({1, 0, 3}, f16)).empty());
}

}  // namespace
}  // namespace sondrel
