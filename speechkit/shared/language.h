#pragma once

// The languages a caller may hint to a transcription, and their scripts.

#include <array>
#include <optional>
#include <string_view>

namespace sondrel {

enum class Script { latin, cyrillic, greek };

enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

namespace language {
inline constexpr std::size_t kCount = 28;
const std::array<Language, kCount>& allCases();
// The two-letter ISO 639-1 code.
std::string_view rawValue(Language l);
// Exact, case-sensitive.
std::optional<Language> fromRawValue(std::string_view raw);
Script script(Language l);
}  // namespace language

}  // namespace sondrel
