#include "platform/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <systemd/sd-journal.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unordered_map>

#include "platform/foundation/error.h"

namespace platform::log {

using platform::foundation::PlatformError;

namespace {

#ifdef NDEBUG
constexpr bool kPrivateByDefault = false;
#else
constexpr bool kPrivateByDefault = true;
#endif

std::atomic<bool> gPrivateEnabled{kPrivateByDefault};
std::atomic<int> gMinimumLevel{static_cast<int>(Level::info)};

spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::notice: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::fault: return spdlog::level::critical;
    }
    return spdlog::level::warn;
}

std::string_view spdName(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "debug";
        case spdlog::level::info: return "info";
        case spdlog::level::warn: return "notice";
        case spdlog::level::err: return "error";
        case spdlog::level::critical: return "fault";
        default: return "notice";
    }
}

void appendLine(const spdlog::details::log_msg& msg, bool withPrefix, std::string& out) {
    if (withPrefix) {
        auto t = std::chrono::system_clock::to_time_t(msg.time);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        fmt::format_to(std::back_inserter(out), "{}.{:03} [{}:{}] ", stamp, ms, ::getpid(), msg.thread_id);
    }
    out.append(spdName(msg.level));
    out.push_back(' ');
    out.append(msg.logger_name.data(), msg.logger_name.size());
    out.append(": ");
    out.append(msg.payload.data(), msg.payload.size());
}

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool withPrefix) : withPrefix_(withPrefix) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line;
        appendLine(msg, withPrefix_, line);
        line.push_back('\n');
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(withPrefix_);
    }

private:
    bool withPrefix_;
};

class MemorySinkAdapter final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit MemorySinkAdapter(std::shared_ptr<MemorySink> target) : target_(std::move(target)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line;
        appendLine(msg, false, line);
        target_->append(std::move(line));
    }
    void flush_() override {}

private:
    std::shared_ptr<MemorySink> target_;
};

// Opened no-follow and owner-only: in debug builds the file holds private
// values. Each record is one write(2) on an O_APPEND descriptor, so lines
// stay whole even across processes sharing the file.
class PrivateFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    PrivateFileSink(std::filesystem::path path, std::size_t maxBytes)
        : path_(std::move(path)), maxBytes_(maxBytes) {
        open();
    }
    ~PrivateFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line;
        appendLine(msg, true, line);
        line.push_back('\n');
        if (size_ > 0 && size_ + line.size() > maxBytes_) rotate();
        if (fd_ < 0) return;
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a full disk must not take the program down
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        size_ += line.size();
    }
    void flush_() override {}

private:
    void open() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw PlatformError::posix(errno, "open");
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            throw PlatformError(foundation::kPOSIXErrorDomain, EPERM, "log file is not a regular file we own",
                                {{"path", path_.string()}});
        }
        if ((st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
        fd_ = fd;
        size_ = static_cast<std::size_t>(st.st_size);
    }
    void rotate() {
        ::close(fd_);
        fd_ = -1;
        std::error_code ec;
        std::filesystem::rename(path_, path_.string() + ".1", ec);
        try {
            open();
        } catch (const PlatformError&) {
            fd_ = -1;
        }
    }

    std::filesystem::path path_;
    std::size_t maxBytes_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// One journal entry per record: the line without time and process prefix
// (the journal keeps both) at the syslog priority of its level.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line;
        appendLine(msg, false, line);
        int priority = LOG_NOTICE;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: priority = LOG_DEBUG; break;
            case spdlog::level::info: priority = LOG_INFO; break;
            case spdlog::level::err: priority = LOG_ERR; break;
            case spdlog::level::critical: priority = LOG_CRIT; break;
            default: break;
        }
        sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s",
                        program_invocation_short_name, nullptr);
    }
    void flush_() override {}
};

struct State {
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> router = std::make_shared<spdlog::sinks::dist_sink_mt>();
    LogConfiguration config;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

    State() { apply(config); }

    void apply(const LogConfiguration& c) {
        std::vector<spdlog::sink_ptr> sinks;
        if (c.toStderr) {
            auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
            s->set_formatter(std::make_unique<LineFormatter>(true));
            sinks.push_back(std::move(s));
        }
        if (c.toJournal) sinks.push_back(std::make_shared<JournalSink>());
        if (c.file) sinks.push_back(std::make_shared<PrivateFileSink>(*c.file, c.maxFileBytes));
        if (c.memory) sinks.push_back(std::make_shared<MemorySinkAdapter>(c.memory));
        router->set_sinks(std::move(sinks));
        config = c;
        gMinimumLevel.store(static_cast<int>(c.minimumLevel), std::memory_order_relaxed);
    }
};

State& state() {
    static State* s = new State;  // outlives static destructors that still log
    return *s;
}

}  // namespace

std::string_view levelName(Level level) { return spdName(toSpd(level)); }

bool privateLoggingEnabled() noexcept { return gPrivateEnabled.load(std::memory_order_relaxed); }
void setPrivateLoggingEnabled(bool enabled) noexcept {
    gPrivateEnabled.store(enabled, std::memory_order_relaxed);
}

bool isLevelEnabled(Level level) noexcept {
    return static_cast<int>(level) >= gMinimumLevel.load(std::memory_order_relaxed);
}

void MemorySink::append(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

void MemorySink::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

void configureLogging(const LogConfiguration& config) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.apply(config);
}

void configureFileSink(const std::filesystem::path& path) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    LogConfiguration c = s.config;
    c.file = path;
    s.apply(c);
}

LogConfiguration currentLogConfiguration() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    return s.config;
}

bool systemJournalAvailable() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

void configureSystemLogging(const std::filesystem::path& fallbackFile) {
    LogConfiguration c;
    c.toStderr = false;
    if (systemJournalAvailable()) {
        c.toJournal = true;
    } else {
        c.file = fallbackFile;
    }
    configureLogging(c);
}

namespace {

std::string escapeControl(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (char ch : message) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(ch);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        }
    }
    return out;
}

}  // namespace

Logger::Logger(std::string category) : Logger(std::string(kDefaultSubsystem), std::move(category)) {}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {
    std::string name = subsystem_ + "." + category_;
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto& slot = s.loggers[name];
    if (!slot) {
        // Every logger writes through the one router, so reconfiguring the
        // router reaches loggers made earlier.
        slot = std::make_shared<spdlog::logger>(name, s.router);
        slot->set_level(spdlog::level::trace);
    }
    impl_ = slot;
}

const std::string& Logger::name() const noexcept { return impl_->name(); }

void Logger::write(Level level, std::string_view message) const {
    impl_->log(toSpd(level), spdlog::string_view_t(escapeControl(message)));
}

namespace {
std::atomic<uint64_t> gNextSignpostId{1};
}

Signpost::Signpost(const Logger& logger, std::string name)
    : Signpost(logger, std::move(name), gNextSignpostId.fetch_add(1, std::memory_order_relaxed)) {}

Signpost::Signpost(const Logger& logger, std::string name, uint64_t id)
    : logger_(logger), name_(std::move(name)), id_(id) {
    logger_.debug("signpost begin {} id={}", pub(name_), id_);
}

Signpost::~Signpost() {
    try {
        end();
    } catch (...) {
        // A failed debug line must not end the program from a destructor.
    }
}

void Signpost::end() {
    if (ended_) return;
    ended_ = true;
    logger_.debug("signpost end {} id={}", pub(name_), id_);
}

}  // namespace platform::log
