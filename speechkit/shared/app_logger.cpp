#include "speechkit/shared/app_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sondrel {

namespace pl = platform::log;

std::string AppLogger::defaultSubsystem{kSondrelSubsystem};

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int raw) {
    if (raw < 0 || raw > static_cast<int>(Level::fault)) return std::nullopt;
    return static_cast<Level>(raw);
}

AppLogger::AppLogger(std::string category) : osLogger_(defaultSubsystem, std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

namespace {

// The unified-logging type of each level: warnings go out as errors.
pl::Level osLevel(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return pl::Level::debug;
        case AppLogger::Level::info: return pl::Level::info;
        case AppLogger::Level::notice: return pl::Level::notice;
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return pl::Level::error;
        case AppLogger::Level::fault: return pl::Level::fault;
    }
    return pl::Level::notice;
}

}  // namespace

std::string_view AppLogger::levelLabel(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "NOTICE";
}

void AppLogger::log(std::string_view message, Level level) const {
    // An unqualified dynamic string is private in the unified log.
    osLogger_.log(osLevel(level), "{}", pl::priv(message));
    if (level == Level::warning || level == Level::error || level == Level::fault) writeToConsole(message, level);
}

std::string AppLogger::consoleLine(std::string_view category, std::string_view message, Level level,
                                   std::chrono::system_clock::time_point when) {
    const auto t = std::chrono::system_clock::to_time_t(when);
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    long long ms = sinceEpoch % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);

    std::string line;
    line.reserve(message.size() + category.size() + 40);
    line.append("[").append(stamp).append("] [").append(levelLabel(level)).append("] [Sondrel.");
    line.append(category).append("] ").append(message).push_back('\n');
    return line;
}

void AppLogger::writeToConsole(std::string_view message, Level level) const {
    const std::string line = consoleLine(category(), message, level, std::chrono::system_clock::now());
    // One write call per line, so concurrent lines never interleave.
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
}

}  // namespace sondrel
