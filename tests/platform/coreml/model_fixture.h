#pragma once

// Writes compiled model folders for the tests: a TorchScript module defined
// from source text (with optional named tensors as buffers) saved as
// model.pt beside a description.json.

#include <torch/script.h>

#include <filesystem>
#include <map>
#include <string>

namespace velnor::test::coreml {

torch::jit::Module makeModule(const std::string& forwardSource,
                              const std::map<std::string, at::Tensor>& buffers = {});

// <parent>/<name>.mlmodelc with model.pt and description.json; returns it.
std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       const std::string& forwardSource, const std::string& descriptionJson,
                                       const std::map<std::string, at::Tensor>& buffers = {});

void writeText(const std::filesystem::path& path, const std::string& text);

}  // namespace velnor::test::coreml
