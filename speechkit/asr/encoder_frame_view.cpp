#include "speechkit/asr/encoder_frame_view.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/accelerate/vdsp.h"
#include "speechkit/asr/asr_result.h"

namespace sondrel {

using platform::coreml::MLMultiArrayDataType;

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

EncoderFrameView::EncoderFrameView(std::shared_ptr<platform::coreml::MLMultiArray> encoderOutput,
                                   int64_t validLength, int64_t expectedHiddenSize)
    : hiddenSize_(expectedHiddenSize), array_(std::move(encoderOutput)) {
    const auto& shape = array_->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeText(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    timeStride_ = array_->strides()[timeAxis_];
    hiddenStride_ = array_->strides()[hiddenAxis_];
    count_ = std::min(shape[timeAxis_], validLength);
    if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array_->dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(platform::coreml::dataTypeName(array_->dataType())));
    basePointer_ = static_cast<const float*>(array_->dataPointer());
}

void EncoderFrameView::copyFrame(int64_t t, float* destination, int64_t destinationStride) const {
    if (t < 0 || t >= count_) throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(t));
    const float* source = basePointer_ + t * timeStride_ + timeBaseOffset_;
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!std::in_range<int32_t>(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!std::in_range<int32_t>(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!std::in_range<int32_t>(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<size_t>(hiddenSize_) * sizeof(float));
        return;
    }
    platform::accelerate::vcopy(source, hiddenStride_, destination, destinationStride,
                                static_cast<platform::accelerate::Length>(hiddenSize_));
}

}  // namespace sondrel
