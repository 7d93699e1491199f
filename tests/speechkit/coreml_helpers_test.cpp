#include "speechkit/shared/coreml_helpers.h"

#include <gtest/gtest.h>

namespace sondrel {
namespace {

using DT = MLMultiArrayDataType;
using Shape = std::vector<int64_t>;

TEST(MLArrayCache, ReturnedArraysComeBackZeroedLastInFirstOut) {
    MLArrayCache cache;
    auto fresh = cache.getArray({1, 8}, DT::float32);
    EXPECT_EQ(cache.keyCount(), 0u);  // a new array is not cached
    auto a = cache.getArray({1, 8}, DT::float32);
    a->setValue(5, 3.5);
    cache.returnArray(fresh);
    cache.returnArray(a);
    EXPECT_EQ(cache.getArray({1, 8}, DT::float32), a);
    EXPECT_EQ(a->value(5), 0.0);
    EXPECT_EQ(cache.getArray({1, 8}, DT::float32), fresh);
    // The emptied list stays; the next request allocates.
    EXPECT_EQ(cache.keyCount(), 1u);
    auto third = cache.getArray({1, 8}, DT::float32);
    EXPECT_NE(third, a);
    EXPECT_NE(third, fresh);
    EXPECT_EQ(cache.keyCount(), 1u);
    // The type is part of the key.
    cache.returnArray(cache.getArray({1, 8}, DT::int32));
    EXPECT_EQ(cache.cachedCount({1, 8}, DT::int32), 1u);
    EXPECT_EQ(cache.cachedCount({1, 8}, DT::float32), 0u);
}

TEST(MLArrayCache, PerKeyLimitIsAHundredSharedByTheKeys) {
    MLArrayCache one;
    for (int i = 0; i < 101; ++i) one.returnArray(MLMultiArray::make({2}, DT::float32));
    EXPECT_EQ(one.cachedCount({2}, DT::float32), 100u);

    MLArrayCache four;
    for (int64_t k = 1; k <= 4; ++k)
        for (int i = 0; i < 30; ++i) four.returnArray(MLMultiArray::make({k}, DT::float32));
    // The first key filled while it was alone; later keys met shrinking shares.
    EXPECT_EQ(four.cachedCount({1}, DT::float32), 30u);
    EXPECT_EQ(four.cachedCount({2}, DT::float32), 30u);  // 100 / 2 = 50
    EXPECT_EQ(four.cachedCount({3}, DT::float32), 30u);  // 100 / 3 = 33
    EXPECT_EQ(four.cachedCount({4}, DT::float32), 25u);  // 100 / 4 = 25
    // A fifth key is measured against 100 / 4: it is not counted yet.
    for (int i = 0; i < 30; ++i) four.returnArray(MLMultiArray::make({5}, DT::float32));
    EXPECT_EQ(four.cachedCount({5}, DT::float32), 20u);  // 25 on entry, then 100 / 5
}

TEST(MLArrayCache, PrewarmSharesAHundredAndReplacesLists) {
    const std::pair<std::size_t, std::size_t> cases[] = {{1, 5}, {3, 5}, {25, 4}, {100, 1}, {101, 0}};
    for (auto [pairs, perPair] : cases) {
        SCOPED_TRACE(pairs);
        MLArrayCache cache;
        for (int i = 0; i < 3; ++i) cache.returnArray(MLMultiArray::make({1}, DT::float32));
        std::vector<std::pair<Shape, DT>> shapes;
        for (std::size_t i = 0; i < pairs; ++i) shapes.push_back({{static_cast<int64_t>(i + 1)}, DT::float32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.keyCount(), pairs);
        EXPECT_EQ(cache.cachedCount({1}, DT::float32), perPair);
        EXPECT_EQ(cache.cachedCount({static_cast<int64_t>(pairs)}, DT::float32), perPair);
    }
    MLArrayCache cache;
    cache.prewarm({{{-1}, DT::float32}, {{4}, DT::float32}});  // the bad pair is skipped
    EXPECT_EQ(cache.keyCount(), 1u);
    EXPECT_EQ(cache.cachedCount({4}, DT::float32), 5u);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(Fill, WritesFloatAndIntegerArraysByLogicalElementOnly) {
    struct Case {
        const char* what;
        std::shared_ptr<MLMultiArray> array;
        double number;
        double expected;  // every logical element afterwards
    };
    const Case cases[] = {
        {"float32", MLMultiArray::make({3, 4}, DT::float32), 0.1, static_cast<double>(0.1f)},
        {"int32 truncates", MLMultiArray::make({5}, DT::int32), 3.9, 3},
        {"int32 negative", MLMultiArray::make({5}, DT::int32), -2.7, -2},
        {"float16 unchanged", MLMultiArray::make({5}, DT::float16), 4, 0},
        {"double unchanged", MLMultiArray::make({5}, DT::float64), 4, 0},
        {"padded float32", ANEMemoryUtils::createAlignedArray({2, 5}, DT::float32, true), -1.5, -1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill(*c.array, c.number);
        for (int64_t i = 0; i < c.array->count(); ++i) ASSERT_EQ(c.array->value(i), c.expected) << i;
    }
    // The padding of the padded case stays zero.
    const auto* raw = static_cast<const float*>(cases[5].array->dataPointer());
    for (int k = 5; k < 16; ++k) EXPECT_EQ(raw[k], 0.0f) << k;
}

TEST(MLModelConfigurationUtils, DefaultConfigurationAllowsLowPrecision) {
    const auto c = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(c.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
}  // namespace sondrel
