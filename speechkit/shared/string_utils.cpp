#include "speechkit/shared/string_utils.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

namespace sondrel::StringUtils {

namespace {

// Each grapheme cluster in its canonical decomposition, so that comparing
// two elements compares canonical equivalence.
std::vector<std::u16string> characters(std::string_view text) {
    std::vector<std::u16string> out;
    if (text.empty()) return out;
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !nfd || !it) {
        // Without ICU data fall back to code units; never fails.
        for (int32_t i = 0; i < s.length(); ++i) out.emplace_back(1, static_cast<char16_t>(s.charAt(i)));
        return out;
    }
    it->setText(s);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        icu::UnicodeString cluster(s, start, end - start);
        UErrorCode ns = U_ZERO_ERROR;
        icu::UnicodeString decomposed = nfd->normalize(cluster, ns);
        const icu::UnicodeString& use = U_SUCCESS(ns) ? decomposed : cluster;
        out.emplace_back(reinterpret_cast<const char16_t*>(use.getBuffer()), static_cast<std::size_t>(use.length()));
    }
    return out;
}

}  // namespace

std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(characters(a), characters(b));
}

}  // namespace sondrel::StringUtils
