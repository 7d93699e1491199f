#pragma once

// Request keys: digests of the sources that shape an answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coding/json.h"

namespace velnor {

// Lower-case hex SHA-256 of the UTF-8 text (absent counts as empty).
std::string sha256Hex(const std::optional<std::string>& text);
std::string sha256Hex(std::string_view text);

// Lower-case hex SHA-256 of the compact, sorted-keys JSON of a value.
std::string jsonSHA256HexOfValue(const platform::coding::json::Value& value);
template <class T>
std::string jsonSHA256Hex(const T& value) {
    return jsonSHA256HexOfValue(platform::coding::json::toJSON(value));
}

// route + ":" + hex SHA-256 of route and components joined with line feeds.
std::string generationSourceFingerprint(std::string_view route, const std::vector<std::string>& components);

}  // namespace velnor
