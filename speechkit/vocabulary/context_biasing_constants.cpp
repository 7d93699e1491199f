#include "speechkit/vocabulary/context_biasing_constants.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <limits>

namespace sondrel::ContextBiasingConstants {

VocabSizeConfig rescorerConfig(int64_t vocabSize) {
    if (vocabSize > extraLargeVocabThreshold) return {0.60f, 4.5f};
    if (vocabSize > largeVocabThreshold) return {0.55f, 4.5f};
    return {0.50f, 4.5f};
}

std::optional<int64_t> parseIntegerOverride(const std::string& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    if (i == value.size()) return std::nullopt;
    // Accumulate toward the negative side so that the minimum fits.
    int64_t result = 0;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (result < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        result = result * 10 - digit;
    }
    if (!negative) {
        if (result == std::numeric_limits<int64_t>::min()) return std::nullopt;
        result = -result;
    }
    return result;
}

std::optional<float> parseFloatOverride(const std::string& value) {
    if (value.empty()) return std::nullopt;
    const char first = value.front();
    if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r')
        return std::nullopt;
    // strtof_l with the C locale, so a decimal comma locale cannot change it.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const float parsed = strtof_l(value.c_str(), &end, cLocale);
    if (end == value.c_str() || *end != '\0') return std::nullopt;
    return parsed;
}

std::optional<bool> parseBoolOverride(const std::string& value) {
    std::string lower;
    for (char c : value) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

int64_t defaultShortTermCbwTaperPivot() {
    const auto v = environmentValue("VARNE_CBW_TAPER_PIVOT");
    return v ? parseIntegerOverride(*v).value_or(1) : 1;
}

float defaultShortTermCbwTaperExponent() {
    const auto v = environmentValue("VARNE_CBW_TAPER_EXP");
    return v ? parseFloatOverride(*v).value_or(2.0f) : 2.0f;
}

float defaultSpotterRescueMinSimilarity() {
    const auto v = environmentValue("VARNE_SPOTTER_MIN_SIM");
    return v ? parseFloatOverride(*v).value_or(0.0f) : 0.0f;
}

float defaultSpotterRescueMultiWordMinSimilarity() {
    const auto v = environmentValue("VARNE_SPOTTER_MIN_SIM_MULTI");
    return v ? parseFloatOverride(*v).value_or(0.0f) : 0.0f;
}

bool defaultSpotterRescueEnabled() {
    const auto v = environmentValue("VARNE_SPOTTER_RESCUE");
    return v ? parseBoolOverride(*v).value_or(true) : true;
}

}  // namespace sondrel::ContextBiasingConstants
