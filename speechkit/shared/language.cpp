#include "speechkit/shared/language.h"

namespace sondrel::language {

namespace {

struct Entry {
    Language language;
    std::string_view code;
    Script script;
};

// Serbian counts as Cyrillic only; Bosnian and Croatian as Latin only.
constexpr std::array<Entry, kCount> kEntries{{
    {Language::english, "en", Script::latin},     {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},      {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},     {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},    {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},      {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},     {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},    {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},  {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},      {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},      {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},    {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},  {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},  {Language::greek, "el", Script::greek},
}};

constexpr bool inOrder() {
    for (std::size_t i = 0; i < kEntries.size(); ++i)
        if (static_cast<std::size_t>(kEntries[i].language) != i) return false;
    return true;
}
static_assert(inOrder(), "table rows follow the declaration order");

}  // namespace

const std::array<Language, kCount>& allCases() {
    static const std::array<Language, kCount> cases = [] {
        std::array<Language, kCount> a{};
        for (std::size_t i = 0; i < kCount; ++i) a[i] = kEntries[i].language;
        return a;
    }();
    return cases;
}

std::string_view rawValue(Language l) { return kEntries[static_cast<std::size_t>(l)].code; }

std::optional<Language> fromRawValue(std::string_view raw) {
    for (const auto& e : kEntries)
        if (e.code == raw) return e.language;
    return std::nullopt;
}

Script script(Language l) { return kEntries[static_cast<std::size_t>(l)].script; }

}  // namespace sondrel::language
