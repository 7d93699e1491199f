#include "speechkit/shared/ane_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/accelerate/half.h"
#include "speechkit/diarizer/diarizer_error.h"

namespace sondrel {

namespace {

const char* kindName(ANEMemoryError::Kind kind) {
    switch (kind) {
        case ANEMemoryError::Kind::allocationFailed: return "allocationFailed";
        case ANEMemoryError::Kind::invalidShape: return "invalidShape";
        case ANEMemoryError::Kind::unsupportedDataType: return "unsupportedDataType";
    }
    return "invalidShape";
}

bool anyNegative(const std::vector<int64_t>& v) {
    return std::any_of(v.begin(), v.end(), [](int64_t x) { return x < 0; });
}

int64_t product(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// One past the furthest element a shape and strides address (0 when empty).
int64_t addressedExtent(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    int64_t last = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 0) return 0;
        last += (shape[k] - 1) * strides[k];
    }
    return last + 1;
}

// The first-stride extent the layout rules use (0 for rank 0).
int64_t leadingExtent(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    if (shape.empty()) return 0;
    return strides[0] * shape[0];
}

// Storage offset of the first element of each innermost row, in row-major
// order of the outer indices.
template <class Fn>
void forEachRow(const MLMultiArray& a, Fn&& fn) {
    const auto& shape = a.shape();
    if (shape.empty()) {
        fn(int64_t{0}, int64_t{0});
        return;
    }
    const int64_t inner = shape.back();
    if (inner == 0) return;
    const int64_t rows = a.count() / inner;
    for (int64_t r = 0; r < rows; ++r) fn(r, a.storageOffset(r * inner));
}

}  // namespace

ANEMemoryError::ANEMemoryError(Kind kind) : Error(kindName(kind)), kind_(kind) {}

namespace ANEMemoryUtils {

std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape) {
    const std::size_t n = shape.size();
    if (n == 0) return {};
    std::vector<int64_t> strides(n, 1);
    const int64_t last = shape[n - 1];
    int64_t stride = (last + aneTileSize - 1) / aneTileSize * aneTileSize;
    for (std::size_t k = n - 1; k-- > 0;) {
        strides[k] = stride;
        stride *= shape[k];
    }
    return strides;
}

std::size_t getElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                                 bool zeroClear) {
    if (anyNegative(shape)) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const auto strides = calculateOptimalStrides(shape);
    const std::size_t es = getElementSize(dataType);
    const int64_t elements = leadingExtent(shape, strides);
    if (elements < 0 || static_cast<uint64_t>(elements) > std::numeric_limits<std::size_t>::max() / es - aneAlignment)
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    std::size_t bytes = static_cast<std::size_t>(elements) * es;
    bytes = std::max<std::size_t>(aneAlignment, (bytes + aneAlignment - 1) / aneAlignment * aneAlignment);

    void* block = std::aligned_alloc(aneAlignment, bytes);
    if (!block) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    if (zeroClear) std::memset(block, 0, bytes);
    try {
        return MLMultiArray::wrap(block, shape, dataType, strides, [](void* p) { std::free(p); });
    } catch (...) {
        std::free(block);
        throw;
    }
}

std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source, int64_t offset,
                                                 const std::vector<int64_t>& shape,
                                                 const std::optional<std::vector<int64_t>>& strides) {
    const std::vector<int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (!source || offset < 0 || anyNegative(shape) || anyNegative(viewStrides) || viewStrides.size() != shape.size())
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const int64_t es = static_cast<int64_t>(getElementSize(source->dataType()));
    const int64_t viewExtent = std::max(leadingExtent(shape, viewStrides), addressedExtent(shape, viewStrides));
    // Never past the memory the source really covers.
    const int64_t sourceExtent = std::min(leadingExtent(source->shape(), source->strides()),
                                          static_cast<int64_t>(source->storageBytes()) / es);
    if ((offset + viewExtent) * es > sourceExtent * es) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    void* start = static_cast<char*>(source->dataPointer()) + offset * es;
    return MLMultiArray::wrap(start, shape, source->dataType(), viewStrides, [keep = source](void*) {});
}

