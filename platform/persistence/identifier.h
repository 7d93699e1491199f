#pragma once

// The identity of a stored object, apart from the context that holds it.

#include <compare>
#include <cstdint>
#include <string>

namespace platform::persistence {

struct PersistentIdentifier {
    std::string entityName;
    int64_t primaryKey = 0;  // the row id; negative and temporary until the first save
    bool isTemporary() const noexcept { return primaryKey < 0; }
    auto operator<=>(const PersistentIdentifier&) const = default;
    bool operator==(const PersistentIdentifier&) const = default;
};

}  // namespace platform::persistence
