#pragma once

// The diarization child's one engine: the speech package's streaming
// Nemotron 3 diarizer ("fast128"), whose chunk probabilities it gathers
// until the session finishes; and the proof that a loaded model has the
// pinned tensor interface.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "workers/child/diarization_engine.h"

namespace platform::coreml {
class MLModel;
}

namespace velnor {

namespace nemotron_model_validation {

struct TensorDescription {
    std::vector<int64_t> shape;
    int32_t dataType = 0;  // the multi-array element type's raw value
    bool operator==(const TensorDescription&) const = default;
};

const std::map<std::string, TensorDescription>& expectedInputs();
const std::map<std::string, TensorDescription>& expectedOutputs();

// One sentence per input or output that is missing, unexpected, or of
// another type or shape than the pinned one (none: the interface matches).
std::vector<std::string> interfaceDefects(const platform::coreml::MLModel& model);

// Throws DiarizationWorkerLoaderError(incompatibleModelConfiguration), with
// the defects as its detail, unless the model's inputs and outputs are
// exactly the pinned ones.
void validateModelInterface(const platform::coreml::MLModel& model);

}  // namespace nemotron_model_validation

// Loads the "fast128" model set from the proven folder (CPU and Neural
// Engine), proves its interface and builds the engine around a diarizer.
std::unique_ptr<DiarizationWorkerInferenceEngine> makeNemotronWorkerEngine(const std::filesystem::path& modelFolder);

}  // namespace velnor
