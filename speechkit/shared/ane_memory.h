#pragma once

// Model input arrays on 64-byte-aligned memory with the innermost dimension
// padded to a multiple of 16 elements, a keyed pool of reusable arrays,
// copies between arrays of different strides and views without copying.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/multi_array.h"
#include "speechkit/error.h"

namespace sondrel {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Cases without description texts; message() names the case.
class ANEMemoryError : public Error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    bool operator==(const ANEMemoryError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

namespace ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = 64;  // bytes
inline constexpr int64_t aneTileSize = 16;       // elements

// Rows of the innermost dimension start on 16-element boundaries.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
// 2 for float16, 8 for double, 4 otherwise.
std::size_t getElementSize(MLMultiArrayDataType dataType);

// An array that owns a 64-byte-aligned block of stride[0] x shape[0]
// elements (rounded up to 64 bytes, at least 64).
std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                                 bool zeroClear);

// A view over the source's memory from an element offset, with the given
// strides (or the optimal ones). The view keeps the source alive. Throws
// invalidShape when it would reach past the source's storage.
std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source, int64_t offset,
                                                 const std::vector<int64_t>& shape,
                                                 const std::optional<std::vector<int64_t>>& strides = std::nullopt);

// A new aligned float16 array with each float32 element converted (rounding
// to nearest even), element by logical element, so padded rows convert too.
std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source);

// Copies every element between arrays of equal shape and data type whose
// innermost stride is 1, each side through its own strides. Throws
// invalidShape/unsupportedDataType when the arrays do not match.
void strideAwareCopy(const MLMultiArray& from, MLMultiArray& to);

}  // namespace ANEMemoryUtils

class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // Zero-filled; any failure is DiarizerError memoryAllocationFailed.
    std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);

    // The pooled array of the key when its shape and type match (as its
    // last user left it), else a fresh zeroed one stored under the key.
    std::shared_ptr<MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                  MLMultiArrayDataType dataType);
    // Always stores a fresh zeroed array under the key.
    std::shared_ptr<MLMultiArray> initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                         MLMultiArrayDataType dataType);
    void clearBufferPool();
    std::size_t pooledBufferCount() const;

    // Copies min(count - offset, source size) floats to elements offset...
    // of a float32 destination, zeroing the rest when pad is set. Other
    // destination types, and offsets past the end, change nothing.
    void optimizedCopy(std::span<const float> source, MLMultiArray& destination, int64_t offset, bool pad);

    // A view of the requested shape over the source from an element offset;
    // DiarizerError invalidArrayBounds when it does not fit the source.
    std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                     const std::vector<int64_t>& shape, int64_t offset);

private:
    mutable std::mutex bufferLock_;
    std::map<std::string, std::shared_ptr<MLMultiArray>> bufferPool_;
};

// Reads the first and the last element; nothing changes.
void prefetchToNeuralEngine(const MLMultiArray& array);

}  // namespace sondrel
