#include "platform/coreml/feature.h"

#include "platform/coreml/errors.h"

namespace platform::coreml {

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array) : array_(std::move(array)) {
    if (!array_) throw makeModelError(MLModelErrorCode::generic, "A feature value needs a multi-array");
}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : dictionary_) names.insert(name);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    return it->second;
}

bool MLMultiArrayConstraint::allowsShape(const std::vector<int64_t>& candidate) const noexcept {
    if (shapeConstraint.type == MLMultiArrayShapeConstraintType::unspecified) return candidate == shape;
    const auto& ranges = shapeConstraint.sizeRangeForDimension;
    if (candidate.size() != ranges.size()) return false;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!ranges[i].contains(candidate[i])) return false;
    }
    return true;
}

}  // namespace platform::coreml
