#pragma once

// MLMultiArray: a typed, strided n-dimensional array, shared by reference
// (std::shared_ptr) between callers and models like the platform object.
//
// Shape and strides are in elements, outermost dimension first. The element
// with multi-index (i0, ..., in-1) lies at dataPointer + sum(ik * strides[k])
// elements. Strides larger than the contiguous ones (padded rows) are fine.
// A linear index is the logical row-major position over the shape, mapped
// through the strides, never a raw storage offset.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coreml {

// Raw values are the platform's (type flag | bit width), so messages that
// print a data type's raw value read the same.
enum class MLMultiArrayDataType : int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
};

int32_t rawValue(MLMultiArrayDataType type) noexcept;
// "float16", "float32", "double", "int32": the names description.json uses.
std::string_view dataTypeName(MLMultiArrayDataType type) noexcept;
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) noexcept;
std::size_t elementSize(MLMultiArrayDataType type) noexcept;

class MLMultiArray {
public:
    using Deallocator = std::function<void(void* bytes)>;

    // A new zero-filled array with contiguous (row-major) strides.
    static std::shared_ptr<MLMultiArray> make(std::vector<int64_t> shape, MLMultiArrayDataType dataType);
    // A new zero-filled array laid out with the given strides.
    static std::shared_ptr<MLMultiArray> make(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                              std::vector<int64_t> strides);
    // Wraps memory the caller allocated. The deallocator (if any) runs once,
    // when the array goes away. The memory must cover every element the
    // shape and strides address. If this throws, the memory stays the
    // caller's and the deallocator is not called.
    static std::shared_ptr<MLMultiArray> wrap(void* dataPointer, std::vector<int64_t> shape,
                                              MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                                              Deallocator deallocator = {});

    // Row-major strides of a shape.
    static std::vector<int64_t> contiguousStrides(std::span<const int64_t> shape);

    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const std::vector<int64_t>& shape() const noexcept { return shape_; }
    const std::vector<int64_t>& strides() const noexcept { return strides_; }
    MLMultiArrayDataType dataType() const noexcept { return dataType_; }
    // Product of the shape (1 for rank 0).
    int64_t count() const noexcept { return count_; }
    void* dataPointer() const noexcept { return data_; }
    bool isContiguous() const noexcept;
    // Bytes from dataPointer to one past the furthest addressed element.
    std::size_t storageBytes() const noexcept;

    // Element access as double (exact for every supported type); writing
    // converts to the element type (float16 via float, rounding to nearest
    // even; int32 truncates toward zero and saturates, NaN gives 0).
    // Out-of-range indices throw std::out_of_range.
    double value(int64_t linearIndex) const;
    void setValue(int64_t linearIndex, double value);
    double value(std::span<const int64_t> index) const;
    void setValue(std::span<const int64_t> index, double value);
    double value(std::initializer_list<int64_t> index) const {
        return value(std::span<const int64_t>(index.begin(), index.size()));
    }
    void setValue(std::initializer_list<int64_t> index, double v) {
        setValue(std::span<const int64_t>(index.begin(), index.size()), v);
    }

    // Element offset (in elements from dataPointer) of a logical index.
    int64_t storageOffset(int64_t linearIndex) const;
    int64_t storageOffset(std::span<const int64_t> index) const;

private:
    MLMultiArray(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<int64_t> strides, Deallocator deallocator);

    double read(int64_t offset) const noexcept;
    void write(int64_t offset, double value) noexcept;

    void* data_;
    std::vector<int64_t> shape_;
    std::vector<int64_t> strides_;
    MLMultiArrayDataType dataType_;
    int64_t count_;
    Deallocator deallocator_;
};

}  // namespace platform::coreml
