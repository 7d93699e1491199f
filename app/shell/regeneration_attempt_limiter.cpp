#include "app/shell/regeneration_attempt_limiter.h"

#include "platform/coding/errors.h"
#include "platform/coding/json.h"
#include "platform/defaults/standard_user_defaults.h"

namespace velnor {

namespace json = platform::coding::json;
using platform::foundation::Date;

GenerationRegenerationAttemptLimiter::GenerationRegenerationAttemptLimiter(
    platform::defaults::UserDefaults& defaults, std::shared_ptr<const platform::foundation::Clock> clock)
    : defaults_(defaults), clock_(std::move(clock)) {}

GenerationRegenerationAttemptLimiter& GenerationRegenerationAttemptLimiter::shared() {
    static auto* instance = new GenerationRegenerationAttemptLimiter(platform::defaults::StandardUserDefaults::shared());
    return *instance;
}

GenerationRegenerationAttemptLimiter::Entries GenerationRegenerationAttemptLimiter::loadEntries(Date now) const {
    const auto data = defaults_.data(kDefaultsKey);
    if (!data) return {};
    Entries entries;
    try {
        entries = json::decode<Entries>(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const platform::coding::CodingError&) {
        return {};  // the next save replaces it
    }
    std::erase_if(entries, [&](const auto& item) {
        const Entry& entry = item.second;
        if (entry.cooldownUntil) return !(*entry.cooldownUntil > now);
        return !(now.timeIntervalSince(entry.windowStartedAt) < kWindowSeconds);
    });
    return entries;
}

void GenerationRegenerationAttemptLimiter::saveEntries(const Entries& entries) {
    std::string text;
    try {
        text = json::encode(entries);
    } catch (const platform::coding::EncodingError&) {
        return;
    }
    defaults_.set(platform::defaults::Value(platform::defaults::Data(text.begin(), text.end())), kDefaultsKey);
}

std::optional<Date> GenerationRegenerationAttemptLimiter::registerAttempt(std::string_view kind,
                                                                          std::string_view item) {
    return registerAttempt(kind, item, clock_->now());
}

std::optional<Date> GenerationRegenerationAttemptLimiter::registerAttempt(std::string_view kind,
                                                                          std::string_view item, Date now) {
    std::lock_guard lock(lock_);
    const std::string key = std::string(kind) + "|" + std::string(item);
    Entries entries = loadEntries(now);
    const Entry fresh{now, 0, std::nullopt};
    Entry entry = entries.contains(key) ? entries.at(key) : fresh;

    if (entry.cooldownUntil) {
        if (*entry.cooldownUntil > now) {
            entries.insert_or_assign(key, entry);
            saveEntries(entries);
            return entry.cooldownUntil;
        }
        entry = fresh;
    }
    if (now.timeIntervalSince(entry.windowStartedAt) >= kWindowSeconds) {
        entry = fresh;
    } else if (entry.attempts > kMaxAttemptsPerWindow - 1) {
        entry.cooldownUntil = now.addingTimeInterval(kPauseSeconds);
        entries.insert_or_assign(key, entry);
        saveEntries(entries);
        return entry.cooldownUntil;
    }
    entry.attempts += 1;
    entries.insert_or_assign(key, entry);
    saveEntries(entries);
    return std::nullopt;
}

}  // namespace velnor
