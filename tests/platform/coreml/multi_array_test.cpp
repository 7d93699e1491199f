#include "platform/coreml/errors.h"
#include "platform/coreml/multi_array.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using namespace platform::coreml;
using platform::foundation::PlatformError;

TEST(MLMultiArrayTest, PaddedRowsAreReadByLogicalElement) {
    // Rows of 3 floats padded to 4: storage holds a sentinel in every 4th slot.
    std::vector<float> storage = {0, 1, 2, -1, 10, 11, 12, -1};
    auto array = MLMultiArray::wrap(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1});
    EXPECT_EQ(array->count(), 6);
    EXPECT_FALSE(array->isContiguous());
    EXPECT_EQ(array->storageBytes(), 7u * sizeof(float));
    const std::vector<double> logical = {0, 1, 2, 10, 11, 12};
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(array->value(i), logical[size_t(i)]) << i;
    EXPECT_EQ(array->value({1, 2}), 12.0);

    array->setValue(3, 99.0);
    array->setValue({0, 2}, 7.0);
    EXPECT_EQ(storage, (std::vector<float>{0, 1, 7, -1, 99, 11, 12, -1}));

    EXPECT_THROW(array->value(6), std::out_of_range);
    EXPECT_THROW(array->value({2, 0}), std::out_of_range);
    EXPECT_THROW(array->value({0}), std::out_of_range);
}

TEST(MLMultiArrayTest, ElementTypesConvertOnWrite) {
    auto half = MLMultiArray::make({2}, MLMultiArrayDataType::float16);
    half->setValue(0, 1.0 + 1.0 / 2048.0);  // a tie between two halves: rounds to even (1.0)
    half->setValue(1, 1e6);                 // beyond the half range
    EXPECT_EQ(std::bit_cast<uint16_t>(static_cast<const _Float16*>(half->dataPointer())[0]), 0x3C00);
    EXPECT_TRUE(std::isinf(half->value(1)));

    auto ints = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    ints->setValue(0, -2.7);
    ints->setValue(1, 1e12);
    ints->setValue(2, std::nan(""));
    EXPECT_EQ(ints->value(0), -2);
    EXPECT_EQ(ints->value(1), 2147483647);
    EXPECT_EQ(ints->value(2), 0);

    auto doubles = MLMultiArray::make({1}, MLMultiArrayDataType::float64);
    doubles->setValue(0, 0.1);
    EXPECT_EQ(doubles->value(0), 0.1);
    EXPECT_EQ(elementSize(MLMultiArrayDataType::float64), 8u);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::float32), 65568);
}

TEST(MLMultiArrayTest, NewArraysAreZeroedAndLaidOutAsAsked) {
    auto contiguous = MLMultiArray::make({2, 3, 4}, MLMultiArrayDataType::float32);
    EXPECT_EQ(contiguous->strides(), (std::vector<int64_t>{12, 4, 1}));
    EXPECT_TRUE(contiguous->isContiguous());
    for (int64_t i = 0; i < contiguous->count(); ++i) ASSERT_EQ(contiguous->value(i), 0.0);

    auto padded = MLMultiArray::make({1, 4, 100}, MLMultiArrayDataType::float32, {448, 112, 1});
    EXPECT_EQ(padded->storageBytes(), size_t(3 * 112 + 100) * 4);
    padded->setValue({0, 3, 99}, 5.0);
    EXPECT_EQ(static_cast<float*>(padded->dataPointer())[3 * 112 + 99], 5.0f);
}

TEST(MLMultiArrayTest, ExternalMemoryDeallocatorRunsOnceWhenTheLastReferenceGoes) {
    int calls = 0;
    void* seen = nullptr;
    std::vector<int32_t> storage(4, 0);
    {
        auto array = MLMultiArray::wrap(storage.data(), {4}, MLMultiArrayDataType::int32, {1}, [&](void* p) {
            ++calls;
            seen = p;
        });
        auto second = array;
        array.reset();
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, storage.data());
}

TEST(MLMultiArrayTest, RefusesInvalidLayoutsWithoutTakingTheMemory) {
    struct Case {
        std::vector<int64_t> shape;
        std::vector<int64_t> strides;
    };
    const std::vector<Case> cases = {
        {{2, 3}, {3}},          // strides of the wrong rank
        {{2, -1}, {1, 1}},      // negative size
        {{2, 3}, {3, 0}},       // zero stride
        {{2, 3}, {-3, 1}},      // negative stride
        {{int64_t(1) << 40, int64_t(1) << 40}, {int64_t(1) << 40, 1}},  // overflows
    };
    float memory[8] = {};
    for (const auto& c : cases) {
        int calls = 0;
        try {
            MLMultiArray::wrap(memory, c.shape, MLMultiArrayDataType::float32, c.strides, [&](void*) { ++calls; });
            ADD_FAILURE() << "accepted";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), "core_ml");
            EXPECT_EQ(e.code(), static_cast<long long>(MLModelErrorCode::generic));
        }
        EXPECT_EQ(calls, 0);
    }
}

}  // namespace
