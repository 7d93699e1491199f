#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/log/log.h"
#include "tests/support/test_env.h"

using namespace platform::log;

namespace {

// Each test gets a fresh memory sink, debug level, no stderr noise, and
// private logging off.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        memory = std::make_shared<MemorySink>();
        LogConfiguration c;
        c.minimumLevel = Level::debug;
        c.toStderr = false;
        c.memory = memory;
        configureLogging(c);
        setPrivateLoggingEnabled(false);
    }
    void TearDown() override { setPrivateLoggingEnabled(false); }

    std::shared_ptr<MemorySink> memory;
};

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Strips the "<date> <time> [pid:tid] " prefix of file and stderr lines.
std::string withoutPrefix(const std::string& line) {
    auto at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// Counts how often it is formatted.
struct Counted {
    int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    template <class FormatContext>
    auto format(const Counted& c, FormatContext& ctx) const {
        return fmt::formatter<int>::format(++*c.formats, ctx);
    }
};

TEST_F(LogTest, EachLevelWritesItsExactLine) {
    Logger log("CloudSync");
    log.debug("d {}", 1);
    log.info("i {}", 2);
    log.notice("n {}", 3);
    log.error("e {}", 4);
    log.fault("f {}", 5);
    log.log(Level::notice, "via log");
    EXPECT_EQ(memory->lines(), (std::vector<std::string>{
                                   "debug tarnwick.Velnor.CloudSync: d 1",
                                   "info tarnwick.Velnor.CloudSync: i 2",
                                   "notice tarnwick.Velnor.CloudSync: n 3",
                                   "error tarnwick.Velnor.CloudSync: e 4",
                                   "fault tarnwick.Velnor.CloudSync: f 5",
                                   "notice tarnwick.Velnor.CloudSync: via log",
                               }));
}

TEST_F(LogTest, MinimumLevelFiltersAndDoesNotFormat) {
    auto c = currentLogConfiguration();
    c.minimumLevel = Level::notice;
    configureLogging(c);
    Logger log("Filter");
    int formats = 0;
    log.debug("hidden {}", pub(Counted{&formats}));
    log.info("hidden {}", pub(Counted{&formats}));
    EXPECT_EQ(formats, 0);
    log.notice("shown");
    log.fault("shown too");
    EXPECT_EQ(memory->lines(), (std::vector<std::string>{
                                   "notice tarnwick.Velnor.Filter: shown",
                                   "fault tarnwick.Velnor.Filter: shown too",
                               }));
}

TEST_F(LogTest, NamesJoinSubsystemAndCategory) {
    struct Case {
        std::optional<std::string> subsystem;
        std::string category;
        std::string name;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "CloudSync", "tarnwick.Velnor.CloudSync"},
        {std::string(kParakeetWorkerSubsystem), "Service", "tarnwick.Velnor.ParakeetWorker.Service"},
        {std::string(kDiarizationWorkerSubsystem), "Queue", "tarnwick.Velnor.DiarizationWorker.Queue"},
        {std::string(kModelWorkerSubsystem), "Load", "tarnwick.Velnor.ModelWorker.Load"},
    };
    for (const auto& c : cases) {
        Logger log = c.subsystem ? Logger(*c.subsystem, c.category) : Logger(c.category);
        EXPECT_EQ(log.name(), c.name);
        EXPECT_EQ(log.category(), c.category);
        log.notice("x");
        EXPECT_EQ(memory->lines().back(), "notice " + c.name + ": x");
    }
}

TEST_F(LogTest, PrivateValuesAreRedactedUnlessEnabled) {
    Logger log("Privacy");
    const std::string name = "Jane Roe";
    const std::size_t count = 3;
    struct Case {
        bool privateOn;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false,
         "opened 3 for <private> (<private>) pub=visible flag=true c=<private> f=<private> lit=<private> "
         "w=[<private>]"},
        {true, "opened 3 for Jane Roe (Jane Roe) pub=visible flag=true c=x f=1.50 lit=raw w=[   7]"},
    };
    for (const auto& c : cases) {
        memory->clear();
        setPrivateLoggingEnabled(c.privateOn);
        // count: integral, public by default; name: plain string, private by
        // default; priv() and a char, a double and a literal are private too.
        log.info("opened {} for {} ({}) pub={} flag={} c={} f={:.2f} lit={} w=[{:>4}]", pub(count), name,
                 priv(name), pub(std::string("visible")), true, 'x', 1.5, "raw", priv(7));
        ASSERT_EQ(memory->lines().size(), 1u);
        EXPECT_EQ(memory->lines()[0], "info tarnwick.Velnor.Privacy: " + c.expected);
    }
}

