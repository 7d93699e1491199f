#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coding {

// Standard alphabet, padded, no line breaks.
std::string base64Encode(std::span<const uint8_t> bytes);

// Strict: standard alphabet only, padding required, no whitespace, unused
// trailing bits zero. nullopt when the text is not such a Base64 text.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace platform::coding
