#include "speechkit/vocabulary/custom_vocabulary.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

#include "platform/foundation/files.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/vocabulary/context_biasing_constants.h"
#include "speechkit/vocabulary/ctc_models.h"
#include "speechkit/vocabulary/ctc_tokenizer.h"
#include "speechkit/vocabulary/unicode_text.h"

namespace sondrel {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Vocabulary files are small; a larger one is refused rather than read whole.
constexpr size_t kMaximumVocabularyFileBytes = 64 * 1024 * 1024;

std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value) || *value < 0) return 0.0f;
    if (*value > 1) return 1.0f;
    return value;
}

std::string readText(const std::filesystem::path& file) {
    const auto bytes = platform::foundation::readFile(file.string(), kMaximumVocabularyFileBytes);
    return std::string(bytes.begin(), bytes.end());
}

float jsonFloat(const Json& value, const char* key) {
    if (!value.is_number()) throw std::invalid_argument(std::string("Expected a number for \"") + key + "\"");
    return value.get<float>();
}

std::optional<float> optionalFloat(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return jsonFloat(*it, key);
}

std::optional<std::vector<int64_t>> optionalIds(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw std::invalid_argument(std::string("Expected an array for \"") + key + "\"");
    std::vector<int64_t> ids;
    for (const auto& v : *it) {
        if (!v.is_number_integer()) throw std::invalid_argument(std::string("Expected integers in \"") + key + "\"");
        ids.push_back(v.get<int64_t>());
    }
    return ids;
}

CustomVocabularyTerm termFromJson(const Json& object) {
    if (!object.is_object()) throw std::invalid_argument("A term is not a JSON object");
    const auto text = object.find("text");
    if (text == object.end()) throw std::invalid_argument("Missing key \"text\"");
    if (!text->is_string()) throw std::invalid_argument("Expected a string for \"text\"");
    std::optional<std::vector<std::string>> aliases;
    if (const auto it = object.find("aliases"); it != object.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("Expected an array for \"aliases\"");
        aliases.emplace();
        for (const auto& a : *it) {
            if (!a.is_string()) throw std::invalid_argument("Expected strings in \"aliases\"");
            aliases->push_back(a.get<std::string>());
        }
    }
    return CustomVocabularyTerm(text->get<std::string>(), optionalFloat(object, "weight"), std::move(aliases),
                                optionalIds(object, "tokenIds"), optionalIds(object, "ctcTokenIds"),
                                optionalFloat(object, "minSimilarity"));
}

OrderedJson termToJson(const CustomVocabularyTerm& term) {
    OrderedJson o = OrderedJson::object();
    o["text"] = term.text;
    if (term.weight) o["weight"] = *term.weight;
    if (term.aliases) o["aliases"] = *term.aliases;
    if (term.tokenIds) o["tokenIds"] = *term.tokenIds;
    if (term.ctcTokenIds) o["ctcTokenIds"] = *term.ctcTokenIds;
    if (term.minSimilarity) o["minSimilarity"] = *term.minSimilarity;
    return o;
}

CustomVocabularyConfig configFromJson(const Json& root) {
    if (!root.is_object()) throw std::invalid_argument("The vocabulary is not a JSON object");
    CustomVocabularyConfig config;
    config.alpha = optionalFloat(root, "alpha");
    const auto terms = root.find("terms");
    if (terms == root.end()) throw std::invalid_argument("Missing key \"terms\"");
    if (!terms->is_array()) throw std::invalid_argument("Expected an array for \"terms\"");
    for (const auto& t : *terms) config.terms.push_back(termFromJson(t));
    config.minCtcScore = optionalFloat(root, "minCtcScore");
    config.minSimilarity = optionalFloat(root, "minSimilarity");
    config.minCombinedConfidence = optionalFloat(root, "minCombinedConfidence");
    if (const auto it = root.find("minTermLength"); it != root.end() && !it->is_null()) {
        if (!it->is_number_integer()) throw std::invalid_argument("Expected an integer for \"minTermLength\"");
        config.minTermLength = it->get<int64_t>();
    }
    return config;
}

bool isBlankOrTab(char32_t c) { return c == U'\t' || unicode::isSpaceSeparator(c); }

std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases) {
    std::vector<std::string> kept;
    for (const auto& a : aliases) {
        auto s = CustomVocabularyContext::sanitize(a).text;
        if (!s.empty()) kept.push_back(std::move(s));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<int64_t>> tokenIds_,
                                           std::optional<std::vector<int64_t>> ctcTokenIds_,
                                           std::optional<float> minSimilarity_)
    : text(std::move(text_)),
      weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      minSimilarity(clampedSimilarity(minSimilarity_)),
      textLowercased(unicode::lowercased(text)) {}

std::string CustomVocabularyTerm::encodeJSON() const { return termToJson(*this).dump(); }

CustomVocabularyTerm CustomVocabularyTerm::decodeJSON(const std::string& json) {
    return termFromJson(Json::parse(json));
}

std::string CustomVocabularyConfig::encodeJSON() const {
    OrderedJson o = OrderedJson::object();
    if (alpha) o["alpha"] = *alpha;
    o["terms"] = OrderedJson::array();
    for (const auto& t : terms) o["terms"].push_back(termToJson(t));
    if (minCtcScore) o["minCtcScore"] = *minCtcScore;
    if (minSimilarity) o["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) o["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) o["minTermLength"] = *minTermLength;
    return o.dump();
}

CustomVocabularyConfig CustomVocabularyConfig::decodeJSON(const std::string& json) {
    return configFromJson(Json::parse(json));
}

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms_, float alpha_,
                                                 float minCtcScore_, float minSimilarity_,
                                                 float minCombinedConfidence_, int64_t minTermLength_)
    : terms(std::move(terms_)),
      alpha(alpha_),
      minCtcScore(minCtcScore_),
      minSimilarity(minSimilarity_),
      minCombinedConfidence(minCombinedConfidence_),
      minTermLength(minTermLength_) {}

CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitize(const std::string& input) {
    Sanitized out{input, {}};
    const std::u32string cps = unicode::codePoints(input);
    bool hasControl = false;
    for (char32_t c : cps)
        if (unicode::isControlOrFormat(c)) { hasControl = true; break; }
    if (hasControl) {
        out.warnings.push_back("contains control characters");
        std::string rebuilt;
        for (const auto& character : unicode::graphemes(input)) {
            const std::u32string cc = unicode::codePoints(character);
            const char32_t first = cc.empty() ? 0 : cc.front();
            if (first != U' ' && (unicode::isLineBreak(first) || unicode::isWhiteSpace(first))) continue;
            rebuilt += character;
        }
        out.text = std::move(rebuilt);
    }
    if (out.text != unicode::diacriticFolded(out.text))
        out.warnings.push_back("contains diacritics - consider adding ASCII alias");
    const std::u32string now = unicode::codePoints(out.text);
    bool digit = false, unusual = false;
    for (char32_t c : now) {
        if (unicode::isDecimalDigit(c)) digit = true;
        if (!(unicode::isLetterOrMark(c) || isBlankOrTab(c) || c == U'-' || c == U'\'')) unusual = true;
    }
    if (digit) out.warnings.push_back("contains numbers");
    if (unusual) out.warnings.push_back("contains unusual characters");
    return out;
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const AppLogger logger("CustomVocabulary");
    const CustomVocabularyConfig config = CustomVocabularyConfig::decodeJSON(readText(file));
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : config.terms) {
        const Sanitized s = sanitize(term.text);
        if (!s.warnings.empty()) logger.warning("Term '" + term.text + "': " + joined(s.warnings, ", "));
        if (s.text.empty()) {
            logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        std::optional<std::vector<std::string>> aliases;
        if (term.aliases) aliases = sanitizedAliases(*term.aliases);
        terms.emplace_back(s.text, term.weight, std::move(aliases), term.tokenIds, term.ctcTokenIds,
                           term.minSimilarity);
    }
    return CustomVocabularyContext(std::move(terms), config.alpha.value_or(ContextBiasingConstants::defaultAlpha),
                                   config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
                                   config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity),
                                   config.minCombinedConfidence.value_or(
                                       ContextBiasingConstants::defaultMinCombinedConfidence),
                                   config.minTermLength.value_or(3));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    const std::u32string cps = unicode::codePoints(readText(file));
    std::vector<std::u32string> lines(1);
    for (char32_t c : cps) {
        if (unicode::isLineBreak(c)) {
            if (!lines.back().empty()) lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& raw : lines) {
        const std::string line = unicode::trimmedWhitespace(unicode::utf8(raw));
        if (line.empty() || line.front() == '#') continue;
        std::string text;
        std::vector<std::string> aliases;
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            text = line;
        } else {
            text = unicode::trimmed(line.substr(0, colon), &isBlankOrTab);
            const std::string rest = line.substr(colon + 1);
            std::size_t start = 0;
            while (start <= rest.size()) {
                const auto comma = rest.find(',', start);
                const std::string part =
                    rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                const std::string trimmedPart = unicode::trimmed(part, &isBlankOrTab);
                if (!trimmedPart.empty()) aliases.push_back(trimmedPart);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        const std::string clean = sanitize(text).text;
        if (clean.empty()) continue;
        terms.emplace_back(clean, 10.0f, sanitizedAliases(aliases));
    }
    return CustomVocabularyContext(std::move(terms), ContextBiasingConstants::defaultAlpha,
                                   ContextBiasingConstants::defaultMinVocabCtcScore,
                                   ContextBiasingConstants::defaultMinSimilarity,
                                   ContextBiasingConstants::defaultMinCombinedConfidence, 3);
}

CustomVocabularyContext CustomVocabularyContext::loadDetectingFormat(const std::filesystem::path& file) {
    const std::string bytes = readText(file);
    for (char c : bytes) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '{') return load(file);
        break;
    }
    return loadFromSimpleFormat(file);
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                         CtcModelVariant variant) {
    const auto directory = CtcModels::download(std::nullopt, variant, false);
    CtcModels models = CtcModels::load(directory, variant);
    CustomVocabularyContext vocabulary = loadDetectingFormat(path);
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : vocabulary.terms) {
        auto ids = tokenizer->encode(term.text);
        if (ids.empty()) continue;
        terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids), term.minSimilarity);
    }
    vocabulary.terms = std::move(terms);
    return {std::move(vocabulary), std::move(models)};
}

}  // namespace sondrel
