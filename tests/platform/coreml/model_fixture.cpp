#include "tests/platform/coreml/torch_fixture.h"

#include <fstream>
#include <stdexcept>

namespace velnor::test::coreml {

torch::jit::Module makeModule(const std::string& forwardSource, const std::map<std::string, at::Tensor>& buffers) {
    torch::jit::Module module("TestModel");
    for (const auto& [name, tensor] : buffers) module.register_buffer(name, tensor);
    module.define(forwardSource);
    return module;
}

std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       const std::string& forwardSource, const std::string& descriptionJson,
                                       const std::map<std::string, at::Tensor>& buffers) {
    const auto folder = parent / (name + ".mlmodelc");
    std::filesystem::create_directories(folder);
    makeModule(forwardSource, buffers).save((folder / "model.pt").string());
    writeText(folder / "description.json", descriptionJson);
    return folder;
}

std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       const std::string& forwardSource, const std::string& descriptionJson) {
    return writeModelFolder(parent, name, forwardSource, descriptionJson, {});
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace velnor::test::coreml
