#include "speech/attribution/unicode_text.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "model/documents/text.h"

namespace velnor::attribution_text {

namespace {

bool isWordCharacter(UChar32 c) {
    const auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

bool isBlank(std::string_view s) { return text::trimmed(s).empty(); }

bool isCanonical(std::string_view s) {
    const auto t = text::trimmed(s);
    return !t.empty() && t.size() == s.size();
}

std::string nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    // Plain ASCII is already composed.
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(s);
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString composed = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    composed.toUTF8String(out);
    // Invalid UTF-8 turned into U+FFFD would merge distinct texts: keep the bytes.
    if (source.indexOf(static_cast<UChar>(0xFFFD)) >= 0) return std::string(s);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

std::vector<std::string_view> graphemes(std::string_view s) {
    std::vector<std::string_view> out;
    if (s.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText text = UTEXT_INITIALIZER;
    utext_openUTF8(&text, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status) || !it) {
        // Without ICU's data every byte sequence of one code point is one character.
        for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
            const int32_t start = i;
            UChar32 c;
            U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
            out.push_back(s.substr(start, i - start));
        }
        return out;
    }
    it->setText(&text, status);
    // Offsets of a UTF-8 UText are byte offsets.
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    utext_close(&text);
    return out;
}

size_t graphemeCount(std::string_view s) { return graphemes(s).size(); }

std::vector<std::string_view> alphanumericWords(std::string_view s) {
    std::vector<std::string_view> out;
    const auto n = static_cast<int32_t>(s.size());
    int32_t runStart = -1;
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        const bool word = c >= 0 && isWordCharacter(c);
        if (word && runStart < 0) runStart = start;
        if (!word && runStart >= 0) {
            out.push_back(s.substr(runStart, start - runStart));
            runStart = -1;
        }
    }
    if (runStart >= 0) out.push_back(s.substr(runStart));
    return out;
}

std::vector<std::string> lowercasedAlphanumericWords(std::string_view s) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    std::vector<std::string> out;
    for (auto w : alphanumericWords(lowered)) out.emplace_back(w);
    return out;
}

}  // namespace velnor::attribution_text
