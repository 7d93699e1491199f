#pragma once

// Synthetic data of the vocabulary tests: a character-level CTC tokenizer
// of 1024 tokens (blank 1024), and log-probability matrices that "say" a
// planned text, so that the acoustics of every case are known.

#include <filesystem>
#include <string>
#include <vector>

#include "speechkit/vocabulary/ctc_keyword_spotter.h"
#include "speechkit/vocabulary/ctc_tokenizer.h"

namespace sondrel::test {

inline constexpr int64_t kCtcTokenCount = 1024;
inline constexpr int64_t kCtcBlank = 1024;
inline constexpr double kCtcFrame = 0.0625;  // exact in binary, so times map to whole frames
inline constexpr float kUnspokenLogProb = -12.0f;     // log-probability of every class not spoken

// "<unk>" 0, "▁" 1, "a".."z" 2..27, "'" 28, "-" 29, fillers up to 1023;
// no merges, so every character is one token.
void writeCharacterTokenizer(const std::filesystem::path& directory);
std::shared_ptr<const CtcTokenizer> characterTokenizer();
int64_t tokenId(char c);

// One spoken stretch: the text's tokens (with a leading "▁" per word), one
// frame each from the start frame on, blanks elsewhere.
struct Spoken {
    std::string text;
    double startTime = 0;
};
LogProbMatrix speak(const std::vector<Spoken>& spoken, int64_t frames);

CtcKeywordSpotter nullModelSpotter();

}  // namespace sondrel::test
