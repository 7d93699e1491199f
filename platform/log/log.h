#pragma once

// Subsystem/category loggers with per-value privacy, over spdlog.
//
// Privacy: every argument is public or private. Wrap values with pub() or
// priv(); an unwrapped argument is private, except integers and bool, which
// are public (counts, sizes and flags). Characters, floating point values,
// strings and everything else are private unless wrapped with pub(). Private
// values print as "<private>" unless private logging is on (debug builds, or
// setPrivateLoggingEnabled(true)).
//
// Line format (memory sink):  "<level> <subsystem>.<category>: <message>"
// stderr and file sinks prefix "<YYYY-MM-DD HH:MM:SS.mmm> [<pid>:<tid>] ".
// Levels print as debug, info, notice, error, fault. Control characters in a
// message are escaped (\n, \r, \t, \xNN), so one record is always one line.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace platform::log {

inline constexpr std::string_view kDefaultSubsystem = "tarnwick.Velnor";
inline constexpr std::string_view kParakeetWorkerSubsystem = "tarnwick.Velnor.ParakeetWorker";
inline constexpr std::string_view kDiarizationWorkerSubsystem = "tarnwick.Velnor.DiarizationWorker";
inline constexpr std::string_view kModelWorkerSubsystem = "tarnwick.Velnor.ModelWorker";

enum class Level { debug, info, notice, error, fault };

std::string_view levelName(Level level);

// --- privacy -------------------------------------------------------------

bool privateLoggingEnabled() noexcept;
void setPrivateLoggingEnabled(bool enabled) noexcept;

namespace detail {
// Scalars (and decayed string literals) are held by value, the rest by
// reference; wrappers live only for the duration of one log call.
template <class T>
using Held = std::conditional_t<std::is_scalar_v<std::decay_t<T>>, std::decay_t<T>,
                                const std::remove_cvref_t<T>&>;
// Arrays decay to pointers to const ("literal" -> const char*).
template <class T>
using Base = std::decay_t<const T>;
}  // namespace detail

template <class T>
struct Public {
    detail::Held<T> value;
};
template <class T>
struct Private {
    detail::Held<T> value;
};

template <class T>
Public<detail::Base<T>> pub(const T& v) {
    return {v};
}
template <class T>
Private<detail::Base<T>> priv(const T& v) {
    return {v};
}

namespace detail {
template <class T>
struct IsWrapped : std::false_type {};
template <class T>
struct IsWrapped<Public<T>> : std::true_type {};
template <class T>
struct IsWrapped<Private<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;

template <class T>
inline constexpr bool kPublicByDefault = std::is_integral_v<T> && !kIsCharacter<T>;

template <class T>
decltype(auto) wrap(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (IsWrapped<U>::value || kPublicByDefault<U>) {
        return (v);
    } else {
        return Private<Base<T>>{v};
    }
}

template <class T>
using Wrapped = std::remove_cvref_t<decltype(wrap(std::declval<const std::remove_reference_t<T>&>()))>;
}  // namespace detail

// --- sinks and configuration ---------------------------------------------

// Collects formatted lines in memory, for tests.
class MemorySink {
public:
    void append(std::string line);
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

struct LogConfiguration {
    Level minimumLevel = Level::info;
    bool toStderr = true;
    // A private (0600) file, rotated to "<path>.1" once it passes maxFileBytes.
    std::optional<std::filesystem::path> file;
    std::size_t maxFileBytes = 8u << 20;
    std::shared_ptr<MemorySink> memory;
    // The system journal (each record with its priority and the program's
    // identifier); a record is dropped when no journal listens.
    bool toJournal = false;
};

// Replaces the process-wide sinks and level. Loggers made before the call
// follow the new configuration too. Throws PlatformError if the file cannot
// be opened (the previous configuration then stays).
void configureLogging(const LogConfiguration& config);
// Adds (or replaces) the file sink, keeping the other current settings.
void configureFileSink(const std::filesystem::path& path);
LogConfiguration currentLogConfiguration();

// Whether a system journal listens on this machine.
bool systemJournalAvailable();
// Logging of a program whose standard error goes nowhere (the services and
// the model-worker children): the system journal when one runs, otherwise
// the private file `fallbackFile` (its folder must exist); no standard
// error. Throws PlatformError when the file cannot be opened.
void configureSystemLogging(const std::filesystem::path& fallbackFile);

bool isLevelEnabled(Level level) noexcept;

// --- logger ----------------------------------------------------------------

class Logger {
public:
    explicit Logger(std::string category);
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }
    // "<subsystem>.<category>", also the spdlog logger name.
    const std::string& name() const noexcept;

    template <class... Args>
    void log(Level level, fmt::format_string<detail::Wrapped<Args>...> format, const Args&... args) const {
        if (!isLevelEnabled(level)) return;
        write(level, fmt::vformat(format, fmt::make_format_args(detail::wrap(args)...)));
    }

    template <class... Args>
    void debug(fmt::format_string<detail::Wrapped<Args>...> format, const Args&... args) const {
        log<Args...>(Level::debug, format, args...);
    }
    template <class... Args>
    void info(fmt::format_string<detail::Wrapped<Args>...> format, const Args&... args) const {
        log<Args...>(Level::info, format, args...);
    }
    template <class... Args>
    void notice(fmt::format_string<detail::Wrapped<Args>...> format, const Args&... args) const {
        log<Args...>(Level::notice, format, args...);
    }
    template <class... Args>
    void error(fmt::format_string<detail::Wrapped<Args>...> format, const Args&... args) const {
        log<Args...>(Level::error, format, args...);
    }
    template <class... Args>
    void fault(fmt::format_string<detail::Wrapped<Args>...> format, const Args&... args) const {
        log<Args...>(Level::fault, format, args...);
    }

private:
    void write(Level level, std::string_view message) const;

    std::string subsystem_;
    std::string category_;
    std::shared_ptr<spdlog::logger> impl_;
};

// --- signposts ---------------------------------------------------------------

// A named interval logged at debug level: "signpost begin <name> id=<id>" when
// made, "signpost end <name> id=<id>" on end() or destruction. Ids are unique
// in the process unless given.
class Signpost {
public:
    Signpost(const Logger& logger, std::string name);
    Signpost(const Logger& logger, std::string name, uint64_t id);
    Signpost(const Signpost&) = delete;
    Signpost& operator=(const Signpost&) = delete;
    Signpost(Signpost&&) = delete;
    ~Signpost();

    uint64_t id() const noexcept { return id_; }
    void end();

private:
    Logger logger_;
    std::string name_;
    uint64_t id_;
    bool ended_ = false;
};

}  // namespace platform::log

// Formatting of wrapped values: the underlying formatter, or "<private>".
template <class T, class Char>
struct fmt::formatter<platform::log::Public<T>, Char> : fmt::formatter<T, Char> {
    template <class FormatContext>
    auto format(const platform::log::Public<T>& v, FormatContext& ctx) const {
        return fmt::formatter<T, Char>::format(v.value, ctx);
    }
};

template <class T, class Char>
struct fmt::formatter<platform::log::Private<T>, Char> : fmt::formatter<T, Char> {
    template <class FormatContext>
    auto format(const platform::log::Private<T>& v, FormatContext& ctx) const {
        if (!platform::log::privateLoggingEnabled()) return fmt::format_to(ctx.out(), "<private>");
        return fmt::formatter<T, Char>::format(v.value, ctx);
    }
};
