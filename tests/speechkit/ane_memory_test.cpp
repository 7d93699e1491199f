#include "speechkit/shared/ane_memory.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/accelerate/half.h"
#include "speechkit/diarizer/diarizer_error.h"
#include "speechkit/shared/feature_providers.h"

namespace sondrel {
namespace {

using DT = MLMultiArrayDataType;
using Shape = std::vector<int64_t>;

std::shared_ptr<MLMultiArray> counting(const Shape& shape, DT type = DT::float32) {
    auto a = MLMultiArray::make(shape, type);
    for (int64_t i = 0; i < a->count(); ++i) a->setValue(i, static_cast<double>(i + 1));
    return a;
}

TEST(ANEMemoryUtils, StridesPadTheInnermostRowsToSixteen) {
    const std::pair<Shape, Shape> cases[] = {
        {{3, 17}, {32, 1}}, {{3, 16}, {16, 1}},        {{2, 3, 5}, {48, 16, 1}},
        {{1, 4, 100}, {448, 112, 1}}, {{2, 16}, {16, 1}}, {{5}, {1}},
        {{}, {}},           {{4, 0}, {0, 1}},
    };
    for (const auto& [shape, strides] : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides);
}

TEST(ANEMemoryUtils, AlignedArraysAreAlignedZeroedAndPadded) {
    const std::pair<Shape, DT> cases[] = {
        {{1, 1}, DT::float32}, {{2, 10}, DT::float32}, {{3, 17}, DT::float16}, {{4}, DT::float64}, {{2, 3, 5}, DT::int32},
    };
    for (const auto& [shape, type] : cases) {
        auto a = ANEMemoryUtils::createAlignedArray(shape, type, true);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a->dataPointer()) % 64, 0u);
        EXPECT_EQ(a->strides(), ANEMemoryUtils::calculateOptimalStrides(shape));
        EXPECT_EQ(a->shape(), shape);
        EXPECT_EQ(a->dataType(), type);
        for (int64_t i = 0; i < a->count(); ++i) ASSERT_EQ(a->value(i), 0.0);
    }
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DT::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DT::float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DT::int32), 4u);
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({2, -1}, DT::float32, true), ANEMemoryError);
}

TEST(ANEMemoryUtils, Float16ConversionReadsLogicalElementsAndRoundsToNearestEven) {
    // 1 + 2^-11 lies halfway between 1 and the next half; even wins.
    const double halfway = 1.0 + std::ldexp(1.0, -11);
    const double upperHalfway = 1.0 + 3 * std::ldexp(1.0, -11);
    struct Case {
        const char* what;
        std::shared_ptr<MLMultiArray> source;
    };
    auto padded = ANEMemoryUtils::createAlignedArray({2, 17}, DT::float32, true);   // strides [32, 1]
    auto strided = MLMultiArray::make({3, 3}, DT::float32, std::vector<int64_t>{5, 1});
    auto columns = MLMultiArray::make({2, 3}, DT::float32, std::vector<int64_t>{1, 2});  // innermost stride 2
    auto dense = MLMultiArray::make({2, 16}, DT::float32);
    const Case cases[] = {{"aligned padded", padded}, {"strided rows", strided}, {"strided columns", columns}, {"dense", dense}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& src = *c.source;
        for (int64_t i = 0; i < src.count(); ++i) src.setValue(i, i % 3 == 0 ? halfway : (i % 3 == 1 ? upperHalfway : -0.1 * static_cast<double>(i)));
        auto half = ANEMemoryUtils::convertToFloat16(src);
        EXPECT_EQ(half->dataType(), DT::float16);
        EXPECT_EQ(half->shape(), src.shape());
        for (int64_t i = 0; i < src.count(); ++i) {
            const float expected = platform::accelerate::halfToFloat(platform::accelerate::floatToHalf(static_cast<float>(src.value(i))));
            ASSERT_EQ(half->value(i), expected) << i;
        }
        EXPECT_EQ(half->value(0), 1.0);
        EXPECT_EQ(half->value(1), 1.0 + std::ldexp(1.0, -9));
    }
    EXPECT_THROW(ANEMemoryUtils::convertToFloat16(*MLMultiArray::make({4}, DT::int32)), ANEMemoryError);
}

