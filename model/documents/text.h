#pragma once

// Unicode-aware trimming and splitting of UTF-8 text, with the platform's
// character sets: white space (horizontal space characters) and newlines
// (LF, VT, FF, CR, NEL, LS, PS). Invalid UTF-8 bytes count as ordinary text.

#include <string>
#include <string_view>
#include <vector>

namespace velnor::text {

bool isNewline(char32_t c);
bool isWhitespace(char32_t c);  // horizontal only
inline bool isWhitespaceOrNewline(char32_t c) { return isWhitespace(c) || isNewline(c); }

// Trims white space and line breaks from both ends.
std::string_view trimmed(std::string_view s);
// Trims horizontal white space only.
std::string_view trimmedWhitespace(std::string_view s);

// Splits at every newline character (each one a break of its own, so CR LF
// leaves an empty piece between).
std::vector<std::string_view> splitLines(std::string_view s);
// Splits at every run of white space and newlines, dropping empty pieces.
std::vector<std::string_view> words(std::string_view s);

std::vector<std::string_view> splitOn(std::string_view s, std::string_view separator);
std::string join(const std::vector<std::string_view>& parts, std::string_view separator);

bool startsWith(std::string_view s, std::string_view prefix);

}  // namespace velnor::text
