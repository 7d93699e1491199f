#include "model/documents/text.h"

namespace velnor::text {

namespace {

// Decodes one code point at i; malformed input yields the byte as is.
char32_t decodeAt(std::string_view s, size_t i, size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        if (c1 >= 0) {
            length = 2;
            return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
        }
    } else if ((b0 & 0xF0) == 0xE0) {
        const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
        if (c2 >= 0) {
            length = 3;
            return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
        }
    } else if ((b0 & 0xF8) == 0xF0) {
        const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
        if (c3 >= 0) {
            length = 4;
            return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
        }
    }
    length = 1;
    return 0xFFFD;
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
