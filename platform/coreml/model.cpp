#include "platform/coreml/model.h"

#include "platform/coreml/errors.h"
#include "platform/foundation/files.h"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <sstream>
#include <string_view>

namespace platform::coreml {

namespace {

// libtorch's intra-op threads (kept per calling thread, so set before each
// prediction), its inter-op pool (fixed once per process, before first use)
// and OpenBLAS's own pool (Debian's libtorch calls the threaded OpenBLAS,
// which otherwise runs one thread per core). OpenMP workers wait passively
// only when OMP_WAIT_POLICY is set before the program starts; the
// supervisor starts the model-worker children that way.
void applyThreadCount(int threads) {
    if (at::get_num_threads() != threads) at::set_num_threads(threads);
    static std::once_flag interop;
    std::call_once(interop, [threads] {
        try {
            at::set_num_interop_threads(threads);
        } catch (const c10::Error&) {
            // Already fixed by earlier inter-op work in this process.
        }
    });
    using SetThreads = void (*)(int);
    using GetThreads = int (*)();
    static const auto setBlas = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    static const auto getBlas = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    if (setBlas && (!getBlas || getBlas() != threads)) setBlas(threads);
}

}  // namespace

namespace {

constexpr std::size_t kMaxDescriptionBytes = 4 * 1024 * 1024;

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

platform::foundation::PlatformError ioError(std::string description, const std::filesystem::path& path) {
    return makeModelError(MLModelErrorCode::io, std::move(description), {{"path", path.string()}});
}

platform::foundation::PlatformError featureError(std::string description, const std::string& feature) {
    return makeModelError(MLModelErrorCode::featureType, std::move(description), {{"feature", feature}});
}

// ---- description.json ------------------------------------------------------

[[noreturn]] void malformed(const std::string& what) {
    throw makeModelError(MLModelErrorCode::io, "Malformed model description: " + what);
}

std::vector<int64_t> parseShape(const nlohmann::json& j, const std::string& where) {
    if (!j.is_array()) malformed(where + ": shape must be an array");
    std::vector<int64_t> shape;
    for (const auto& d : j) {
        if (!d.is_number_integer() || d.get<int64_t>() < 0) malformed(where + ": sizes must be non-negative integers");
        shape.push_back(d.get<int64_t>());
    }
    return shape;
}

std::map<std::string, MLFeatureDescription> parseFeatures(const nlohmann::json& list, const std::string& key,
                                                          MLFeatureType type, bool allowRange) {
    if (!list.is_array()) malformed("\"" + key + "\" must be an array");
    std::map<std::string, MLFeatureDescription> out;
    for (const auto& item : list) {
        if (!item.is_object()) malformed("entries of \"" + key + "\" must be objects");
        auto name = item.find("name");
        if (name == item.end() || !name->is_string() || name->get<std::string>().empty()) {
            malformed("an entry of \"" + key + "\" has no name");
        }
        MLFeatureDescription feature;
        feature.name = name->get<std::string>();
        feature.type = type;
        const std::string where = key + " \"" + feature.name + "\"";
        auto typeName = item.find("type");
        if (typeName == item.end() || !typeName->is_string()) malformed(where + ": missing type");
        auto dataType = dataTypeFromName(typeName->get<std::string>());
        if (!dataType) malformed(where + ": unknown type \"" + typeName->get<std::string>() + "\"");
        auto& constraint = feature.multiArrayConstraint;
        constraint.dataType = *dataType;
        auto shape = item.find("shape");
        if (shape == item.end()) malformed(where + ": missing shape");
        constraint.shape = parseShape(*shape, where);
        auto range = item.find("shapeRange");
        if (allowRange && range != item.end()) {
            if (!range->is_array() || range->size() != constraint.shape.size()) {
                malformed(where + ": shapeRange needs one [min, max] per dimension");
            }
            constraint.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
            for (std::size_t i = 0; i < range->size(); ++i) {
                const auto& pair = (*range)[i];
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
                    !(pair[1].is_number_integer() || pair[1].is_null())) {
                    malformed(where + ": shapeRange entries are [min, max] with max an integer or null");
                }
                MLSizeRange r;
                r.min = pair[0].get<int64_t>();
                if (!pair[1].is_null()) r.max = pair[1].get<int64_t>();
                if (r.min < 0 || (r.max && *r.max < r.min) || !r.contains(constraint.shape[i])) {
                    malformed(where + ": shapeRange does not contain the shape");
                }
                constraint.shapeConstraint.sizeRangeForDimension.push_back(r);
            }
        }
        if (!out.emplace(feature.name, feature).second) malformed(where + ": duplicate name");
    }
    return out;
}

// ---- tensors ---------------------------------------------------------------

at::ScalarType scalarType(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return at::kHalf;
        case MLMultiArrayDataType::float32: return at::kFloat;
        case MLMultiArrayDataType::float64: return at::kDouble;
        case MLMultiArrayDataType::int32: return at::kInt;
    }
    return at::kFloat;
}

