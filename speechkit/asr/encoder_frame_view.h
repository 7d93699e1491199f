#pragma once

// A checked view of the encoder output, [1, hidden, frames] or
// [1, frames, hidden], that copies one frame with a single strided copy.

#include <cstdint>
#include <memory>

#include "platform/coreml/multi_array.h"

namespace sondrel {

class EncoderFrameView {
public:
    // Throws ASRError.processingFailed when the layout is unusable.
    EncoderFrameView(std::shared_ptr<platform::coreml::MLMultiArray> encoderOutput, int64_t validLength,
                     int64_t expectedHiddenSize);

    // Copies frame t into destination[i * destinationStride].
    void copyFrame(int64_t t, float* destination, int64_t destinationStride) const;

    int64_t hiddenSize() const noexcept { return hiddenSize_; }
    int64_t count() const noexcept { return count_; }
    int timeAxis() const noexcept { return timeAxis_; }
    int hiddenAxis() const noexcept { return hiddenAxis_; }
    int64_t timeStride() const noexcept { return timeStride_; }
    int64_t hiddenStride() const noexcept { return hiddenStride_; }

private:
    int64_t hiddenSize_;
    int64_t count_ = 0;
    std::shared_ptr<platform::coreml::MLMultiArray> array_;
    int timeAxis_ = 2;
    int hiddenAxis_ = 1;
    int64_t timeStride_ = 0;
    int64_t hiddenStride_ = 0;
    // The array's data pointer names element (0, 0, 0) whatever the sign of a
    // stride, so frame 0 needs no base offset.
    int64_t timeBaseOffset_ = 0;
    const float* basePointer_ = nullptr;
};

// "[1, 2, 3]"
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace sondrel