TEST_F(LogTest, ControlCharactersCannotForgeLines) {
    Logger log("Escape");
    setPrivateLoggingEnabled(true);
    log.notice("value {}", pub(std::string("a\nfault tarnwick.Velnor.Escape: forged\r\t\x01")));
    EXPECT_EQ(memory->lines(), (std::vector<std::string>{
                                   "notice tarnwick.Velnor.Escape: value a\\nfault tarnwick.Velnor.Escape: "
                                   "forged\\r\\t\\x01",
                               }));
}

TEST_F(LogTest, LoggersMadeBeforeConfigurationFollowIt) {
    Logger early("Early");
    auto other = std::make_shared<MemorySink>();
    LogConfiguration c;
    c.minimumLevel = Level::debug;
    c.toStderr = false;
    c.memory = other;
    configureLogging(c);
    early.notice("after");
    EXPECT_TRUE(memory->lines().empty());
    EXPECT_EQ(other->lines(), (std::vector<std::string>{"notice tarnwick.Velnor.Early: after"}));
}

TEST_F(LogTest, SignpostLogsBeginAndEndOnce) {
    Logger log("Perf");
    {
        Signpost s(log, "decode", 42);
        s.end();
    }  // destructor must not log a second end
    {
        Signpost a(log, "chunk");
        Signpost b(log, "chunk");
        EXPECT_NE(a.id(), b.id());
    }
    auto lines = memory->lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "debug tarnwick.Velnor.Perf: signpost begin decode id=42");
    EXPECT_EQ(lines[1], "debug tarnwick.Velnor.Perf: signpost end decode id=42");
    EXPECT_EQ(lines[2].rfind("debug tarnwick.Velnor.Perf: signpost begin chunk id=", 0), 0u);
    EXPECT_EQ(lines[5].rfind("debug tarnwick.Velnor.Perf: signpost end chunk id=", 0), 0u);
}

TEST_F(LogTest, ConcurrentLoggingKeepsWholeLines) {
    const std::string dir = velnor::test::makeTempDir("log");
    const std::string path = dir + "/velnor.log";
    configureFileSink(path);

    constexpr int kThreads = 8, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            Logger log("Thread" + std::to_string(t % 2));  // shared and separate loggers
            for (int i = 0; i < kPerThread; ++i)
                log.notice("thread {} line {} {}", t, i, pub(std::string(40, static_cast<char>('a' + t))));
        });
    }
    for (auto& th : threads) th.join();

    auto check = [&](const std::vector<std::string>& lines) {
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
        std::map<int, int> nextIndex;
        for (const auto& line : lines) {
            int t = -1, i = -1;
            char cat[16] = {};
            ASSERT_EQ(std::sscanf(line.c_str(), "notice tarnwick.Velnor.Thread%1[01]: thread %d line %d", cat, &t, &i),
                      3)
                << line;
            ASSERT_EQ(line, "notice tarnwick.Velnor.Thread" + std::to_string(t % 2) + ": thread " +
                                std::to_string(t) + " line " + std::to_string(i) + " " +
                                std::string(40, static_cast<char>('a' + t)));
            EXPECT_EQ(nextIndex[t]++, i);  // each thread's lines in its own order
        }
    };
    check(memory->lines());
    std::vector<std::string> fileLines;
    for (const auto& l : readLines(path)) fileLines.push_back(withoutPrefix(l));
    check(fileLines);
}

TEST_F(LogTest, FileSinkIsPrivateRotatesAndRefusesLinks) {
    const std::string dir = velnor::test::makeTempDir("logfile");
    const std::string path = dir + "/app.log";
    auto c = currentLogConfiguration();
    c.file = path;
    c.maxFileBytes = 400;
    configureLogging(c);

    Logger log("File");
    for (int i = 0; i < 10; ++i) log.notice("record {} {}", i, pub(std::string(30, 'z')));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LE(static_cast<std::size_t>(st.st_size), 400u);
    auto current = readLines(path);
    auto rotated = readLines(path + ".1");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(rotated.empty());
    EXPECT_EQ(withoutPrefix(current.back()), "notice tarnwick.Velnor.File: record 9 " + std::string(30, 'z'));

    // A symbolic link planted at the log path is not followed.
    const std::string target = dir + "/elsewhere";
    std::ofstream(target) << "";
    const std::string link = dir + "/linked.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    c.file = link;
    EXPECT_THROW(configureLogging(c), platform::foundation::PlatformError);
    // The previous configuration stays in force.
    log.notice("still here");
    EXPECT_EQ(withoutPrefix(readLines(path).back()), "notice tarnwick.Velnor.File: still here");
}
