#include "speechkit/vocabulary/text_matching.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "speechkit/vocabulary/unicode_text.h"

namespace sondrel::matching {

namespace {

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

char32_t internCluster(const std::u32string& decomposed) {
    static std::mutex mu;
    static std::unordered_map<std::u32string, char32_t> ids;
    std::lock_guard<std::mutex> lock(mu);
    const auto it = ids.find(decomposed);
    if (it != ids.end()) return it->second;
    const char32_t id = static_cast<char32_t>(0x110000 + ids.size());
    ids.emplace(decomposed, id);
    return id;
}

}  // namespace

Characters characters(std::string_view text) {
    Characters out;
    if (isAscii(text)) {
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                out.push_back(internCluster(U"\r\n"));
                ++i;
            } else {
                out.push_back(static_cast<unsigned char>(text[i]));
            }
        }
        return out;
    }
    for (const auto& cluster : unicode::graphemes(text)) {
        // Canonical decomposition, so that equivalent spellings compare equal.
        const std::u32string nfd = unicode::codePoints(unicode::nfd(cluster));
        if (nfd.size() == 1) out.push_back(nfd.front());
        else out.push_back(internCluster(nfd));
    }
    return out;
}

std::size_t editDistance(const Characters& a, const Characters& b) {
    const std::size_t m = a.size(), n = b.size();
    if (m == 0) return n;
    if (n == 0) return m;
    std::vector<std::size_t> previous(n + 1), current(n + 1);
    for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
    for (std::size_t i = 1; i <= m; ++i) {
        current[0] = i;
        const char32_t ai = a[i - 1];
        for (std::size_t j = 1; j <= n; ++j) {
            const std::size_t cost = ai == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        }
        std::swap(previous, current);
    }
    return previous[n];
}

std::string lowercasedFast(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return unicode::lowercased(text);
}

std::size_t characterCount(std::string_view text) { return unicode::characterCount(text); }

float similarity(std::string_view a, std::string_view b) {
    return similarity(characters(lowercasedFast(a)), characters(lowercasedFast(b)));
}

float similarityReaching(const Characters& a, const Characters& b, float floor) {
    const std::size_t m = std::max(a.size(), b.size());
    if (m == 0) return 1.0f;
    const std::size_t lengthGap = std::max(a.size(), b.size()) - std::min(a.size(), b.size());
    const float bound = 1.0f - static_cast<float>(lengthGap) / static_cast<float>(m);
    if (bound < floor) return bound;
    return similarity(a, b);
}

float similarity(const Characters& ca, const Characters& cb) {
    const std::size_t m = std::max(ca.size(), cb.size());
    if (m == 0) return 1.0f;
    const std::size_t d = editDistance(ca, cb);
    return 1.0f - static_cast<float>(d) / static_cast<float>(m);
}

}  // namespace sondrel::matching