// A tensor over the array's own memory with its strides: no copy.
at::Tensor tensorView(const MLMultiArray& array) {
    return torch::from_blob(array.dataPointer(), array.shape(), array.strides(),
                            at::TensorOptions().dtype(scalarType(array.dataType())));
}

struct ByteRange {
    const char* begin;
    const char* end;
    bool overlaps(const ByteRange& other) const { return begin < other.end && other.begin < end; }
};

ByteRange rangeOf(const MLMultiArray& array) {
    const auto* p = static_cast<const char*>(array.dataPointer());
    return {p, p + array.storageBytes()};
}

ByteRange rangeOf(const at::Tensor& t) {
    const auto* p = static_cast<const char*>(t.data_ptr());
    if (t.numel() == 0) return {p, p};
    int64_t furthest = 0;
    for (int64_t d = 0; d < t.dim(); ++d) furthest += (t.size(d) - 1) * t.stride(d);
    return {p, p + (furthest + 1) * int64_t(t.element_size())};
}

std::vector<int64_t> sizesOf(const at::Tensor& t) { return std::vector<int64_t>(t.sizes().begin(), t.sizes().end()); }

// A model output as an array of its own. A fresh tensor that nothing else
// references is handed over without copying; anything that may share
// memory with the module, the inputs or another output is copied.
std::shared_ptr<MLMultiArray> outputArray(at::Tensor t, MLMultiArrayDataType type) {
    const bool stridesUsable = std::all_of(t.strides().begin(), t.strides().end(), [](int64_t s) { return s >= 1; });
    if (stridesUsable && t.use_count() == 1 && t.storage().use_count() == 1 && t.numel() > 0) {
        void* data = t.data_ptr();
        auto strides = std::vector<int64_t>(t.strides().begin(), t.strides().end());
        auto shape = sizesOf(t);
        return MLMultiArray::wrap(data, std::move(shape), type, std::move(strides),
                                  [keep = std::move(t)](void*) mutable { keep.reset(); });
    }
    auto array = MLMultiArray::make(sizesOf(t), type);
    if (t.numel() > 0) tensorView(*array).copy_(t);
    return array;
}

std::string errorText(const c10::Error& e) { return e.what_without_backtrace(); }

}  // namespace

MLModelDescription parseModelDescription(const std::string& json) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        malformed(std::string("not JSON (") + e.what() + ")");
    }
    if (!root.is_object()) malformed("the top level must be an object");
    auto inputs = root.find("inputs");
    auto outputs = root.find("outputs");
    if (inputs == root.end()) malformed("missing \"inputs\"");
    if (outputs == root.end()) malformed("missing \"outputs\"");
    MLModelDescription description;
    description.inputDescriptionsByName = parseFeatures(*inputs, "inputs", MLFeatureType::multiArray, true);
    description.outputDescriptionsByName = parseFeatures(*outputs, "outputs", MLFeatureType::multiArray, false);
    if (auto states = root.find("states"); states != root.end()) {
        description.stateDescriptionsByName = parseFeatures(*states, "states", MLFeatureType::state, false);
    }
    return description;
}

