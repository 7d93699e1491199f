#pragma once

// Feature values, providers and model descriptions.

#include "platform/coreml/multi_array.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::coreml {

enum class MLFeatureType { multiArray, state };

// A value handed to or returned by a model. Copies share the array.
class MLFeatureValue {
public:
    // Throws (generic) for a null array.
    explicit MLFeatureValue(std::shared_ptr<MLMultiArray> array);
    static MLFeatureValue multiArray(std::shared_ptr<MLMultiArray> array) { return MLFeatureValue(std::move(array)); }

    MLFeatureType type() const noexcept { return MLFeatureType::multiArray; }
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const noexcept { return array_; }

private:
    std::shared_ptr<MLMultiArray> array_;
};

// What a model reads its inputs from; callers implement it for zero-copy
// hand-offs. featureValue returns nullopt for names it does not have.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

class MLDictionaryFeatureProvider final : public MLFeatureProvider {
public:
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, MLFeatureValue>& dictionary() const noexcept { return dictionary_; }

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

// Allowed size of one dimension; no max means unbounded.
struct MLSizeRange {
    int64_t min = 0;
    std::optional<int64_t> max;
    bool contains(int64_t size) const noexcept { return size >= min && (!max || size <= *max); }
};

enum class MLMultiArrayShapeConstraintType {
    unspecified,  // exactly the constraint's shape
    range,        // each dimension within sizeRangeForDimension
};

struct MLMultiArrayShapeConstraint {
    MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
    std::vector<MLSizeRange> sizeRangeForDimension;
};

struct MLMultiArrayConstraint {
    std::vector<int64_t> shape;  // the default shape
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    // Whether an array of this shape satisfies the constraint.
    bool allowsShape(const std::vector<int64_t>& candidate) const noexcept;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    MLMultiArrayConstraint multiArrayConstraint;
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
};

}  // namespace platform::coreml
