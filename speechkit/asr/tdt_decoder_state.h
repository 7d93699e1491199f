#pragma once

// The TDT decoder's state carried from one window to the next. Copies share
// the recurrent arrays, like the platform's reference-typed arrays.

#include <memory>
#include <optional>

#include "platform/coreml/feature.h"
#include "platform/coreml/multi_array.h"

namespace sondrel {

struct TdtDecoderState {
    std::shared_ptr<platform::coreml::MLMultiArray> hiddenState;  // float32 [layers, 1, 640]
    std::shared_ptr<platform::coreml::MLMultiArray> cellState;    // float32 [layers, 1, 640]
    std::optional<int> lastToken;                                 // last non-blank token fed to the decoder
    std::shared_ptr<platform::coreml::MLMultiArray> predictorOutput;  // cached projection of lastToken, or null
    std::optional<int> timeJump;  // frames the previous window ran past its usable frames

    // Zeroed aligned arrays; an allocation failure is thrown.
    explicit TdtDecoderState(int decoderLayers);
    // Same as the constructor: allocation failures reach the caller as errors
    // rather than ending the process.
    static TdtDecoderState make(int decoderLayers);

    // Zeroes both arrays in place and forgets the token, projection and jump.
    void reset();
    // Takes "h_out" and "c_out" of a decoder prediction; a missing one leaves
    // its array as it was.
    void updateRecurrentState(const platform::coreml::MLFeatureProvider& prediction);
};

// Sets every logical element of a float array to 0.
void zeroFill(platform::coreml::MLMultiArray& array);

}  // namespace sondrel
