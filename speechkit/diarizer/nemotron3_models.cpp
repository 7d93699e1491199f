#include "speechkit/diarizer/nemotron3_models.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/accelerate/blas.h"
#include "platform/accelerate/half.h"
#include "speechkit/diarizer/diarizer_error.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/download_error.h"
#include "speechkit/shared/model_hub.h"
#include "speechkit/shared/model_names.h"
#include "speechkit/shared/repo.h"

namespace sondrel {

namespace fs = std::filesystem;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// The pre-encode projection's input width: eight 128-band mel frames.
constexpr int64_t kProjectionInputWidth = 1024;
constexpr float kMaskedAttentionBias = -30000.0f;

using Clock = std::chrono::steady_clock;
double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

const AppLogger& modelsLogger() {
    static const AppLogger logger("Nemotron3Models");
    return logger;
}

[[noreturn]] void loadFailed(std::string message) {
    throw Nemotron3Error(Nemotron3Error::Kind::modelLoadFailed, std::move(message));
}

std::optional<std::vector<uint8_t>> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::vector<float> floatsOf(const std::vector<uint8_t>& bytes) {
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const uint8_t* b = bytes.data() + 4 * i;
        const uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}

// Zero-filled, 64-byte aligned, contiguous.
std::shared_ptr<MLMultiArray> createZeroedDiarizerArray(std::vector<int64_t> shape, MLMultiArrayDataType type) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    const std::size_t bytes = std::max<std::size_t>(64, (std::size_t(count) * platform::coreml::elementSize(type) + 63) / 64 * 64);
    void* data = std::aligned_alloc(64, bytes);
    if (!data) throw DiarizerError(DiarizerError::Kind::memoryAllocationFailed);
    std::memset(data, 0, bytes);
    const auto strides = MLMultiArray::contiguousStrides(shape);
    return MLMultiArray::wrap(data, std::move(shape), type, strides, [](void* p) { std::free(p); });
}

MLMultiArrayDataType declaredOutputType(const platform::coreml::MLModel& model, const std::string& name) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    const auto it = outputs.find(name);
    if (it == outputs.end() || it->second.type != platform::coreml::MLFeatureType::multiArray)
        return MLMultiArrayDataType::float16;
    return it->second.multiArrayConstraint.dataType;
}

// The type the model declares for an input (float32 when it declares none):
// the platform layer takes inputs only in their declared type.
MLMultiArrayDataType declaredInputType(const platform::coreml::MLModel& model, const std::string& name) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto it = inputs.find(name);
    if (it == inputs.end() || it->second.type != platform::coreml::MLFeatureType::multiArray)
        return MLMultiArrayDataType::float32;
    return it->second.multiArrayConstraint.dataType;
}

void copyInto(MLMultiArray& array, const float* source, std::size_t sourceCount) {
    const std::size_t moved = std::min<std::size_t>(std::size_t(array.count()), sourceCount);
    if (array.dataType() == MLMultiArrayDataType::float16) {
        auto* out = static_cast<platform::accelerate::Half*>(array.dataPointer());
        platform::accelerate::convertFloatToHalf(source, out, moved);
        std::fill(out + moved, out + array.count(), platform::accelerate::Half(0));
        return;
    }
    float* out = static_cast<float*>(array.dataPointer());
    std::copy_n(source, moved, out);
    std::fill(out + moved, out + array.count(), 0.0f);
}

void setInt(MLMultiArray& array, int64_t value) { static_cast<int32_t*>(array.dataPointer())[0] = int32_t(value); }

}  // namespace

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      platform::coreml::MLComputeUnits computeUnits) {
    return load(config, directory, computeUnits, directory / config.modelFileName);
}

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      platform::coreml::MLComputeUnits computeUnits, const fs::path& modelURL) {
    const auto start = Clock::now();
    // Compiled models only: this platform has no model compiler, so a
    // ".mlpackage" beside it cannot stand in.
    std::error_code error;
    if (!fs::is_directory(modelURL, error))
        loadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " + modelURL.parent_path().string());
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto model = platform::coreml::MLModel::load(modelURL, configuration);

    const auto silenceBytes = readBytes(directory / "learnable_sil_emb.bin");
    if (!silenceBytes) loadFailed("Missing learnable_sil_emb.bin in " + directory.string());
    if (int64_t(silenceBytes->size() / 4) != config.preEncoderDims)
        loadFailed("learnable_sil_emb.bin has " + std::to_string(silenceBytes->size() / 4) + " floats, expected " +
                   std::to_string(config.preEncoderDims));
    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        const auto bytes = readBytes(directory / "pre_encode_proj_t.bin");
        if (!bytes || bytes->size() != std::size_t(kProjectionInputWidth * 512 * 4))
            loadFailed("Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + directory.string());
        projection = floatsOf(*bytes);
    }
    const double seconds = secondsBetween(start, Clock::now());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    modelsLogger().info(std::string("Loaded Nemotron 3 diarization model in ") + text + "s");
    return Nemotron3Models(config, std::move(model), floatsOf(*silenceBytes), std::move(projection), seconds);
}