std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != MLMultiArrayDataType::float32)
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    const auto& shape = source.shape();
    const bool padded = !shape.empty() && shape.back() % aneTileSize != 0 && shape.size() > 1;
    auto out = createAlignedArray(shape, MLMultiArrayDataType::float16, padded);
    const auto* src = static_cast<const float*>(source.dataPointer());
    auto* dst = static_cast<platform::accelerate::Half*>(out->dataPointer());
    const int64_t inner = shape.empty() ? 1 : shape.back();
    const int64_t srcStep = shape.empty() ? 1 : source.strides().back();
    forEachRow(source, [&](int64_t row, int64_t srcRow) {
        const int64_t dstRow = shape.empty() ? 0 : out->storageOffset(row * inner);
        if (srcStep == 1) {
            platform::accelerate::convertFloatToHalf(src + srcRow, dst + dstRow, static_cast<std::size_t>(inner));
        } else {
            for (int64_t i = 0; i < inner; ++i)
                dst[dstRow + i] = platform::accelerate::floatToHalf(src[srcRow + i * srcStep]);
        }
    });
    return out;
}

void strideAwareCopy(const MLMultiArray& from, MLMultiArray& to) {
    const auto& shape = from.shape();
    if (shape.empty() && to.shape().empty()) return;
    if (from.dataType() != to.dataType()) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    if (shape != to.shape() || from.strides().back() != 1 || to.strides().back() != 1)
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const std::size_t es = getElementSize(from.dataType());
    const auto* src = static_cast<const char*>(from.dataPointer());
    auto* dst = static_cast<char*>(to.dataPointer());
    if (from.strides() == to.strides()) {
        // One block over the storage both layouts share.
        std::memmove(dst, src, from.storageBytes());
        return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(shape.back()) * es;
    const int64_t inner = shape.back();
    forEachRow(from, [&](int64_t row, int64_t srcRow) {
        const int64_t dstRow = to.storageOffset(row * inner);
        std::memmove(dst + dstRow * static_cast<int64_t>(es), src + srcRow * static_cast<int64_t>(es), rowBytes);
    });
}

}  // namespace ANEMemoryUtils

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                                     MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        throw DiarizerError(DiarizerError::Kind::memoryAllocationFailed);
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                  const std::vector<int64_t>& shape,
                                                                  MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    if (auto it = bufferPool_.find(key); it != bufferPool_.end()) {
        if (it->second->shape() == shape && it->second->dataType() == dataType) return it->second;
    }
    auto fresh = createAlignedArray(shape, dataType);
    bufferPool_[key] = fresh;
    return fresh;
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::initializePooledBuffer(const std::string& key,
                                                                         const std::vector<int64_t>& shape,
                                                                         MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto fresh = createAlignedArray(shape, dataType);
    bufferPool_[key] = fresh;
    return fresh;
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, int64_t offset,
                                       bool pad) {
    if (destination.dataType() != MLMultiArrayDataType::float32) return;
    const int64_t count = destination.count();
    if (offset < 0 || offset > count) return;
    const int64_t k = std::min<int64_t>(count - offset, static_cast<int64_t>(source.size()));
    auto* dst = static_cast<float*>(destination.dataPointer());
    if (destination.isContiguous()) {
        if (k > 0) std::memcpy(dst + offset, source.data(), static_cast<std::size_t>(k) * sizeof(float));
        if (pad && offset + k < count)
            std::memset(dst + offset + k, 0, static_cast<std::size_t>(count - offset - k) * sizeof(float));
        return;
    }
    // Padded rows: by logical element, so padding is never written.
    for (int64_t i = 0; i < k; ++i) dst[destination.storageOffset(offset + i)] = source[static_cast<std::size_t>(i)];
    if (pad)
        for (int64_t i = offset + k; i < count; ++i) dst[destination.storageOffset(i)] = 0.0f;
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                     const std::vector<int64_t>& shape,
                                                                     int64_t offset) {
    const auto bounds = [] { return DiarizerError(DiarizerError::Kind::invalidArrayBounds); };
    if (!source || offset < 0 || anyNegative(shape)) throw bounds();
    const int64_t viewCount = product(shape);
    if (offset + viewCount > product(source->shape())) throw bounds();
    const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    const int64_t es = static_cast<int64_t>(ANEMemoryUtils::getElementSize(source->dataType()));
    // Padded view rows may reach further than the element count says.
    if ((offset + addressedExtent(shape, strides)) * es > static_cast<int64_t>(source->storageBytes())) throw bounds();
    void* start = static_cast<char*>(source->dataPointer()) + offset * es;
    return MLMultiArray::wrap(start, shape, source->dataType(), strides, [keep = source](void*) {});
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() < 1) return;
    volatile double first = array.value(0);
    volatile double last = array.value(array.count() - 1);
    (void)first;
    (void)last;
}

}  // namespace sondrel
