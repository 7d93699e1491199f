#include "speechkit/asr/tdt_decoder_state.h"

#include "speechkit/shared/ane_memory.h"
#include "speechkit/shared/asr_constants.h"

namespace sondrel {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

void zeroFill(MLMultiArray& array) {
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

TdtDecoderState::TdtDecoderState(int decoderLayers) {
    const std::vector<int64_t> shape{decoderLayers, 1, ASRConstants::decoderHiddenSize};
    hiddenState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    cellState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

TdtDecoderState TdtDecoderState::make(int decoderLayers) { return TdtDecoderState(decoderLayers); }

void TdtDecoderState::reset() {
    zeroFill(*hiddenState);
    zeroFill(*cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::updateRecurrentState(const platform::coreml::MLFeatureProvider& prediction) {
    if (auto h = prediction.featureValue("h_out")) hiddenState = h->multiArrayValue();
    if (auto c = prediction.featureValue("c_out")) cellState = c->multiArrayValue();
}

}  // namespace sondrel
