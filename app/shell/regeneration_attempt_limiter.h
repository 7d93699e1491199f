#pragma once

// Keeps a user from regenerating one item over and over: 20 attempts per
// item in an hour; the 21st pauses that item for an hour. The state lives in
// the preferences so that it survives relaunches.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/defaults/user_defaults.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"

namespace velnor {

class GenerationRegenerationAttemptLimiter {
public:
    struct Entry {
        platform::foundation::Date windowStartedAt;
        int64_t attempts = 0;
        std::optional<platform::foundation::Date> cooldownUntil;

        static constexpr auto fields() {
            using platform::foundation::field;
            return std::make_tuple(field("windowStartedAt", &Entry::windowStartedAt),
                                   field("attempts", &Entry::attempts),
                                   field("cooldownUntil", &Entry::cooldownUntil));
        }
        bool operator==(const Entry&) const = default;
    };
    using Entries = std::map<std::string, Entry>;

    static constexpr const char* kDefaultsKey = "tarnwick.Velnor.generation.regenerationAttemptLimiter";
    static constexpr double kWindowSeconds = 3600;
    static constexpr int64_t kMaxAttemptsPerWindow = 20;
    static constexpr double kPauseSeconds = 3600;

    explicit GenerationRegenerationAttemptLimiter(
        platform::defaults::UserDefaults& defaults,
        std::shared_ptr<const platform::foundation::Clock> clock = platform::foundation::SystemClock::shared());

    // Over the standard preference store and the system clock.
    static GenerationRegenerationAttemptLimiter& shared();

    // Counts an attempt for kind + "|" + item. None when it is allowed; the
    // end of the item's pause when it is refused. Never fails.
    std::optional<platform::foundation::Date> registerAttempt(std::string_view kind, std::string_view item,
                                                              platform::foundation::Date now);
    // The same at the clock's current time.
    std::optional<platform::foundation::Date> registerAttempt(std::string_view kind, std::string_view item);

    // The live entries: paused ones until the pause ends, others until their
    // window ends. Unreadable stored data reads as none.
    Entries loadEntries(platform::foundation::Date now) const;
    // Stores the whole dictionary as JSON; stores nothing when it cannot be encoded.
    void saveEntries(const Entries& entries);

private:
    platform::defaults::UserDefaults& defaults_;
    std::shared_ptr<const platform::foundation::Clock> clock_;
    std::mutex lock_;
};

}  // namespace velnor
