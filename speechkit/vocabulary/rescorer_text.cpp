// The rescorer's text and timing utilities and its two stopword sets.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "speechkit/vocabulary/rescorer_private.h"
#include "speechkit/vocabulary/text_matching.h"
#include "speechkit/vocabulary/unicode_text.h"
#include "speechkit/vocabulary/vocabulary_rescorer.h"

namespace sondrel {

namespace {

const std::string kBoundaryMark = "\u2581";

bool isAsciiText(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

namespace rescorer_detail {
std::vector<std::string> splitWords(const std::string& text) { return splitAtSpaces(text); }
}  // namespace rescorer_detail

bool isWordBoundary(const std::string& token) {
    return token.rfind(kBoundaryMark, 0) == 0 || (!token.empty() && token.front() == ' ');
}

std::string stripWordBoundaryPrefix(const std::string& token) {
    if (token.rfind(kBoundaryMark, 0) == 0) return token.substr(kBoundaryMark.size());
    if (!token.empty() && token.front() == ' ') return token.substr(1);
    return token;
}

std::string VocabularyRescorer::normalizeForMatching(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool separated = true;
    if (isAsciiText(text)) {
        for (char raw : text) {
            const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-') {
                out.push_back(c);
                separated = false;
            } else if (c == '\t' || c == '\n' || c == ' ') {
                if (!separated) out.push_back(' ');
                separated = true;
            }
        }
    } else {
        for (char32_t c : unicode::codePoints(unicode::lowercased(text))) {
            if (unicode::isLetterMarkOrNumber(c) || c == U'\'' || c == U'-') {
                unicode::appendUtf8(out, c);
                separated = false;
            } else if (c == U'\t' || c == U'\n' || c == U' ') {
                if (!separated) out.push_back(' ');
                separated = true;
            }
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::size_t b = 0;
    while (b < out.size() && out[b] == ' ') ++b;
    return out.substr(b);
}

std::set<std::string> VocabularyRescorer::normalizedVocabularyForms() const { return derived_->vocabularyForms; }

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& candidate) {
        std::string n = normalizeForMatching(candidate);
        if (n.empty() || !seen.insert(n).second) return;
        const auto count = static_cast<int64_t>(splitAtSpaces(n).size());
        forms.push_back({std::move(n), count});
    };
    add(term.text);
    if (const auto it = derived_->aliasesByLowercased.find(term.textLowercased);
        it != derived_->aliasesByLowercased.end())
        for (const auto& alias : it->second) add(alias);
    if (term.aliases)
        for (const auto& alias : *term.aliases) add(alias);
    return forms;
}

float VocabularyRescorer::stringSimilarity(const std::string& a, const std::string& b) {
    return matching::similarity(a, b);
}

std::string VocabularyRescorer::applyingLeadingCapitalization(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return to;
    const std::u32string f = unicode::codePoints(from);
    const std::u32string t = unicode::codePoints(to);
    if (f.empty() || t.empty() || !unicode::isUppercase(f.front()) || !unicode::isLowercase(t.front())) return to;
    const auto clusters = unicode::graphemes(to);
    std::string out = unicode::uppercased(clusters.front());
    for (std::size_t i = 1; i < clusters.size(); ++i) out += clusters[i];
    return out;
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::wordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    std::string text;
    double start = 0, end = 0;
    auto close = [&] {
        std::size_t b = 0, e = text.size();
        while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
        if (e > b) words.push_back({text.substr(b, e - b), start, end});
        text.clear();
    };
    for (const auto& token : tokens) {
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        const bool boundary = isWordBoundary(token.token);
        if (boundary || text.empty()) {
            close();
            text = boundary ? stripWordBoundaryPrefix(token.token) : token.token;
            start = token.startTime;
            end = token.endTime;
        } else {
            text += token.token;
            end = token.endTime;
        }
    }
    close();
    return words;
}

std::vector<int64_t> VocabularyRescorer::wordIndices(double overlappingStart, double end,
                                                     const std::vector<WordTiming>& words) {
    if (words.empty() || !(overlappingStart < end)) return {};
    std::vector<int64_t> collected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime < overlappingStart) continue;
        if (words[i].startTime > end) break;
        collected.push_back(static_cast<int64_t>(i));
    }
    if (!collected.empty()) {
        std::vector<int64_t> run{collected.front()};
        for (std::size_t k = 1; k < collected.size() && collected[k] == run.back() + 1; ++k) run.push_back(collected[k]);
        return run;
    }
    const double centre = (overlappingStart + end) / 2;
    std::size_t best = 0;
    double bestDistance = std::fabs((words[0].startTime + words[0].endTime) / 2 - centre);
    for (std::size_t i = 1; i < words.size(); ++i) {
        const double d = std::fabs((words[i].startTime + words[i].endTime) / 2 - centre);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return {static_cast<int64_t>(best)};
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went",
        "come", "comes", "came", "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw",
        "know", "knew", "think", "thought", "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us",
        "them", "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who", "what",
        "which", "where", "when", "how", "why", "just", "also", "only", "even", "still", "now", "here", "there",
        "very", "well", "back", "way", "own", "new", "old", "good", "great", "first", "last"};
    return words;
}

const std::unordered_set<std::string>& VocabularyRescorer::spanStopwords() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "i", "you", "he", "she",
        "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its", "our", "their", "this",
        "that", "these", "those", "who", "what", "which", "where", "when", "how", "why"};
    return words;
}

}  // namespace sondrel
