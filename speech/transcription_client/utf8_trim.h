#pragma once

// Trimming of UTF-8 text by Unicode scalar, for the transcript's words and
// segments.

#include <cstdint>
#include <string>

namespace velnor {

// The text without the leading and trailing scalars for which isTrimmed
// holds; stops at the first byte that is not valid UTF-8.
std::string trimScalars(const std::string& text, bool (*isTrimmed)(int32_t scalar));

}  // namespace velnor