void Nemotron3Models::invalidateStaleCache(const fs::path& repositoryFolder) {
    std::error_code error;
    if (!fs::exists(repositoryFolder, error)) return;
    std::optional<std::string> marker;
    if (auto bytes = readBytes(repositoryFolder / std::string(ModelNames::Nemotron3::weightsVersionFile))) {
        std::string text(bytes->begin(), bytes->end());
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        marker = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    }
    const std::string expected(ModelNames::Nemotron3::weightsVersion);
    if (marker && *marker == expected) return;
    modelsLogger().info("Cached Nemotron 3 models are from " + marker.value_or("an earlier release") + "; replacing with " +
                        expected + ".");
    fs::remove_all(repositoryFolder);  // a failing delete ends the load
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     platform::coreml::MLComputeUnits computeUnits) {
    const fs::path root = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path repository = root / "nemotron-3-diarization";
    const std::string subPath = config.hubSubdirectory() + "/" + config.modelFileName;
    invalidateStaleCache(repository);
    std::vector<std::string> missing;
    std::error_code error;
    if (!fs::exists(repository / subPath / ModelHub::kCompiledModelMarker, error)) missing.push_back(subPath);
    std::vector<std::string> weights{std::string(ModelNames::Nemotron3::silenceEmbeddingFile)};
    if (config.splitGraph) weights.emplace_back(ModelNames::Nemotron3::preEncodeProjectionFile);
    for (const auto& name : weights)
        if (!fs::exists(repository / name, error)) missing.push_back(name);
    if (!missing.empty()) {
        // Downloads are not part of this build, online or not.
        throw DownloadError::networkDisabled("download(" + repo::folderName(Repo::nemotron3Diarization) + "/" +
                                             (missing.front() == subPath ? subPath : std::string()) + ")");
    }
    {
        const fs::path marker = repository / std::string(ModelNames::Nemotron3::weightsVersionFile);
        const fs::path temporary = marker.string() + ".tmp";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << ModelNames::Nemotron3::weightsVersion << "\n";
        out.close();
        if (out) fs::rename(temporary, marker, error);  // a failing write is ignored
    }
    const fs::path modelURL = repository / subPath;
    // The model folder sits below the weights: load it from there, weights beside the repository root.
    auto models = load(config, repository, computeUnits, modelURL);
    return models;
}

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::coreml::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration) {
    const int64_t E = config.preEncoderDims, S = config.numSpeakers, P = config.packedFrames();
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    chunkArray_ = createZeroedDiarizerArray({1, config.chunkMelFrames(), config.melFeatures},
                                            declaredInputType(*model_, "chunk"));
    chunkLengthArray_ = createZeroedDiarizerArray({1}, i32);
    spkcacheArray_ = createZeroedDiarizerArray({1, config.spkcacheLen, E}, declaredInputType(*model_, "spkcache"));
    spkcacheLengthArray_ = createZeroedDiarizerArray({1}, i32);
    fifoArray_ = createZeroedDiarizerArray({1, config.fifoLen, E}, declaredInputType(*model_, "fifo"));
    fifoLengthArray_ = createZeroedDiarizerArray({1}, i32);
    if (config.splitGraph) {
        packedArray_ = createZeroedDiarizerArray({1, P, E}, declaredInputType(*model_, "packed"));
        attnBiasArray_ = MLMultiArray::make({1, 1, 1, P}, f32);
        outputMaskArray_ = MLMultiArray::make({1, P, 1}, f32);
    }
    predsBacking_ = MLMultiArray::make({1, P, S}, declaredOutputType(*model_, "speaker_preds"));
    hiresBacking_ =
        MLMultiArray::make({1, P * config.upsampleFactor, S}, declaredOutputType(*model_, "speaker_preds_10ms"));
    predictionOptions_.outputBackings["speaker_preds"] = predsBacking_;
    predictionOptions_.outputBackings["speaker_preds_10ms"] = hiresBacking_;
    if (!config.splitGraph) {
        embsBacking_ = MLMultiArray::make({1, config.chunkEncFrames(), E}, declaredOutputType(*model_, "chunk_pre_encode_embs"));
        predictionOptions_.outputBackings["chunk_pre_encode_embs"] = embsBacking_;
    }
}