struct MLModel::Impl {
    mutable torch::jit::Module module;
    MLModelDescription description;
    MLModelConfiguration configuration;
};

namespace {

// Opens a file of the model folder without following a symbolic link in
// its last component; returns the descriptor or throws an io error.
foundation::UniqueFd openModelFile(const std::filesystem::path& path) {
    foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        const int err = errno;
        throw ioError("Cannot open " + path.filename().string() + ": " + std::strerror(err), path);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ioError(path.filename().string() + " is not a regular file", path);
    return fd;
}

std::string readDescription(const std::filesystem::path& path) {
    const foundation::UniqueFd fd = openModelFile(path);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            throw ioError(std::string("Cannot read description.json: ") + std::strerror(err), path);
        }
        if (n == 0) break;
        text.append(buffer, std::size_t(n));
        if (text.size() > kMaxDescriptionBytes) throw ioError("description.json is too large", path);
    }
    return text;
}

}  // namespace

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& modelFolder, MLModelConfiguration configuration) {
    std::error_code ec;
    if (!std::filesystem::is_directory(modelFolder, ec)) {
        throw ioError("Model folder not found: " + modelFolder.filename().string(), modelFolder);
    }
    auto impl = std::make_unique<Impl>();
    impl->configuration = configuration;

    const auto descriptionPath = modelFolder / "description.json";
    try {
        impl->description = parseModelDescription(readDescription(descriptionPath));
    } catch (const platform::foundation::PlatformError& e) {
        if (e.userInfo().count("path")) throw;
        throw ioError(e.description(), descriptionPath);
    }

    const auto modulePath = modelFolder / "model.pt";
    {
        const foundation::UniqueFd fd = openModelFile(modulePath);
        try {
            // Through the open descriptor, so the file checked is the file read.
            impl->module = torch::jit::load("/proc/self/fd/" + std::to_string(fd.get()), torch::kCPU);
        } catch (const c10::Error& e) {
            throw ioError("Cannot load model.pt: " + errorText(e), modulePath);
        } catch (const std::exception& e) {
            throw ioError(std::string("Cannot load model.pt: ") + e.what(), modulePath);
        }
    }
    impl->module.eval();

    auto forward = impl->module.find_method("forward");
    bool signatureOk = false;
    if (forward) {
        const auto& schema = forward->function().getSchema();
        const auto& args = schema.arguments();
        const auto& returns = schema.returns();
        signatureOk = args.size() == 2 && returns.size() == 1 && args[1].type()->str() == "Dict(str, Tensor)" &&
                      returns[0].type()->str() == "Dict(str, Tensor)";
    }
    if (!signatureOk) {
        throw ioError("model.pt must define forward(Dict[str, Tensor]) -> Dict[str, Tensor]", modulePath);
    }
    return std::shared_ptr<MLModel>(new MLModel(std::move(impl)));
}

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() = default;

