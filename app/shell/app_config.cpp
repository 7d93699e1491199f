#include "app/shell/app_config.h"

#include <array>
#include <cstdint>
#include <variant>

#include "model/documents/text.h"
#include "platform/bundle/info.h"
#include "platform/crypto/sha256.h"
#include "platform/defaults/standard_user_defaults.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/uuid.h"

namespace velnor {

namespace {

namespace pb = platform::bundle;

constexpr size_t kMaxModelBytes = 4096;

// Where Linux names the machine: the device tree on ARM boards, DMI on PCs.
const std::array<std::filesystem::path, 2> kHardwareModelSources = {
    "/sys/firmware/devicetree/base/model",
    "/sys/devices/virtual/dmi/id/product_name",
};

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not a valid sequence.
size_t decodeUTF8(std::string_view text, size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t length;
    char32_t cp;
    char32_t min;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return length;
}

// Each invalid byte becomes U+FFFD.
std::string repairUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        const size_t n = decodeUTF8(text, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool isPlaceholder(std::string_view text) { return text.starts_with("$("); }

// A bundle string, trimmed; none when absent or not text.
std::optional<std::string> trimmedInfoString(const char* key) {
    auto text = pb::infoString(key);
    if (!text) return std::nullopt;
    return AppConfig::trimmed(*text);
}

std::string toLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

platform::defaults::UserDefaults& AppConfig::standardDefaults() {
    return platform::defaults::StandardUserDefaults::shared();
}

std::string AppConfig::trimmed(std::string_view value) { return std::string(text::trimmed(value)); }

std::string AppConfig::installID(platform::defaults::UserDefaults& defaults) {
    if (auto stored = defaults.string(kInstallIDKey)) {
        std::string id = trimmed(*stored);
        if (!id.empty()) return id;
    }
    std::string id = platform::foundation::UUID::random().lowercaseString();
    defaults.set(platform::defaults::Value(id), kInstallIDKey);
    return id;
}

std::string AppConfig::hashedInstallID(platform::defaults::UserDefaults& defaults) {
    return "install#sha256:" + platform::crypto::sha256Hex(installID(defaults));
}

std::string AppConfig::appVersion() { return pb::infoString(kShortVersionInfoKey).value_or("unknown"); }

std::string AppConfig::buildVersion() { return pb::infoString(kBuildVersionInfoKey).value_or("unknown"); }

bool AppConfig::isRunningUnitTests() {
    if (pb::isRunningTests()) return true;
    return pb::infoString(kBundleIdentifierInfoKey) == std::optional<std::string>(kCIUnitTestsBundleIdentifier);
}

bool AppConfig::isUpdateFeedConfigured() {
    const auto feed = trimmedInfoString(kUpdateFeedURLInfoKey);
    const bool feedUsable = feed && !feed->empty() && !isPlaceholder(*feed) &&
                            platform::defaults::UserDefaults::isAbsoluteURL(*feed);
    const auto key = trimmedInfoString(kUpdatePublicKeyInfoKey);
    const bool keyUsable = key && !key->empty() && !isPlaceholder(*key);
    return feedUsable && keyUsable;
}

bool AppConfig::isBetaPilotEnabled() {
    const auto value = pb::infoValue(kBetaPilotInfoKey);
    if (!value) return false;
    if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
    const std::string text = toLower(trimmed(std::get<std::string>(*value)));
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

std::string AppConfig::hardwareModelFrom(std::span<const std::filesystem::path> sources) {
    for (const auto& source : sources) {
        std::vector<uint8_t> bytes;
        try {
            bytes = platform::foundation::readFile(source.string(), kMaxModelBytes);
        } catch (const platform::foundation::PlatformError&) {
            continue;
        }
        std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        raw = raw.substr(0, raw.find('\0'));
        std::string model = trimmed(repairUTF8(raw));
        if (!model.empty()) return model;
    }
    return "unknown";
}

std::string AppConfig::hardwareModel() { return hardwareModelFrom(kHardwareModelSources); }

std::string AppConfig::googleCalendarOAuthClientID() {
    const auto text = trimmedInfoString(kGoogleClientIDInfoKey);
    if (text && !text->empty() && !isPlaceholder(*text)) return *text;
    return kDefaultGoogleCalendarOAuthClientID;
}

std::optional<std::string> AppConfig::outlookCalendarOAuthClientID() {
    const auto text = trimmedInfoString(kOutlookClientIDInfoKey);
    if (!text) return kDefaultOutlookCalendarOAuthClientID;
    if (text->empty()) return std::nullopt;
    return *text;
}

std::string AppConfig::outlookCalendarOAuthTenantID() {
    const auto text = trimmedInfoString(kOutlookTenantIDInfoKey);
    if (text && !text->empty()) return *text;
    return kDefaultOutlookCalendarOAuthTenantID;
}

}  // namespace velnor
