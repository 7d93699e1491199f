#include "platform/bundle/info.h"

#include <cstdlib>
#include <cstring>

#ifndef VELNOR_SHORT_VERSION
#error "VELNOR_SHORT_VERSION must come from the build"
#endif
#ifndef VELNOR_BUILD_NUMBER
#error "VELNOR_BUILD_NUMBER must come from the build"
#endif

namespace platform::bundle {

namespace {

struct Entry {
    std::string_view key;
    std::string_view text;
};

// The build's information dictionary. Service addresses, the pilot flag and
// the calendar client identifiers are not configured in this build.
constexpr Entry kInfo[] = {
    {"CFBundleIdentifier", "tarnwick.Velnor"},
    {"CFBundleShortVersionString", VELNOR_SHORT_VERSION},
    {"CFBundleVersion", VELNOR_BUILD_NUMBER},
};

bool validKeyForEnvironment(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<InfoValue> infoValue(std::string_view key) {
    // Only plain identifiers can name an override; anything else cannot be
    // an environment variable name anyway.
    if (validKeyForEnvironment(key)) {
        std::string name = "VELNOR_INFO_" + std::string(key);
        if (const char* env = std::getenv(name.c_str())) {
            if (std::strcmp(env, "<true/>") == 0) return InfoValue(true);
            if (std::strcmp(env, "<false/>") == 0) return InfoValue(false);
            if (std::strcmp(env, "<absent/>") == 0) return std::nullopt;
            return InfoValue(std::string(env));
        }
    }
    for (const auto& e : kInfo) {
        if (e.key == key) return InfoValue(std::string(e.text));
    }
    return std::nullopt;
}

std::optional<std::string> infoString(std::string_view key) {
    auto v = infoValue(key);
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

bool isRunningTests() {
    const char* v = std::getenv("VELNOR_TEST_RUN");
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace platform::bundle
