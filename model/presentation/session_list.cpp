#include "model/presentation/session_list.h"

#include <random>

namespace velnor {

std::string SessionListItem::displayTitle(DateTimeDisplayFormat format, const DisplayTimeZone& zone) const {
    if (!title.empty()) return title;
    return formatLongDate(startedAt.value_or(createdAt), format, zone);
}

std::string SessionGroup::id() const {
    if (clientID) return clientID->uuidString();
    return "session-group:" + title;
}

const std::vector<std::string>& avatarColorNames() {
    static const std::vector<std::string> names{"red",  "orange", "yellow", "green",  "mint", "teal",
                                                "cyan", "blue",   "indigo", "purple", "pink", "brown"};
    return names;
}

std::string randomAvatarColorName() {
    thread_local std::mt19937 generator{std::random_device{}()};
    const auto& names = avatarColorNames();
    std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
    return names[pick(generator)];
}

SystemColor avatarColor(const std::optional<std::string>& colorName) {
    if (!colorName) return SystemColor::gray;
    const auto& names = avatarColorNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == *colorName) return static_cast<SystemColor>(i);
    return SystemColor::gray;
}

}  // namespace velnor
