#include "speechkit/diarizer/nemotron3_config.h"

#include <array>
#include <utility>

namespace sondrel {

Nemotron3Config::Nemotron3Config(int64_t chunkLen, int64_t chunkLeftContext, int64_t chunkRightContext,
                                 int64_t fifoLen, int64_t spkcacheLen, int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

Nemotron3Config Nemotron3Config::offline() {
    static const Nemotron3Config c(340, 0, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc", false);
    return c;
}
Nemotron3Config Nemotron3Config::low() {
    static const Nemotron3Config c(9, 0, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false);
    return c;
}
Nemotron3Config Nemotron3Config::veryLow() {
    static const Nemotron3Config c(6, 0, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false);
    return c;
}
Nemotron3Config Nemotron3Config::ultraLow() {
    static const Nemotron3Config c(3, 0, 1, 264, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc", false);
    return c;
}
Nemotron3Config Nemotron3Config::fast() {
    static const Nemotron3Config c(9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc", false);
    return c;
}
Nemotron3Config Nemotron3Config::efficient() {
    static const Nemotron3Config c(48, 0, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc", false);
    return c;
}
Nemotron3Config Nemotron3Config::fast24() {
    static const Nemotron3Config c(24, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc", false);
    return c;
}
Nemotron3Config Nemotron3Config::fast32() {
    static const Nemotron3Config c(32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc", false);
    return c;
}
Nemotron3Config Nemotron3Config::fast128() {
    static const Nemotron3Config c(128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc", false);
    return c;
}

std::optional<Nemotron3Config> Nemotron3Config::preset(const std::string& name) {
    static const std::string kInt8Suffix = "-int8";
    if (name.size() >= kInt8Suffix.size() && name.compare(name.size() - kInt8Suffix.size(), kInt8Suffix.size(), kInt8Suffix) == 0) {
        if (auto base = preset(name.substr(0, name.size() - kInt8Suffix.size()))) {
            std::string& file = base->modelFileName;
            const std::string from = ".mlmodelc", to = "_int8.mlmodelc";
            for (std::size_t at = file.find(from); at != std::string::npos; at = file.find(from, at + to.size()))
                file.replace(at, from.size(), to);
            return base;
        }
    }
    using Maker = Nemotron3Config (*)();
    static const std::array<std::pair<const char*, Maker>, 9> kPresets{{
        {"offline", &offline}, {"low", &low}, {"verylow", &veryLow}, {"ultra", &ultraLow}, {"fast", &fast},
        {"fast24", &fast24}, {"fast32", &fast32}, {"fast128", &fast128}, {"efficient", &efficient},
    }};
    for (const auto& [presetName, make] : kPresets)
        if (name == presetName) return make();
    static const std::array<std::pair<const char*, std::pair<int64_t, const char*>>, 6> kSplit{{
        {"fast32-split", {32, "Nemotron3Diarizer_s32_split.mlmodelc"}},
        {"fast32-split-w8a8", {32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc"}},
        {"c128-split", {128, "Nemotron3Diarizer_c128_split.mlmodelc"}},
        {"c128-split-w8a8", {128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc"}},
        {"c192-split", {192, "Nemotron3Diarizer_c192_split.mlmodelc"}},
        {"c256-split", {256, "Nemotron3Diarizer_c256_split.mlmodelc"}},
    }};
    for (const auto& [splitName, variant] : kSplit)
        if (name == splitName) return Nemotron3Config(variant.first, 0, 4, 40, 264, 40, variant.second, true);
    return std::nullopt;
}

namespace {

std::string describeNemotron3(Nemotron3Error::Kind kind, const std::string& detail) {
    switch (kind) {
        case Nemotron3Error::Kind::modelLoadFailed: return "Failed to load Nemotron 3 diarization model: " + detail;
        case Nemotron3Error::Kind::inferenceFailed: return "Nemotron 3 diarization inference failed: " + detail;
        case Nemotron3Error::Kind::invalidState: return "Invalid Nemotron 3 diarization state: " + detail;
    }
    return detail;
}

}  // namespace

Nemotron3Error::Nemotron3Error(Kind kind, std::string detail)
    : Error(describeNemotron3(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

}  // namespace sondrel
