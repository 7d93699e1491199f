#pragma once

// The Unicode text services of vocabulary boosting, over ICU: full
// lower-casing, grapheme clusters, compatibility normalisation, character
// classes and diacritic folding. Texts are UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sondrel::unicode {

// Full Unicode lower-case mapping, locale-independent.
std::string lowercased(std::string_view text);
// Upper-case mapping of a whole text (used for one character).
std::string uppercased(std::string_view text);
// Compatibility composition (NFKC).
std::string nfkc(std::string_view text);
// Canonical decomposition (NFD).
std::string nfd(std::string_view text);
// Canonical decomposition with combining marks removed.
std::string diacriticFolded(std::string_view text);

// Extended grapheme clusters, in order.
std::vector<std::string> graphemes(std::string_view text);
std::size_t characterCount(std::string_view text);

// Code points of UTF-8 text (invalid bytes become U+FFFD).
std::u32string codePoints(std::string_view text);
std::string utf8(std::u32string_view codePoints);
void appendUtf8(std::string& out, char32_t c);

bool isLetterMarkOrNumber(char32_t c);  // general categories L, M, N
bool isLetterOrMark(char32_t c);        // L, M
bool isDecimalDigit(char32_t c);        // Nd
bool isControlOrFormat(char32_t c);     // Cc, Cf
bool isSpaceSeparator(char32_t c);      // Zs
bool isWhiteSpace(char32_t c);          // the White_Space property
bool isLineBreak(char32_t c);           // U+000A..U+000D, U+0085, U+2028, U+2029
bool isUppercase(char32_t c);
bool isLowercase(char32_t c);

// Trims characters matching the predicate from both ends.
std::string trimmed(std::string_view text, bool (*predicate)(char32_t));
// White space and line breaks (the White_Space property).
std::string trimmedWhitespace(std::string_view text);

}  // namespace sondrel::unicode
