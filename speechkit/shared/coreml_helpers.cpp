#include "speechkit/shared/coreml_helpers.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace sondrel {

MLArrayCache& MLArrayCache::shared() {
    static MLArrayCache* cache = new MLArrayCache;
    return *cache;
}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    {
        std::lock_guard lock(mu_);
        auto it = cache_.find(CacheKey{shape, dataType});
        if (it != cache_.end() && !it->second.empty()) {
            auto array = std::move(it->second.back());
            it->second.pop_back();
            return array;
        }
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

namespace {
void zero(MLMultiArray& array) {
    if (array.isContiguous()) {
        std::memset(array.dataPointer(), 0, array.storageBytes());
        return;
    }
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}
}  // namespace

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
    if (!array) return;
    std::lock_guard lock(mu_);
    CacheKey key{array->shape(), array->dataType()};
    const std::size_t keys = cache_.size();
    const std::size_t limit = keys >= 2 ? maxCacheSize / keys : maxCacheSize;
    auto it = cache_.find(key);
    const std::size_t existing = it == cache_.end() ? 0 : it->second.size();
    if (existing >= limit) return;  // dropped
    zero(*array);
    cache_[std::move(key)].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>>& shapes) {
    const std::size_t n = shapes.size();
    if (n == 0) return;
    const std::size_t perPair = n == 1 ? 5 : std::min<std::size_t>(5, maxCacheSize / n);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<std::shared_ptr<MLMultiArray>> made;
        try {
            for (std::size_t i = 0; i < perPair; ++i) made.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (...) {
            continue;  // this pair stays as it was
        }
        std::lock_guard lock(mu_);
        cache_[CacheKey{shape, dataType}] = std::move(made);
    }
}

void MLArrayCache::clear() {
    std::map<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>> old;
    {
        std::lock_guard lock(mu_);
        old.swap(cache_);
    }
}

std::size_t MLArrayCache::cachedCount(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mu_);
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mu_);
    return cache_.size();
}

namespace MLModelConfigurationUtils {
MLModelConfiguration defaultConfiguration(MLComputeUnits computeUnits) {
    MLModelConfiguration c;
    c.computeUnits = computeUnits;
    c.allowLowPrecisionAccumulationOnGPU = true;
    return c;
}
}  // namespace MLModelConfigurationUtils

void fill(MLMultiArray& array, double number) {
    const int64_t n = array.count();
    if (array.dataType() == MLMultiArrayDataType::float32) {
        const float v = static_cast<float>(number);
        auto* p = static_cast<float*>(array.dataPointer());
        if (array.isContiguous()) {
            std::fill(p, p + n, v);
        } else {
            for (int64_t i = 0; i < n; ++i) p[array.storageOffset(i)] = v;
        }
    } else if (array.dataType() == MLMultiArrayDataType::int32) {
        int32_t v = 0;
        if (std::isnan(number)) v = 0;
        else if (number >= static_cast<double>(std::numeric_limits<int32_t>::max())) v = std::numeric_limits<int32_t>::max();
        else if (number <= static_cast<double>(std::numeric_limits<int32_t>::min())) v = std::numeric_limits<int32_t>::min();
        else v = static_cast<int32_t>(number);
        auto* p = static_cast<int32_t*>(array.dataPointer());
        if (array.isContiguous()) {
            std::fill(p, p + n, v);
        } else {
            for (int64_t i = 0; i < n; ++i) p[array.storageOffset(i)] = v;
        }
    }
}

platform::coreml::MLDictionaryFeatureProvider compatPrediction(const MLModel& model,
                                                               const platform::coreml::MLFeatureProvider& input,
                                                               const MLPredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sondrel
