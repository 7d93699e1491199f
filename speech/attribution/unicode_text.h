#pragma once

// The Unicode rules of attribution texts, backed by ICU: canonical
// equivalence (NFC), user-perceived characters (extended grapheme clusters)
// and the letter, mark and number categories that make up words.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::attribution_text {

// Not empty after trimming white space and line breaks, and unchanged by it.
bool isCanonical(std::string_view s);
bool isBlank(std::string_view s);

// The canonically composed form; invalid UTF-8 is kept byte for byte.
std::string nfc(std::string_view s);
bool canonicallyEqual(std::string_view a, std::string_view b);

// User-perceived characters of s, each as its bytes.
std::vector<std::string_view> graphemes(std::string_view s);
size_t graphemeCount(std::string_view s);

// Maximal runs of letters, marks and numbers.
std::vector<std::string_view> alphanumericWords(std::string_view s);
// The same words lower-cased (full Unicode case mapping).
std::vector<std::string> lowercasedAlphanumericWords(std::string_view s);

}  // namespace velnor::attribution_text
