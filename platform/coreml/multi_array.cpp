#include "platform/coreml/multi_array.h"

#include "platform/coreml/errors.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace platform::coreml {

platform::foundation::PlatformError makeModelError(MLModelErrorCode code, std::string description,
                                                   std::map<std::string, std::string> userInfo) {
    return platform::foundation::PlatformError(platform::foundation::kCoreMLErrorDomain,
                                               static_cast<long long>(code), std::move(description),
                                               std::move(userInfo));
}

int32_t rawValue(MLMultiArrayDataType type) noexcept { return static_cast<int32_t>(type); }

std::string_view dataTypeName(MLMultiArrayDataType type) noexcept {
    switch (type) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "double";
        case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) noexcept {
    if (name == "float16") return MLMultiArrayDataType::float16;
    if (name == "float32") return MLMultiArrayDataType::float32;
    if (name == "double") return MLMultiArrayDataType::float64;
    if (name == "int32") return MLMultiArrayDataType::int32;
    return std::nullopt;
}

std::size_t elementSize(MLMultiArrayDataType type) noexcept {
    switch (type) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float32: return 4;
        case MLMultiArrayDataType::float64: return 8;
        case MLMultiArrayDataType::int32: return 4;
    }
    return 4;
}

namespace {

bool validType(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16:
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::float64:
        case MLMultiArrayDataType::int32: return true;
    }
    return false;
}

// Checks shape and strides and returns the number of elements the storage
// must hold (furthest addressed element + 1; 0 when the array is empty).
int64_t checkedExtent(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                      MLMultiArrayDataType type) {
    if (!validType(type)) throw makeModelError(MLModelErrorCode::generic, "Unsupported multi-array data type");
    if (strides.size() != shape.size()) {
        throw makeModelError(MLModelErrorCode::generic, "Multi-array strides must have one entry per dimension");
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 16;
    int64_t furthest = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0) throw makeModelError(MLModelErrorCode::generic, "Multi-array shape must not be negative");
        if (strides[i] < 1) throw makeModelError(MLModelErrorCode::generic, "Multi-array strides must be positive");
        if (shape[i] == 0) return 0;
        if (strides[i] > kMax / shape[i]) throw makeModelError(MLModelErrorCode::generic, "Multi-array is too large");
        furthest += (shape[i] - 1) * strides[i];
        if (furthest > kMax) throw makeModelError(MLModelErrorCode::generic, "Multi-array is too large");
    }
    return furthest + 1;
}

}  // namespace

std::vector<int64_t> MLMultiArray::contiguousStrides(std::span<const int64_t> shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    int64_t running = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = running;
        running *= std::max<int64_t>(shape[i], 1);
    }
    return strides;
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<int64_t> shape, MLMultiArrayDataType dataType) {
    auto strides = contiguousStrides(shape);
    return make(std::move(shape), dataType, std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                                 std::vector<int64_t> strides) {
    const int64_t extent = checkedExtent(shape, strides, dataType);
    const std::size_t bytes = std::max<std::size_t>(std::size_t(extent) * elementSize(dataType), 1);
    void* memory = std::calloc(bytes, 1);
    if (memory == nullptr) throw std::bad_alloc();
    try {
        return std::shared_ptr<MLMultiArray>(
            new MLMultiArray(memory, std::move(shape), dataType, std::move(strides), [](void* p) { std::free(p); }));
    } catch (...) {
        std::free(memory);
        throw;
    }
}

std::shared_ptr<MLMultiArray> MLMultiArray::wrap(void* dataPointer, std::vector<int64_t> shape,
                                                 MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                                                 Deallocator deallocator) {
    if (dataPointer == nullptr) throw makeModelError(MLModelErrorCode::generic, "Multi-array data pointer is null");
    checkedExtent(shape, strides, dataType);
    return std::shared_ptr<MLMultiArray>(
        new MLMultiArray(dataPointer, std::move(shape), dataType, std::move(strides), std::move(deallocator)));
}

MLMultiArray::MLMultiArray(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<int64_t> strides, Deallocator deallocator)
    : data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      count_(1),
      deallocator_(std::move(deallocator)) {
    for (auto d : shape_) count_ *= d;
}

MLMultiArray::~MLMultiArray() {
    if (deallocator_) deallocator_(data_);
}

bool MLMultiArray::isContiguous() const noexcept {
    int64_t running = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != running) return false;
        running *= shape_[i];
    }
    return true;
}

std::size_t MLMultiArray::storageBytes() const noexcept {
    int64_t furthest = 0;
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        if (shape_[i] == 0) return 0;
        furthest += (shape_[i] - 1) * strides_[i];
    }
    return std::size_t(furthest + 1) * elementSize(dataType_);
}

int64_t MLMultiArray::storageOffset(int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_) throw std::out_of_range("MLMultiArray linear index out of range");
    int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        offset += (linearIndex % shape_[i]) * strides_[i];
        linearIndex /= shape_[i];
    }
    return offset;
}

int64_t MLMultiArray::storageOffset(std::span<const int64_t> index) const {
    if (index.size() != shape_.size()) throw std::out_of_range("MLMultiArray index has the wrong rank");
    int64_t offset = 0;
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        if (index[i] < 0 || index[i] >= shape_[i]) throw std::out_of_range("MLMultiArray index out of range");
        offset += index[i] * strides_[i];
    }
    return offset;
}

double MLMultiArray::read(int64_t offset) const noexcept {
    switch (dataType_) {
        case MLMultiArrayDataType::float16: return double(static_cast<const _Float16*>(data_)[offset]);
        case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
        case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
        case MLMultiArrayDataType::int32: return static_cast<const int32_t*>(data_)[offset];
    }
    return 0;
}

void MLMultiArray::write(int64_t offset, double value) noexcept {
    switch (dataType_) {
        // Through float first: float -> half is the rounding the platform uses.
        case MLMultiArrayDataType::float16:
            static_cast<_Float16*>(data_)[offset] = static_cast<_Float16>(static_cast<float>(value));
            break;
        case MLMultiArrayDataType::float32: static_cast<float*>(data_)[offset] = static_cast<float>(value); break;
        case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value; break;
        case MLMultiArrayDataType::int32: {
            // Saturate instead of the undefined out-of-range conversion.
            int32_t v = 0;
            if (value >= 2147483647.0) v = std::numeric_limits<int32_t>::max();
            else if (value <= -2147483648.0) v = std::numeric_limits<int32_t>::min();
            else if (value == value) v = static_cast<int32_t>(value);
            static_cast<int32_t*>(data_)[offset] = v;
            break;
        }
    }
}

double MLMultiArray::value(int64_t linearIndex) const { return read(storageOffset(linearIndex)); }
void MLMultiArray::setValue(int64_t linearIndex, double v) { write(storageOffset(linearIndex), v); }
double MLMultiArray::value(std::span<const int64_t> index) const { return read(storageOffset(index)); }
void MLMultiArray::setValue(std::span<const int64_t> index, double v) { write(storageOffset(index), v); }

}  // namespace platform::coreml