MLDictionaryFeatureProvider Nemotron3Models::predict(const platform::coreml::MLFeatureProvider& input) {
    try {
        return model_->prediction(input, predictionOptions_);
    } catch (const std::exception& error) {
        if (predictionOptions_.outputBackings.empty()) throw;
        modelsLogger().warning(std::string("Output backings rejected (") + error.what() + "); retrying without them");
        predictionOptions_.outputBackings.clear();  // for good: later chunks run without them
        return model_->prediction(input, predictionOptions_);
    }
}

std::vector<float> Nemotron3Models::readOutput(const MLDictionaryFeatureProvider& result, const char* name,
                                               const std::shared_ptr<MLMultiArray>& backing) {
    if (auto value = result.featureValue(name); value && value->multiArrayValue())
        return floatArray(*value->multiArrayValue());
    if (backing) return floatArray(*backing);
    throw Nemotron3Error(Nemotron3Error::Kind::inferenceFailed, std::string("Missing ") + name + " output");
}

Nemotron3Models::Output Nemotron3Models::run(const std::vector<float>& chunk, int64_t chunkLength,
                                             const Nemotron3StreamingState& state, const Nemotron3Config& config) {
    const auto start = Clock::now();
    copyInto(*chunkArray_, chunk.data(), chunk.size());
    copyInto(*spkcacheArray_, state.spkcache.data(), state.spkcache.size());
    copyInto(*fifoArray_, state.fifo.data(), state.fifo.size());
    setInt(*chunkLengthArray_, chunkLength);
    setInt(*spkcacheLengthArray_, state.spkcacheLength);
    setInt(*fifoLengthArray_, state.fifoLength);
    const MLDictionaryFeatureProvider input({
        {"chunk", MLFeatureValue(chunkArray_)},
        {"chunk_lengths", MLFeatureValue(chunkLengthArray_)},
        {"spkcache", MLFeatureValue(spkcacheArray_)},
        {"spkcache_lengths", MLFeatureValue(spkcacheLengthArray_)},
        {"fifo", MLFeatureValue(fifoArray_)},
        {"fifo_lengths", MLFeatureValue(fifoLengthArray_)},
    });
    Output output;
    const auto prepared = Clock::now();
    output.inputPrepSeconds = secondsBetween(start, prepared);
    const auto result = predict(input);
    const auto predicted = Clock::now();
    output.predictSeconds = secondsBetween(prepared, predicted);
    output.predictions = readOutput(result, "speaker_preds", predictionOptions_.outputBackings.empty() ? nullptr : predsBacking_);
    output.highResPredictions =
        readOutput(result, "speaker_preds_10ms", predictionOptions_.outputBackings.empty() ? nullptr : hiresBacking_);
    if (auto value = result.featureValue("chunk_pre_encode_embs"); value && value->multiArrayValue()) {
        output.chunkEmbeddings = floatArray(*value->multiArrayValue());
    } else if (!predictionOptions_.outputBackings.empty() && embsBacking_) {
        output.chunkEmbeddings = floatArray(*embsBacking_);
    } else {
        throw Nemotron3Error(Nemotron3Error::Kind::inferenceFailed, "Missing chunk_pre_encode_embs output");
    }
    output.chunkLength = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
    output.readbackSeconds = secondsBetween(predicted, Clock::now());
    return output;
}

