#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// A point in time as seconds since 2001-01-01T00:00:00Z (the platform's
// reference date), the unit stored and coded by default.
class Date {
public:
    static constexpr double kUnixEpochOffset = 978307200.0;  // 1970 -> 2001

    constexpr Date() = default;
    constexpr explicit Date(double secondsSinceReferenceDate) : s_(secondsSinceReferenceDate) {}

    static Date fromUnixSeconds(double unixSeconds) { return Date(unixSeconds - kUnixEpochOffset); }
    static Date fromUnixMilliseconds(int64_t ms) { return Date(static_cast<double>(ms) / 1000.0 - kUnixEpochOffset); }

    double timeIntervalSinceReferenceDate() const noexcept { return s_; }
    double timeIntervalSince1970() const noexcept { return s_ + kUnixEpochOffset; }
    // Milliseconds since 1970, rounded down (toward the past).
    int64_t unixMilliseconds() const noexcept;
    double timeIntervalSince(Date other) const noexcept { return s_ - other.s_; }
    Date addingTimeInterval(double seconds) const noexcept { return Date(s_ + seconds); }

    // "2024-03-01T10:15:30Z"
    std::string iso8601() const;
    // "2024-03-01T10:15:30.250Z"
    std::string iso8601WithFractionalSeconds() const;
    // Accepts either form above (and "+00:00"/"±hh:mm" offsets); nullopt when malformed.
    static std::optional<Date> fromISO8601(std::string_view text);

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;

private:
    double s_ = 0;
};

}  // namespace platform::foundation
