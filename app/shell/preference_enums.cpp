#include "app/shell/preference_enums.h"

#include <utility>

#include "platform/defaults/standard_user_defaults.h"

namespace velnor {

namespace {

template <class E, size_t N>
std::optional<E> lookup(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw) {
    for (const auto& [value, text] : table) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

template <class E, size_t N>
std::string_view rawOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, text] : table) {
        if (v == value) return text;
    }
    return {};
}

constexpr std::array<std::pair<ProcessNoteDetailLevel, std::string_view>, 3> kDetailLevels{{
    {ProcessNoteDetailLevel::concise, "concise"},
    {ProcessNoteDetailLevel::standard, "standard"},
    {ProcessNoteDetailLevel::detailed, "detailed"},
}};

}  // namespace

std::string_view rawValue(ProcessNoteDetailLevel level) noexcept { return rawOf(kDetailLevels, level); }

std::optional<ProcessNoteDetailLevel> processNoteDetailLevel(std::string_view raw) noexcept {
    return lookup(kDetailLevels, raw);
}

ProcessNoteDetailLevel storedProcessNoteDetailLevel(const std::optional<std::string>& raw) noexcept {
    if (!raw) return ProcessNoteDetailLevel::standard;
    return processNoteDetailLevel(*raw).value_or(ProcessNoteDetailLevel::standard);
}

DateTimeDisplayFormat currentDateTimeDisplayFormat(const platform::defaults::UserDefaults& defaults) {
    return dateTimeDisplayFormat(defaults.string(kDateTimeDisplayFormatKey));
}

DateTimeDisplayFormat currentDateTimeDisplayFormat() {
    return currentDateTimeDisplayFormat(platform::defaults::StandardUserDefaults::shared());
}

std::unordered_set<platform::foundation::UUID> identifiersDueForRetention(
    const std::unordered_map<platform::foundation::UUID, platform::foundation::Date>& dates,
    const std::unordered_set<platform::foundation::UUID>& exempt, platform::foundation::Date cutoff) {
    std::unordered_set<platform::foundation::UUID> due;
    for (const auto& [id, date] : dates) {
        if (exempt.contains(id)) continue;
        if (date <= cutoff) due.insert(id);
    }
    return due;
}

}  // namespace velnor
