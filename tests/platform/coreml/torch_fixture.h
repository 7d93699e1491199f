#pragma once

// Model folders and modules with named tensors as buffers, for the tests that
// use torch directly.

#include <torch/script.h>

#include <map>

#include "tests/platform/coreml/model_fixture.h"

namespace velnor::test::coreml {

torch::jit::Module makeModule(const std::string& forwardSource,
                              const std::map<std::string, at::Tensor>& buffers = {});

std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       const std::string& forwardSource, const std::string& descriptionJson,
                                       const std::map<std::string, at::Tensor>& buffers);

}  // namespace velnor::test::coreml
