#include "generation/fingerprint.h"

#include "platform/crypto/sha256.h"

namespace velnor {

std::string sha256Hex(const std::optional<std::string>& text) {
    return platform::crypto::sha256Hex(std::string_view(text ? *text : std::string()));
}
std::string sha256Hex(std::string_view text) { return platform::crypto::sha256Hex(text); }

std::string jsonSHA256HexOfValue(const platform::coding::json::Value& value) {
    namespace json = platform::coding::json;
    return platform::crypto::sha256Hex(std::string_view(json::write(value, json::Profile::sortedKeys())));
}

std::string generationSourceFingerprint(std::string_view route, const std::vector<std::string>& components) {
    std::string joined(route);
    for (const auto& c : components) {
        joined += '\n';
        joined += c;
    }
    return std::string(route) + ":" + platform::crypto::sha256Hex(std::string_view(joined));
}

}  // namespace velnor