TEST(ANEMemoryUtils, StrideAwareCopyMovesEveryElementBetweenLayouts) {
    auto dense = counting({2, 3, 5});
    auto padded = ANEMemoryUtils::createAlignedArray({2, 3, 5}, DT::float32, true);
    ANEMemoryUtils::strideAwareCopy(*dense, *padded);
    for (int64_t i = 0; i < dense->count(); ++i) ASSERT_EQ(padded->value(i), dense->value(i)) << i;
    auto back = MLMultiArray::make({2, 3, 5}, DT::float32);
    ANEMemoryUtils::strideAwareCopy(*padded, *back);
    for (int64_t i = 0; i < dense->count(); ++i) ASSERT_EQ(back->value(i), dense->value(i)) << i;
    auto sameLayout = ANEMemoryUtils::createAlignedArray({2, 3, 5}, DT::float32, false);
    ANEMemoryUtils::strideAwareCopy(*padded, *sameLayout);
    for (int64_t i = 0; i < dense->count(); ++i) ASSERT_EQ(sameLayout->value(i), dense->value(i)) << i;

    EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(*dense, *MLMultiArray::make({2, 3, 4}, DT::float32)), ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(*dense, *MLMultiArray::make({2, 3, 5}, DT::int32)), ANEMemoryError);
}

