#pragma once

// Writes compiled model folders for the tests: a TorchScript module defined
// from source text saved as model.pt beside a description.json. Modules with
// named tensors as buffers: tests/platform/coreml/torch_fixture.h (which
// brings in the torch headers; this one does not).

#include <filesystem>
#include <string>

namespace velnor::test::coreml {

// <parent>/<name>.mlmodelc with model.pt and description.json; returns it.
std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       const std::string& forwardSource, const std::string& descriptionJson);

void writeText(const std::filesystem::path& path, const std::string& text);

}  // namespace velnor::test::coreml
