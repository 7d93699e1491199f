#pragma once

// Text to token ids of the vocabulary CTC model: a byte-pair-encoding
// tokenizer read from a "tokenizer.json" (BPE models only), and the CTC
// wrapper that encodes with or without a leading word boundary ("▁").

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speechkit/error.h"

namespace sondrel {

class BpeTokenizer {
public:
    class Error : public sondrel::Error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        Error(Kind kind, std::string payload);
        Kind kind() const noexcept { return kind_; }
        const std::string& payload() const noexcept { return payload_; }

    private:
        Kind kind_;
        std::string payload_;
    };

    // Reads <directory>/tokenizer.json.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& directory);

    // addSpecialTokens has no effect: no special tokens are ever added.
    std::vector<int64_t> encode(const std::string& text, bool addSpecialTokens, bool prependWordBoundary) const;

    const std::unordered_map<std::string, int64_t>& vocab() const noexcept { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const noexcept { return merges_; }
    const std::unordered_map<std::string, int64_t>& addedTokens() const noexcept { return addedTokens_; }

private:
    std::unordered_map<std::string, int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int64_t> addedTokens_;
    std::map<std::pair<std::string, std::string>, std::size_t> ranks_;  // first occurrence of each pair
};

class CtcTokenizer {
public:
    class Error : public sondrel::Error {
    public:
        enum class Kind { tokenizerNotFound, initializationFailed, applicationSupportNotFound };
        Error(Kind kind, std::string message);
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& modelDirectory);
    static std::shared_ptr<const CtcTokenizer> load();
    // Application Support + "Sondrel/Models/parakeet-ctc-110m-coreml"; not created.
    static std::filesystem::path defaultModelDirectory();

    std::vector<int64_t> encode(const std::string& text) const;
    std::vector<int64_t> encodeWithoutBoundary(const std::string& text) const;
    std::vector<std::vector<int64_t>> encodeVariants(const std::string& text) const;

    const BpeTokenizer& bpeTokenizer() const noexcept { return *bpe_; }

private:
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpe) : bpe_(std::move(bpe)) {}
    std::shared_ptr<const BpeTokenizer> bpe_;
};

}  // namespace sondrel