Nemotron3Models::Output Nemotron3Models::runSplit(const std::vector<float>& chunk, int64_t chunkLength,
                                                  const Nemotron3StreamingState& state, const Nemotron3Config& config) {
    if (!packedArray_ || !attnBiasArray_ || !outputMaskArray_ || !preEncodeProjection_)
        throw Nemotron3Error(Nemotron3Error::Kind::invalidState, "runSplit called on a non-split configuration");
    const auto start = Clock::now();
    const int64_t E = config.preEncoderDims, rows = config.chunkEncFrames(), P = config.packedFrames();
    std::vector<float> features(std::size_t(rows * kProjectionInputWidth), 0.0f);
    std::copy_n(chunk.begin(), std::min(chunk.size(), features.size()), features.begin());
    std::vector<float> embeddings(std::size_t(rows * E), 0.0f);
    platform::accelerate::sgemm(platform::accelerate::Transpose::no, platform::accelerate::Transpose::no, int(rows),
                                int(E), int(kProjectionInputWidth), 1.0f, features.data(), int(kProjectionInputWidth),
                                preEncodeProjection_->data(), int(E), 0.0f, embeddings.data(), int(E));
    const int64_t chunkEnc = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
    std::vector<float> packedRows(std::size_t(P * E), 0.0f);
    float* packed = packedRows.data();
    int64_t n = 0;
    auto pack = [&](const float* source, int64_t count) {
        std::copy_n(source, count * E, packed + n * E);
        n += count;
    };
    pack(state.spkcache.data(), state.spkcacheLength);
    pack(state.fifo.data(), state.fifoLength);
    pack(embeddings.data(), std::min(chunkEnc, rows));
    copyInto(*packedArray_, packedRows.data(), packedRows.size());
    for (int64_t i = 0; i < P; ++i) {
        attnBiasArray_->setValue(i, i < n ? 0.0 : double(kMaskedAttentionBias));
        outputMaskArray_->setValue(i, i < n ? 1.0 : 0.0);
    }
    const MLDictionaryFeatureProvider input({
        {"packed", MLFeatureValue(packedArray_)},
        {"attn_bias", MLFeatureValue(attnBiasArray_)},
        {"output_mask", MLFeatureValue(outputMaskArray_)},
    });
    Output output;
    const auto prepared = Clock::now();
    output.inputPrepSeconds = secondsBetween(start, prepared);
    const auto result = predict(input);
    const auto predicted = Clock::now();
    output.predictSeconds = secondsBetween(prepared, predicted);
    output.predictions = readOutput(result, "speaker_preds", predictionOptions_.outputBackings.empty() ? nullptr : predsBacking_);
    output.highResPredictions =
        readOutput(result, "speaker_preds_10ms", predictionOptions_.outputBackings.empty() ? nullptr : hiresBacking_);
    output.chunkEmbeddings = std::move(embeddings);
    output.chunkLength = chunkEnc;
    output.readbackSeconds = secondsBetween(predicted, Clock::now());
    return output;
}

std::vector<float> Nemotron3Models::floatArray(const MLMultiArray& array) {
    const int64_t count = array.count();
    std::vector<float> out(static_cast<std::size_t>(count));
    if (count == 0) return out;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    auto slowPath = [&] {
        for (int64_t i = 0; i < count; ++i) out[std::size_t(i)] = float(array.value(i));  // row-major by linear index
        return out;
    };
    const auto type = array.dataType();
    if (strides.empty() || strides.back() != 1 ||
        (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16))
        return slowPath();
    // Rows of the last two dimensions when every leading one is 1, else one
    // row of everything when the layout is contiguous.
    int64_t rows = 1, columns = count, rowStride = count;
    const std::size_t rank = shape.size();
    if (rank >= 2 && std::all_of(shape.begin(), shape.end() - 2, [](int64_t d) { return d == 1; })) {
        rows = shape[rank - 2];
        columns = shape[rank - 1];
        rowStride = strides[rank - 2];
    } else if (strides != MLMultiArray::contiguousStrides(shape)) {
        return slowPath();
    }
    const std::size_t spanned = std::size_t((rows - 1) * rowStride + columns);
    const float* source = static_cast<const float*>(array.dataPointer());
    std::vector<float> widened;
    if (type == MLMultiArrayDataType::float16) {
        widened.resize(spanned);
        platform::accelerate::convertHalfToFloat(static_cast<const platform::accelerate::Half*>(array.dataPointer()),
                                                 widened.data(), spanned);
        source = widened.data();
    }
    for (int64_t row = 0; row < rows; ++row)
        std::copy_n(source + row * rowStride, columns, out.begin() + row * columns);
    return out;
}

}  // namespace sondrel
