#pragma once

// Errors of the model layer are PlatformErrors in the "core_ml" domain
// (platform::foundation::kCoreMLErrorDomain) with these codes, the same
// numbers as the platform's model error codes:
//
//   generic (0)      the model ran but failed: the TorchScript forward threw,
//                    left out a described output or returned a non-tensor;
//                    also invalid array shapes/strides given to MLMultiArray.
//   featureType (1)  the input does not fit the description: a missing input,
//                    a wrong data type or a shape outside the constraint; an
//                    output backing with an unknown name or the wrong shape.
//   io (3)           the compiled model folder cannot be used: missing or
//                    unreadable model.pt or description.json, malformed
//                    description.json, or model.pt that is not a TorchScript
//                    module with forward(Dict[str, Tensor]) -> Dict[str, Tensor].
//
// userInfo carries "feature" (the feature name) or "path" where one applies.

#include "platform/foundation/error.h"

#include <map>
#include <string>

namespace platform::coreml {

enum class MLModelErrorCode : long long {
    generic = 0,
    featureType = 1,
    io = 3,
};

platform::foundation::PlatformError makeModelError(MLModelErrorCode code, std::string description,
                                                   std::map<std::string, std::string> userInfo = {});

}  // namespace platform::coreml
