#include "speechkit/shared/app_logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "tests/speechkit/stderr_capture.h"

namespace sondrel {
namespace {

using Level = AppLogger::Level;
namespace pl = platform::log;

class AppLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = pl::currentLogConfiguration();
        memory_ = std::make_shared<pl::MemorySink>();
        pl::LogConfiguration c;
        c.minimumLevel = pl::Level::debug;
        c.toStderr = false;
        c.memory = memory_;
        pl::configureLogging(c);
        pl::setPrivateLoggingEnabled(true);
    }
    void TearDown() override { pl::configureLogging(saved_); }

    pl::LogConfiguration saved_;
    std::shared_ptr<pl::MemorySink> memory_;
};

std::chrono::system_clock::time_point localTime(int h, int m, int s, int ms) {
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST_F(AppLoggerTest, OnlyWarningsErrorsAndFaultsReachStandardErrorAsOneLineEach) {
    struct Case {
        Level level;
        const char* label;  // empty: nothing on stderr
        const char* unifiedLevel;
    };
    const Case cases[] = {
        {Level::debug, "", "debug"},          {Level::info, "", "info"},
        {Level::notice, "", "notice"},        {Level::warning, "[WARN] ", "error"},
        {Level::error, "[ERROR] ", "error"}, {Level::fault, "[FAULT] ", "fault"},
    };
    const AppLogger logger("VadManager");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unifiedLevel);
        memory_->clear();
        test::StderrCapture capture;
        logger.log("chunk 3 done", c.level);
        const std::string err = capture.text();
        if (*c.label == '\0') {
            EXPECT_EQ(err, "");
        } else {
            ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find(std::string(c.label) + "[Sondrel.VadManager] chunk 3 done\n"), std::string::npos) << err;
        }
        ASSERT_EQ(memory_->lines().size(), 1u);
        EXPECT_EQ(memory_->lines()[0], std::string(c.unifiedLevel) + " tarnwick.Sondrel.VadManager: chunk 3 done");
    }
}

TEST_F(AppLoggerTest, MirroredLineIsWrittenEvenWhenTheUnifiedLevelIsOff) {
    pl::LogConfiguration c = pl::currentLogConfiguration();
    c.minimumLevel = pl::Level::fault;
    pl::configureLogging(c);
    test::StderrCapture capture;
    AppLogger("AudioConverter").warning("resampler fell back");
    EXPECT_NE(capture.text().find("[WARN] [Sondrel.AudioConverter] resampler fell back\n"), std::string::npos);
    EXPECT_TRUE(memory_->lines().empty());
}

TEST_F(AppLoggerTest, UnifiedLogKeepsTheMessagePrivate) {
    pl::setPrivateLoggingEnabled(false);
    AppLogger("ASR").info("transcribed words");
    ASSERT_EQ(memory_->lines().size(), 1u);
    EXPECT_EQ(memory_->lines()[0], "info tarnwick.Sondrel.ASR: <private>");
}

TEST(AppLoggerConsoleLine, FormatsLocalTimeLevelCategoryAndMessage) {
    const auto when = localTime(9, 5, 3, 7);
    EXPECT_EQ(AppLogger::consoleLine("VadManager", "boom", Level::warning, when),
              "[09:05:03.007] [WARN] [Sondrel.VadManager] boom\n");
    EXPECT_EQ(AppLogger::consoleLine("AudioConverter", "x", Level::error, localTime(14, 3, 7, 250)),
              "[14:03:07.250] [ERROR] [Sondrel.AudioConverter] x\n");
    EXPECT_EQ(AppLogger::consoleLine("C", "", Level::fault, localTime(23, 59, 59, 999)), "[23:59:59.999] [FAULT] [Sondrel.C] \n");
}

TEST(AppLoggerLevel, RawValuesZeroToFiveOnly) {
    EXPECT_EQ(AppLogger::levelFromRaw(0), Level::debug);
    EXPECT_EQ(AppLogger::levelFromRaw(5), Level::fault);
    EXPECT_EQ(AppLogger::levelFromRaw(6), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRaw(-1), std::nullopt);
}

TEST(AppLoggerSubsystem, DefaultIsReadWhenALoggerIsMade) {
    const std::string saved = AppLogger::defaultSubsystem;
    const AppLogger before("A");
    AppLogger::defaultSubsystem = "org.example.other";
    const AppLogger after("B");
    AppLogger::defaultSubsystem = saved;
    EXPECT_EQ(before.subsystem(), "tarnwick.Sondrel");
    EXPECT_EQ(after.subsystem(), "org.example.other");
    EXPECT_EQ(AppLogger("sub.system", "C").subsystem(), "sub.system");
}

}  // namespace
}  // namespace sondrel
