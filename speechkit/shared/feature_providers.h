#pragma once

// Feature providers that hand arrays from one model to the next as they
// are, without copying.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/feature.h"

namespace sondrel {

using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;

class ZeroCopyFeatureProvider : public MLFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, MLFeatureValue> features);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, MLFeatureValue>& features() const noexcept { return features_; }

    // The named output of one model as the only input of the next, under
    // the next model's input name; none when the source lacks the output.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const MLFeatureProvider& source, const std::string& outputName,
                                                          const std::string& to);

private:
    std::map<std::string, MLFeatureValue> features_;
};

class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
public:
    using ZeroCopyFeatureProvider::ZeroCopyFeatureProvider;

    // The output joins the additional features (replacing one of the same
    // name); none when the source lacks the output.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
        const MLFeatureProvider& source, const std::string& outputName, const std::string& to,
        std::map<std::string, MLFeatureValue> additionalFeatures = {});

    // One provider ("waveform", "mask") per pair, up to the shorter list.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<MLMultiArray>>& masks);
};

}  // namespace sondrel
