#include "model/documents/text.h"

namespace velnor::text {

namespace {

// Decodes one code point at i; a byte that starts no valid sequence (also an
// overlong or surrogate one) yields U+FFFD with length 1.
char32_t decodeAt(std::string_view s, size_t i, size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    length = 1;
    if (b0 < 0x80) return b0;
    size_t n;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0xFFFD;
    }
    if (i + n > s.size()) return 0xFFFD;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    length = n;
    return cp;
}

template <class Pred>
std::string_view trimIf(std::string_view s, Pred pred) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 0;
        if (!pred(decodeAt(s, begin, len))) break;
        begin += len;
    }
    // Walk forward recording the end of the last character that is kept.
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        size_t len = 0;
        const char32_t c = decodeAt(s, i, len);
        i += len;
        if (!pred(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespace(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trimmed(std::string_view s) { return trimIf(s, isWhitespaceOrNewline); }

std::string_view trimmedWhitespace(std::string_view s) { return trimIf(s, isWhitespace); }

std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        const char32_t c = decodeAt(s, i, len);
        if (isNewline(c)) {
            out.push_back(s.substr(start, i - start));
            start = i + len;
        }
        i += len;
    }
    out.push_back(s.substr(start));
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        const char32_t c = decodeAt(s, i, len);
        if (isWhitespaceOrNewline(c)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::vector<std::string_view> splitOn(std::string_view s, std::string_view separator) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(separator, start);
        if (at == std::string_view::npos) break;
        out.push_back(s.substr(start, at - start));
        start = at + separator.size();
    }
    out.push_back(s.substr(start));
    return out;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace velnor::text
