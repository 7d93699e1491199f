#include "speechkit/vocabulary/ctc_tokenizer.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>

#include "platform/bundle/directories.h"
#include "platform/foundation/files.h"
#include "speechkit/vocabulary/unicode_text.h"

namespace sondrel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaximumTokenizerBytes = 256 * 1024 * 1024;
const std::string kWordBoundary = "\u2581";

std::string bpeMessage(BpeTokenizer::Error::Kind kind, const std::string& payload) {
    using K = BpeTokenizer::Error::Kind;
    switch (kind) {
        case K::fileNotFound: return "tokenizer.json not found at " + payload;
        case K::invalidJSON: return "Invalid JSON: " + payload;
        case K::missingField: return "Missing required field: " + payload;
        case K::unsupportedTokenizerType:
            return "Unsupported tokenizer type: " + payload + ". Only 'BPE' is supported.";
    }
    return payload;
}

}  // namespace

BpeTokenizer::Error::Error(Kind kind, std::string payload)
    : sondrel::Error(bpeMessage(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

CtcTokenizer::Error::Error(Kind kind, std::string message) : sondrel::Error(std::move(message)), kind_(kind) {}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& directory) {
    const fs::path file = directory / "tokenizer.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) throw Error(Error::Kind::fileNotFound, file.string());
    const auto bytes = platform::foundation::readFile(file.string(), kMaximumTokenizerBytes);
    const nlohmann::json root = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (!root.is_object()) throw Error(Error::Kind::invalidJSON, "Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error(Error::Kind::missingField, "model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error(Error::Kind::missingField, "model.type");
    if (type->get<std::string>() != "BPE") throw Error(Error::Kind::unsupportedTokenizerType, type->get<std::string>());
    const auto vocab = model->find("vocab");
    bool vocabOk = vocab != model->end() && vocab->is_object();
    if (vocabOk)
        for (const auto& [k, v] : vocab->items())
            if (!v.is_number_integer()) { vocabOk = false; break; }
    if (!vocabOk) throw Error(Error::Kind::missingField, "model.vocab");
    const auto merges = model->find("merges");
    bool mergesOk = merges != model->end() && merges->is_array();
    if (mergesOk)
        for (const auto& m : *merges)
            if (!m.is_string()) { mergesOk = false; break; }
    if (!mergesOk) throw Error(Error::Kind::missingField, "model.merges");

    auto tokenizer = std::make_shared<BpeTokenizer>();
    for (const auto& [k, v] : vocab->items()) tokenizer->vocab_[k] = v.get<int64_t>();
    for (const auto& m : *merges) {
        const std::string s = m.get<std::string>();
        std::size_t i = 0;
        while (i < s.size() && s[i] == ' ') ++i;
        const auto space = s.find(' ', i);
        if (i == s.size() || space == std::string::npos) continue;
        const std::string first = s.substr(i, space - i);
        const std::string second = s.substr(space + 1);
        if (second.empty()) continue;
        tokenizer->merges_.emplace_back(first, second);
    }
    for (std::size_t r = 0; r < tokenizer->merges_.size(); ++r) tokenizer->ranks_.emplace(tokenizer->merges_[r], r);
    if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
        for (const auto& entry : *added) {
            if (!entry.is_object()) continue;
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer())
                continue;
            tokenizer->addedTokens_[content->get<std::string>()] = id->get<int64_t>();
        }
    }
    return tokenizer;
}

std::vector<int64_t> BpeTokenizer::encode(const std::string& text, bool, bool prependWordBoundary) const {
    std::string prepared;
    if (prependWordBoundary) prepared = kWordBoundary;
    for (char c : unicode::nfkc(unicode::lowercased(text))) {
        if (c == ' ') prepared += kWordBoundary;
        else prepared.push_back(c);
    }
    std::vector<std::string> symbols = unicode::graphemes(prepared);
    while (symbols.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = ranks_.find({symbols[i], symbols[i + 1]});
            if (it != ranks_.end() && it->second < bestRank) {
                bestRank = it->second;
                bestAt = i;
            }
        }
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        const std::string left = symbols[bestAt], right = symbols[bestAt + 1];
        std::vector<std::string> next;
        next.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                next.push_back(left + right);
                i += 2;
            } else {
                next.push_back(symbols[i++]);
            }
        }
        symbols = std::move(next);
    }
    std::vector<int64_t> ids;
    ids.reserve(symbols.size());
    for (const auto& s : symbols) {
        if (auto a = addedTokens_.find(s); a != addedTokens_.end()) ids.push_back(a->second);
        else if (auto v = vocab_.find(s); v != vocab_.end()) ids.push_back(v->second);
        else if (auto au = addedTokens_.find("<unk>"); au != addedTokens_.end()) ids.push_back(au->second);
        else if (auto vu = vocab_.find("<unk>"); vu != vocab_.end()) ids.push_back(vu->second);
        else ids.push_back(0);
    }
    return ids;
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& modelDirectory) {
    std::error_code ec;
    if (!fs::exists(modelDirectory / "tokenizer.json", ec))
        throw Error(Error::Kind::tokenizerNotFound, "tokenizer.json not found at " + modelDirectory.string());
    try {
        return std::shared_ptr<const CtcTokenizer>(new CtcTokenizer(BpeTokenizer::load(modelDirectory)));
    } catch (const std::exception& e) {
        throw Error(Error::Kind::initializationFailed,
                    std::string("Failed to initialize HuggingFace tokenizer: ") + e.what());
    }
}

fs::path CtcTokenizer::defaultModelDirectory() {
    const fs::path support = platform::bundle::applicationSupportDirectory();
    if (support.empty()) throw Error(Error::Kind::applicationSupportNotFound, "Application Support directory not found");
    return support / "Sondrel" / "Models" / "parakeet-ctc-110m-coreml";
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(defaultModelDirectory()); }

std::vector<int64_t> CtcTokenizer::encode(const std::string& text) const { return bpe_->encode(text, false, true); }

std::vector<int64_t> CtcTokenizer::encodeWithoutBoundary(const std::string& text) const {
    return bpe_->encode(text, false, false);
}

std::vector<std::vector<int64_t>> CtcTokenizer::encodeVariants(const std::string& text) const {
    auto with = encode(text);
    auto without = encodeWithoutBoundary(text);
    if (with == without) return {std::move(with)};
    return {std::move(with), std::move(without)};
}

}  // namespace sondrel
