#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// A 128-bit UUID. Text forms are 8-4-4-4-12 hex; upper case is the default
// form (as the platform prints it), lower case where a format asks for it.
class UUID {
public:
    UUID() = default;  // all zero
    explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    static UUID random();  // version 4 from the secure random source
    static std::optional<UUID> fromString(std::string_view text);  // either case

    std::string uuidString() const;       // upper case
    std::string lowercaseString() const;  // lower case
    const std::array<uint8_t, 16>& bytes() const noexcept { return bytes_; }
    bool isNil() const noexcept;

    auto operator<=>(const UUID&) const = default;
    bool operator==(const UUID&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace platform::foundation

template <>
struct std::hash<platform::foundation::UUID> {
    size_t operator()(const platform::foundation::UUID& u) const noexcept {
        size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) { h ^= b; h *= 1099511628211ull; }
        return h;
    }
};
