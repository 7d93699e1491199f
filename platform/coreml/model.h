#pragma once

// MLModel: a compiled model folder run on the CPU through libtorch.
//
// A compiled model is a folder "<Name>.mlmodelc/" holding
//   model.pt          a TorchScript module whose forward takes a
//                     Dict[str, Tensor] and returns a Dict[str, Tensor];
//   description.json  the features, in this form (unknown keys are ignored):
//
//   {
//     "inputs": [
//       { "name": "targets", "type": "int32", "shape": [1, 1] },
//       { "name": "audio_signal", "type": "float32", "shape": [1, 240000],
//         "shapeRange": [[1, 1], [1, 240000]] }
//     ],
//     "outputs": [
//       { "name": "decoder", "type": "float32", "shape": [1, 640, 1] }
//     ],
//     "states": [
//       { "name": "cache", "type": "float16", "shape": [2, 1, 64] }
//     ]
//   }
//
//   "inputs" and "outputs" are required, "states" is optional (recorded in
//   the description only). Names are non-empty and unique within a list.
//   "type" is one of "float32", "float16", "int32", "double". "shape" lists
//   non-negative sizes, outermost first. Without "shapeRange" an input must
//   have exactly "shape"; with it, one [min, max] pair per dimension
//   (max null for unbounded) that contains "shape". Output shapes are
//   informative: an output has the shape the module gives it, converted to
//   the declared type.
//
// Prediction hands the inputs to the module as strided tensors over the
// caller's memory (no copy) and checks each described input for presence,
// data type and shape. The module must not change its inputs in place.
// Outputs with an output backing are written into the caller's array, also
// when that array is one of the inputs; the others come back as new arrays.
// Errors: see platform/coreml/errors.h.

#include "platform/coreml/feature.h"
#include "platform/coreml/multi_array.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace platform::coreml {

// Recorded as asked; inference always runs on the CPU.
enum class MLComputeUnits : int {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Threads of CPU inference; 0 keeps the libraries' defaults. Limits
    // libtorch's intra-op threads (applied before each prediction, as
    // libtorch keeps it per calling thread), its inter-op threads (once per
    // process) and OpenBLAS's thread pool (process-wide).
    int cpuThreadCount = 0;
};

struct MLPredictionOptions {
    // Output name -> the caller's array that receives that output. Its shape
    // must equal the output's; its data type may differ (values convert).
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

class MLModel {
public:
    // Loads "<folder>/model.pt" and "<folder>/description.json".
    static std::shared_ptr<MLModel> load(const std::filesystem::path& modelFolder,
                                         MLModelConfiguration configuration = {});

    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    const MLModelDescription& modelDescription() const noexcept;
    const MLModelConfiguration& configuration() const noexcept;

    // Synchronous prediction; safe to call from several threads at once
    // (with distinct output backings).
    MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options = {}) const;

private:
    struct Impl;
    explicit MLModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Parses description.json text; throws io errors for malformed content.
MLModelDescription parseModelDescription(const std::string& json);

}  // namespace platform::coreml
