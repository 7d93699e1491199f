#pragma once

// The transcription child's vocabulary engine: corrects a transcribed range
// toward the shipped specialist vocabulary. The CTC keyword spotter turns the
// range's audio into log-probabilities once; the speech package's rescorer
// (term-centric pass) proposes replacements; every replacement is checked
// before it becomes a proposal, and any doubtful output fails the whole
// correction rather than returning part of it.
//
// Data (from the resources folder): "SpecialistVocabulary-v2.json" (49 terms,
// its SHA-256 built in as kSpecialistVocabularyManifestSHA256) and "CoreMLVocabularyModels/" with the two CTC
// models, "vocab.json" (1024 tokens; the blank is id 1024) and
// "tokenizer.json".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "speech/records/vocabulary_records.h"

namespace sondrel {
class CtcKeywordSpotter;
class VocabularyRescorer;
}

namespace velnor {

class ParakeetVocabularyInferenceEngine {
public:
    virtual ~ParakeetVocabularyInferenceEngine() = default;
    // Samples: 16 kHz mono, checked by the runtime; words checked against them.
    virtual std::vector<VocabularyCorrectionProposal> correct(const std::vector<float>& samples,
                                                              const std::vector<VocabularySourceWord>& words) = 0;
};

using ParakeetVocabularyEngineFactory = std::function<std::unique_ptr<ParakeetVocabularyInferenceEngine>()>;

class ParakeetVocabularyModelError : public Error {
public:
    enum class Kind { unavailable, invalidVocabulary, invalidModelOutput };
    explicit ParakeetVocabularyModelError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

inline constexpr const char* kSpecialistVocabularyFile = "SpecialistVocabulary-v2.json";
inline constexpr const char* kVocabularyModelFolder = "CoreMLVocabularyModels";

class SondrelVocabularyEngine final : public ParakeetVocabularyInferenceEngine {
public:
    // Loads and checks everything under the resources folder; the first
    // failure ends the load.
    static std::unique_ptr<SondrelVocabularyEngine> load(const std::filesystem::path& resources,
                                                        std::string_view expectedVocabularySHA256);
    ~SondrelVocabularyEngine() override;

    std::vector<VocabularyCorrectionProposal> correct(const std::vector<float>& samples,
                                                      const std::vector<VocabularySourceWord>& words) override;

    // The checked proposals of one rescoring output (throws
    // invalidModelOutput for anything untrustworthy).
    struct Replacement {
        std::optional<std::pair<int64_t, int64_t>> sourceWordRange;
        std::optional<std::string> replacementWord;
        bool shouldReplace = false;
        std::string originalWord;
    };
    static std::vector<VocabularyCorrectionProposal> checkedProposals(const std::vector<Replacement>& replacements,
                                                                      const std::vector<VocabularySourceWord>& words,
                                                                      const std::set<std::string>& vocabularyTerms);

private:
    SondrelVocabularyEngine(std::unique_ptr<sondrel::CtcKeywordSpotter> spotter,
                            std::unique_ptr<sondrel::VocabularyRescorer> rescorer, std::set<std::string> terms);

    std::unique_ptr<sondrel::CtcKeywordSpotter> spotter_;
    std::unique_ptr<sondrel::VocabularyRescorer> rescorer_;
    const std::set<std::string> vocabularyTerms_;  // lower-cased texts of the 49 terms
};

// The factory over the given resources lookup (the install tree's by
// default) and the built-in vocabulary digest.
ParakeetVocabularyEngineFactory makeVocabularyEngineFactory(
    std::function<std::optional<std::filesystem::path>()> resourceDirectory = nullptr,
    std::string expectedVocabularySHA256 = std::string(kSpecialistVocabularyManifestSHA256));

}  // namespace velnor