const MLModelDescription& MLModel::modelDescription() const noexcept { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const noexcept { return impl_->configuration; }

MLDictionaryFeatureProvider MLModel::prediction(const MLFeatureProvider& input,
                                                const MLPredictionOptions& options) const {
    const auto& description = impl_->description;

    // Inputs: checked against the description, then viewed as tensors.
    c10::Dict<std::string, at::Tensor> inputs;
    for (const auto& [name, feature] : description.inputDescriptionsByName) {
        auto value = input.featureValue(name);
        if (!value) throw featureError("Missing input feature: " + name, name);
        const auto& array = value->multiArrayValue();
        const auto& constraint = feature.multiArrayConstraint;
        if (array->dataType() != constraint.dataType) {
            throw featureError("Input feature " + name + " has data type " +
                                   std::string(dataTypeName(array->dataType())) + ", expected " +
                                   std::string(dataTypeName(constraint.dataType)),
                               name);
        }
        if (!constraint.allowsShape(array->shape())) {
            throw featureError("Input feature " + name + " has shape " + shapeText(array->shape()) +
                                   ", expected " + shapeText(constraint.shape),
                               name);
        }
        inputs.insert(name, tensorView(*array));
    }

    for (const auto& [name, backing] : options.outputBackings) {
        if (!description.outputDescriptionsByName.count(name)) {
            throw featureError("Output backing for unknown output " + name, name);
        }
        if (!backing) throw featureError("Output backing for " + name + " is empty", name);
    }

    if (impl_->configuration.cpuThreadCount > 0) applyThreadCount(impl_->configuration.cpuThreadCount);

    c10::InferenceMode inferenceMode;
    std::map<std::string, at::Tensor> produced;
    try {
        c10::IValue result = impl_->module.forward({c10::IValue(inputs)});
        if (!result.isGenericDict()) throw makeModelError(MLModelErrorCode::generic, "Model did not return a dictionary");
        auto dict = result.toGenericDict();
        for (const auto& [name, feature] : description.outputDescriptionsByName) {
            auto it = dict.find(name);
            if (it == dict.end() || !it->value().isTensor()) {
                throw makeModelError(MLModelErrorCode::generic, "Model did not produce output " + name,
                                     {{"feature", name}});
            }
            produced.emplace(name, it->value().toTensor().to(scalarType(feature.multiArrayConstraint.dataType)));
        }
    } catch (const platform::foundation::PlatformError&) {
        throw;
    } catch (const c10::Error& e) {
        throw makeModelError(MLModelErrorCode::generic, "Model prediction failed: " + errorText(e));
    } catch (const std::exception& e) {
        // The interpreter reports errors raised inside the module this way.
        throw makeModelError(MLModelErrorCode::generic, std::string("Model prediction failed: ") + e.what());
    }
    // The module's result is gone now; our input views stay alive, so the
    // reference counts tell whether an output shares memory with an input,
    // the module or another output.

    // Backings are checked before any is written.
    std::vector<ByteRange> destinations;
    for (const auto& [name, backing] : options.outputBackings) {
        const auto& t = produced.at(name);
        if (sizesOf(t) != backing->shape()) {
            throw featureError("Output backing for " + name + " has shape " + shapeText(backing->shape()) +
                                   ", the model produced " + shapeText(sizesOf(t)),
                               name);
        }
        destinations.push_back(rangeOf(*backing));
    }

    // An output that reads memory some backing is about to overwrite (an
    // input passed through, or a view of one) is copied out first.
    try {
        for (auto& [name, t] : produced) {
            const auto source = rangeOf(t);
            if (std::any_of(destinations.begin(), destinations.end(),
                            [&](const ByteRange& d) { return d.overlaps(source); })) {
                t = t.clone(at::MemoryFormat::Contiguous);
            }
        }

        std::map<std::string, MLFeatureValue> outputs;
        for (auto& [name, t] : produced) {
            const auto type = description.outputDescriptionsByName.at(name).multiArrayConstraint.dataType;
            if (auto backing = options.outputBackings.find(name); backing != options.outputBackings.end()) {
                if (t.numel() > 0) tensorView(*backing->second).copy_(t);
                outputs.emplace(name, MLFeatureValue(backing->second));
                continue;
            }
            outputs.emplace(name, MLFeatureValue(outputArray(std::move(t), type)));
        }
        return MLDictionaryFeatureProvider(std::move(outputs));
    } catch (const platform::foundation::PlatformError&) {
        throw;
    } catch (const c10::Error& e) {
        throw makeModelError(MLModelErrorCode::generic, "Model output could not be stored: " + errorText(e));
    }
}

}  // namespace platform::coreml
