#pragma once

// Small helpers between the engines and the model layer: a process-wide
// pool of reusable input arrays, the default model configuration, an
// element fill and the prediction wrapper.

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/coreml/model.h"
#include "speechkit/shared/ane_memory.h"

namespace sondrel {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLPredictionOptions;

// Free lists of zeroed arrays per (shape, data type), last in first out.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<int64_t> shape;
        MLMultiArrayDataType dataType;
        auto operator<=>(const CacheKey&) const = default;
    };
    static constexpr int maxCacheSize = 100;

    static MLArrayCache& shared();
    MLArrayCache() = default;
    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // A zeroed array of the shape and type: a cached one, else a new one.
    std::shared_ptr<MLMultiArray> getArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);
    // Zeroes and keeps the array while its key is under its share of 100;
    // the caller must not touch it afterwards.
    void returnArray(std::shared_ptr<MLMultiArray> array);
    // Replaces each pair's list with up to five new arrays; failures skip.
    void prewarm(const std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>>& shapes);
    void clear();

    // For inspection: the free-list length of a key (0 when absent) and
    // the number of keys.
    std::size_t cachedCount(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) const;
    std::size_t keyCount() const;

private:
    mutable std::mutex mu_;
    std::map<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>> cache_;
};

namespace MLModelConfigurationUtils {
// The given compute units, low-precision accumulation allowed.
MLModelConfiguration defaultConfiguration(MLComputeUnits computeUnits);
}  // namespace MLModelConfigurationUtils

// Writes the number into every element of a float32 (as a float) or int32
// (truncated) array, by logical element; other types stay unchanged.
void fill(MLMultiArray& array, double number);

// The model's prediction, errors unchanged.
platform::coreml::MLDictionaryFeatureProvider compatPrediction(const MLModel& model,
                                                               const platform::coreml::MLFeatureProvider& input,
                                                               const MLPredictionOptions& options = {});

}  // namespace sondrel
