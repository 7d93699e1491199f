#pragma once

// The package's one logging type: a small value over platform/log that also
// mirrors warnings, errors and faults to standard error as
//   [HH:mm:ss.SSS] [WARN] [Sondrel.<category>] <message>
// so that a child program's stderr shows them without any log set-up.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace sondrel {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static std::optional<Level> levelFromRaw(int raw);

    // Read when a logger is made; later changes leave existing loggers alone.
    // Not synchronised: set it, if at all, before any logger is made.
    static std::string defaultSubsystem;

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const platform::log::Logger& osLogger() const noexcept { return osLogger_; }
    const std::string& subsystem() const noexcept { return osLogger_.subsystem(); }
    const std::string& category() const noexcept { return osLogger_.category(); }

    void log(std::string_view message, Level level) const;
    void debug(std::string_view message) const { log(message, Level::debug); }
    void info(std::string_view message) const { log(message, Level::info); }
    void notice(std::string_view message) const { log(message, Level::notice); }
    void warning(std::string_view message) const { log(message, Level::warning); }
    void error(std::string_view message) const { log(message, Level::error); }
    void fault(std::string_view message) const { log(message, Level::fault); }

    // The mirrored line (with its line feed) for a message logged at `when`,
    // in local time.
    static std::string consoleLine(std::string_view category, std::string_view message, Level level,
                                   std::chrono::system_clock::time_point when);
    static std::string_view levelLabel(Level level);

private:
    void writeToConsole(std::string_view message, Level level) const;

    platform::log::Logger osLogger_;
};

// The package's reverse-DNS log subsystems: the default one, and the one of
// the speech-synthesis components.
inline constexpr std::string_view kSondrelSubsystem = "tarnwick.Sondrel";
inline constexpr std::string_view kSondrelSynthesisSubsystem = "tarnwick.Sondrel.Synthesis";

}  // namespace sondrel