TEST(ANEMemoryUtils, ViewsShareTheSourceAndStayInsideIt) {
    auto source = counting({1000});
    auto view = ANEMemoryUtils::createZeroCopyView(source, 900, {100}, std::nullopt);
    EXPECT_EQ(view->value(0), 901.0);
    view->setValue(99, -5);
    EXPECT_EQ(source->value(999), -5.0);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 950, {100}), ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, -1, {10}), ANEMemoryError);
    // Padded view rows reach further than their element count.
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 980, {2, 10}), ANEMemoryError);
    auto strided = ANEMemoryUtils::createZeroCopyView(source, 0, {2, 10}, std::vector<int64_t>{10, 1});
    EXPECT_EQ(strided->value({1, 0}), 11.0);

    // The view keeps its source's memory alive.
    std::weak_ptr<MLMultiArray> weak = source;
    source.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(view->value(0), 901.0);
    view.reset();
    strided.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ANEMemoryOptimizer, PoolHandsOutTheSameArrayUntilTheShapeChanges) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("mel", {1, 80}, DT::float32);
    first->setValue(3, 2.5);
    auto again = optimizer.getPooledBuffer("mel", {1, 80}, DT::float32);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value(3), 2.5);  // not cleared
    auto reshaped = optimizer.getPooledBuffer("mel", {1, 96}, DT::float32);
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(reshaped->value(3), 0.0);
    EXPECT_NE(optimizer.getPooledBuffer("mel", {1, 96}, DT::int32), reshaped);
    EXPECT_EQ(optimizer.pooledBufferCount(), 1u);
    auto fresh = optimizer.initializePooledBuffer("mel", {1, 96}, DT::int32);
    EXPECT_EQ(optimizer.getPooledBuffer("mel", {1, 96}, DT::int32), fresh);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
    try {
        optimizer.getPooledBuffer("bad", {-1}, DT::float32);
        ADD_FAILURE();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::memoryAllocationFailed);
    }
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizer, OptimizedCopyFillsFromTheOffsetAndPads) {
    ANEMemoryOptimizer optimizer;
    const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Case {
        const char* what;
        std::shared_ptr<MLMultiArray> destination;
        int64_t offset;
        bool pad;
        std::vector<double> expected;  // logical elements afterwards
    };
    auto prefilled = [](const Shape& shape, DT type) {
        auto a = MLMultiArray::make(shape, type);
        for (int64_t i = 0; i < a->count(); ++i) a->setValue(i, 7);
        return a;
    };
    const Case cases[] = {
        {"pad", prefilled({16}, DT::float32), 4, true, {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}},
        {"no pad", prefilled({16}, DT::float32), 4, false, {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 7, 7}},
        {"clipped", prefilled({8}, DT::float32), 3, true, {7, 7, 7, 1, 2, 3, 4, 5}},
        {"int32 untouched", prefilled({16}, DT::int32), 0, true, std::vector<double>(16, 7)},
        {"offset past end", prefilled({4}, DT::float32), 5, true, {7, 7, 7, 7}},
        {"padded rows", nullptr, 2, true, {7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto destination = c.destination;
        if (!destination) {
            destination = ANEMemoryUtils::createAlignedArray({2, 7}, DT::float32, true);  // strides [16, 1]
            for (int64_t i = 0; i < destination->count(); ++i) destination->setValue(i, 7);
        }
        optimizer.optimizedCopy(values, *destination, c.offset, c.pad);
        std::vector<double> got;
        for (int64_t i = 0; i < destination->count(); ++i) got.push_back(destination->value(i));
        EXPECT_EQ(got, c.expected);
        if (!c.destination) {
            // Row padding is never written.
            const auto* raw = static_cast<const float*>(destination->dataPointer());
            for (int k = 7; k < 16; ++k) EXPECT_EQ(raw[k], 0.0f) << k;
        }
    }
}

TEST(ANEMemoryOptimizer, ZeroCopyViewsCheckTheElementCount) {
    ANEMemoryOptimizer optimizer;
    auto source = counting({1000});
    try {
        optimizer.createZeroCopyView(source, {100}, 950);
        ADD_FAILURE();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
        EXPECT_EQ(e.message(), "Array bounds exceeded for zero-copy view.");
    }
    auto view = optimizer.createZeroCopyView(source, {100}, 900);
    view->setValue(0, -1);
    EXPECT_EQ(source->value(900), -1.0);
    auto embedding = optimizer.createZeroCopyView(counting({1, 512}), {256}, 0);
    EXPECT_EQ(embedding->value(255), 256.0);
    EXPECT_THROW(optimizer.createZeroCopyView(source, {2, 10}, 980), DiarizerError);
}

TEST(FeatureProviders, HandOutTheSameArraysWithoutCopying) {
    auto a = counting({4});
    auto b = counting({2});
    ZeroCopyFeatureProvider source({{"encoder_output", MLFeatureValue(a)}, {"extra", MLFeatureValue(b)}});
    EXPECT_EQ(source.featureNames(), (std::set<std::string>{"encoder_output", "extra"}));
    EXPECT_EQ(source.featureValue("missing"), std::nullopt);

    auto chained = ZeroCopyFeatureProvider::chain(source, "encoder_output", "encoder");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), std::set<std::string>{"encoder"});
    EXPECT_EQ(chained->featureValue("encoder")->multiArrayValue(), a);
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(source, "nope", "encoder"), nullptr);

    auto withExtras = ZeroCopyDiarizerFeatureProvider::chain(source, "encoder_output", "x",
                                                             {{"x", MLFeatureValue(b)}, {"y", MLFeatureValue(b)}});
    ASSERT_TRUE(withExtras);
    EXPECT_EQ(withExtras->featureValue("x")->multiArrayValue(), a);
    EXPECT_EQ(withExtras->featureValue("y")->multiArrayValue(), b);

    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider({a, b, a}, {b, a});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->featureValue("waveform")->multiArrayValue(), b);
    EXPECT_EQ(batch[1]->featureValue("mask")->multiArrayValue(), a);

    prefetchToNeuralEngine(*a);
    prefetchToNeuralEngine(*MLMultiArray::make({0}, DT::float32));
    EXPECT_EQ(a->value(3), 4.0);
}

}  // namespace
}  // namespace sondrel
