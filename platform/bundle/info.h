#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::bundle {

// A bundle information value: text or a boolean, the only kinds the build
// configures.
using InfoValue = std::variant<std::string, bool>;

// The value of a bundle information key, or none when this build does not
// configure it. Values are compiled in; keys without a build value are
// absent so that callers fall back to their own defaults.
//
// For tests only, the environment variable VELNOR_INFO_<key> replaces the
// value: its text becomes a string value, except "<true/>" and "<false/>"
// (a boolean) and "<absent/>" (the key reads as absent).
std::optional<InfoValue> infoValue(std::string_view key);

// Convenience: the value when it is text, else none.
std::optional<std::string> infoString(std::string_view key);

// True when the process runs under the test suites (VELNOR_TEST_RUN=1).
bool isRunningTests();

}  // namespace platform::bundle
