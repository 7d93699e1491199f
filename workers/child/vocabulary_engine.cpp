#include "workers/child/vocabulary_engine.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "platform/crypto/sha256.h"
#include "platform/foundation/files.h"
#include "speechkit/shared/model_hub.h"
#include "speechkit/vocabulary/context_biasing_constants.h"
#include "speechkit/vocabulary/ctc_keyword_spotter.h"
#include "speechkit/vocabulary/unicode_text.h"
#include "speechkit/vocabulary/vocabulary_rescorer.h"
#include "workers/child/child_process.h"

namespace velnor {

namespace fs = std::filesystem;
using Kind = ParakeetVocabularyModelError::Kind;

namespace {

constexpr size_t kMaximumVocabularyDocumentBytes = 4 * 1024 * 1024;
constexpr size_t kMaximumTokenTableBytes = 16 * 1024 * 1024;
constexpr const char* kVocabularyVersion = "specialist-vocabulary-v2";
constexpr size_t kVocabularyTermCount = 49;
constexpr size_t kCtcTokenCount = 1024;
constexpr int64_t kCtcBlankId = 1024;
constexpr float kMinSimilarity = 0.7f;
constexpr float kCbw = 0.0f;

std::string errorText(Kind kind) {
    switch (kind) {
        case Kind::unavailable: return "The vocabulary resources are unavailable.";
        case Kind::invalidVocabulary: return "The specialist vocabulary or its token table is not as required.";
        case Kind::invalidModelOutput: return "The vocabulary models produced an output that cannot be trusted.";
    }
    return "Vocabulary engine error";
}

[[noreturn]] void fail(Kind kind) { throw ParakeetVocabularyModelError(kind); }

struct VocabularyTerm {
    std::string id;
    std::string text;
};

std::vector<VocabularyTerm> decodeVocabulary(const std::vector<uint8_t>& bytes) {
    const auto root = nlohmann::json::parse(bytes.begin(), bytes.end());
    // Decoding errors (missing or mistyped keys) propagate as they are.
    const std::string version = root.at("version").get<std::string>();
    std::vector<VocabularyTerm> terms;
    for (const auto& t : root.at("terms")) {
        (void)t.at("category").get<std::string>();
        terms.push_back({t.at("id").get<std::string>(), t.at("text").get<std::string>()});
    }
    if (version != kVocabularyVersion || terms.size() != kVocabularyTermCount) fail(Kind::invalidVocabulary);
    std::set<std::string> ids;
    for (const auto& t : terms)
        if (!ids.insert(t.id).second) fail(Kind::invalidVocabulary);
    return terms;
}

std::map<int64_t, std::string> decodeTokenTable(const std::vector<uint8_t>& bytes) {
    const auto object = nlohmann::json::parse(bytes.begin(), bytes.end()).get<std::map<std::string, std::string>>();
    std::map<int64_t, std::string> table;
    for (const auto& [key, text] : object) {
        const auto id = sondrel::ContextBiasingConstants::parseIntegerOverride(key);
        if (!id || !table.emplace(*id, text).second) fail(Kind::invalidVocabulary);
    }
    if (table.size() != kCtcTokenCount) fail(Kind::invalidVocabulary);
    return table;
}

}  // namespace

ParakeetVocabularyModelError::ParakeetVocabularyModelError(Kind kind) : Error(errorText(kind)), kind_(kind) {}

SondrelVocabularyEngine::SondrelVocabularyEngine(std::unique_ptr<sondrel::CtcKeywordSpotter> spotter,
                                                 std::unique_ptr<sondrel::VocabularyRescorer> rescorer,
                                                 std::set<std::string> terms)
    : spotter_(std::move(spotter)), rescorer_(std::move(rescorer)), vocabularyTerms_(std::move(terms)) {}

SondrelVocabularyEngine::~SondrelVocabularyEngine() = default;

std::unique_ptr<SondrelVocabularyEngine> SondrelVocabularyEngine::load(const fs::path& resources,
                                                                       std::string_view expectedVocabularySHA256) {
    sondrel::ModelHub::setOfflineMode(true);
    const fs::path modelFolder = resources / kVocabularyModelFolder;
    const auto document =
        platform::foundation::readFile((resources / kSpecialistVocabularyFile).string(), kMaximumVocabularyDocumentBytes);
    // The digest comes before parsing: a changed file is refused unread.
    if (platform::crypto::sha256Hex(document) != expectedVocabularySHA256) fail(Kind::invalidVocabulary);
    const auto terms = decodeVocabulary(document);
    auto table = decodeTokenTable(
        platform::foundation::readFile((modelFolder / "vocab.json").string(), kMaximumTokenTableBytes));

    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = platform::coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    auto mel = platform::coreml::MLModel::load(modelFolder / "MelSpectrogram.mlmodelc", configuration);
    auto encoder = platform::coreml::MLModel::load(modelFolder / "AudioEncoder.mlmodelc", configuration);
    sondrel::CtcModels models(std::move(mel), std::move(encoder), configuration, std::move(table),
                              sondrel::CtcModelVariant::ctc110m);
    sondrel::CtcKeywordSpotter spotter(models, kCtcBlankId, sondrel::ContextBiasingConstants::ctcTemperature,
                                       sondrel::ContextBiasingConstants::blankBias, false);

    const auto tokenizer = sondrel::CtcTokenizer::load(modelFolder);
    std::vector<sondrel::CustomVocabularyTerm> vocabularyTerms;
    std::set<std::string> lowered;
    for (const auto& term : terms) {
        const std::string lower = sondrel::unicode::lowercased(term.text);
        auto ids = tokenizer->encode(lower);
        if (ids.empty()) fail(Kind::invalidVocabulary);
        for (int64_t id : ids)
            if (id > static_cast<int64_t>(kCtcTokenCount) - 1) fail(Kind::invalidVocabulary);
        vocabularyTerms.emplace_back(term.text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
        lowered.insert(lower);
    }
    sondrel::CustomVocabularyContext context(std::move(vocabularyTerms), 0.5f, -12.0f, kMinSimilarity, 0.54f, 3);
    sondrel::VocabularyRescorer::Config config;
    config.useAdaptiveThresholds = true;
    config.referenceTokenCount = 3;
    config.shortTermCbwTaperPivot = 5;
    config.shortTermCbwTaperExponent = 2.0f;
    config.spotterRescueMinSimilarity = 0.0f;
    config.spotterRescueMultiWordMinSimilarity = 0.0f;
    config.spotterRescueEnabled = false;
    config.protectExactPhraseContext = true;
    auto rescorer = sondrel::VocabularyRescorer::create(spotter, std::move(context), config, modelFolder, false, false);
    return std::unique_ptr<SondrelVocabularyEngine>(
        new SondrelVocabularyEngine(std::make_unique<sondrel::CtcKeywordSpotter>(std::move(spotter)),
                                    std::make_unique<sondrel::VocabularyRescorer>(std::move(rescorer)),
                                    std::move(lowered)));
}

std::vector<VocabularyCorrectionProposal> SondrelVocabularyEngine::checkedProposals(
    const std::vector<Replacement>& replacements, const std::vector<VocabularySourceWord>& words,
    const std::set<std::string>& vocabularyTerms) {
    const auto wordCount = static_cast<int64_t>(words.size());
    std::vector<VocabularyCorrectionProposal> proposals;
    for (const auto& r : replacements) {
        if (!r.sourceWordRange || !r.replacementWord || !r.shouldReplace) fail(Kind::invalidModelOutput);
        const auto [lower, upper] = *r.sourceWordRange;
        if (lower < 0 || upper > wordCount || lower >= upper) fail(Kind::invalidModelOutput);
        if (!vocabularyTerms.count(sondrel::unicode::lowercased(*r.replacementWord))) fail(Kind::invalidModelOutput);
        std::string joined;
        for (int64_t i = lower; i < upper; ++i) {
            if (i > lower) joined += ' ';
            joined += words[static_cast<size_t>(i)].text;
        }
        if (joined != r.originalWord) fail(Kind::invalidModelOutput);
        proposals.push_back({lower, upper, *r.replacementWord});
    }
    if (!VocabularyCorrectionProposal::validateAll(proposals, wordCount)) fail(Kind::invalidModelOutput);
    return proposals;
}

std::vector<VocabularyCorrectionProposal> SondrelVocabularyEngine::correct(const std::vector<float>& samples,
                                                                           const std::vector<VocabularySourceWord>& words) {
    if (words.empty()) return {};
    // The spotting context carries no terms: only the matrix is wanted.
    const sondrel::CustomVocabularyContext spottingContext({}, 0.5f, -12.0f, 0.52f, 0.54f, 3);
    const auto spotted = spotter_->spotKeywordsWithLogProbs(samples, spottingContext, std::nullopt);
    if (spotted.totalFrames < 1 || !std::isfinite(spotted.frameDuration) || !(spotted.frameDuration > 0))
        fail(Kind::invalidModelOutput);
    for (const auto& row : spotted.logProbs) {
        if (row.size() != kCtcTokenCount + 1) fail(Kind::invalidModelOutput);
        for (float v : row)
            if (std::isnan(v) || v == std::numeric_limits<float>::infinity()) fail(Kind::invalidModelOutput);
    }
    std::string transcript;
    std::vector<sondrel::VocabularyRescorer::WordTiming> timings;
    timings.reserve(words.size());
    for (const auto& w : words) {
        if (!transcript.empty()) transcript += ' ';
        transcript += w.text;
        timings.push_back({w.text, w.startTimeSeconds, w.endTimeSeconds});
    }
    const auto output = rescorer_->ctcWordRescore(transcript, timings, spotted.logProbs, spotted.frameDuration, kCbw,
                                                  sondrel::ContextBiasingConstants::defaultMarginSeconds,
                                                  kMinSimilarity);
    std::vector<Replacement> replacements;
    for (const auto& r : output.replacements) {
        Replacement c;
        if (r.sourceWordRange) c.sourceWordRange = std::make_pair(r.sourceWordRange->lowerBound, r.sourceWordRange->upperBound);
        c.replacementWord = r.replacementWord;
        c.shouldReplace = r.shouldReplace;
        c.originalWord = r.originalWord;
        replacements.push_back(std::move(c));
    }
    return checkedProposals(replacements, words, vocabularyTerms_);
}

ParakeetVocabularyEngineFactory makeVocabularyEngineFactory(std::function<std::optional<fs::path>()> resourceDirectory,
                                                            std::string expectedVocabularySHA256) {
    if (!resourceDirectory) resourceDirectory = [] { return modelWorkerResourceDirectory(); };
    return [resourceDirectory, expectedVocabularySHA256]() -> std::unique_ptr<ParakeetVocabularyInferenceEngine> {
        const auto resources = resourceDirectory();
        if (!resources) fail(Kind::unavailable);
        return SondrelVocabularyEngine::load(*resources, expectedVocabularySHA256);
    };
}

}  // namespace velnor
