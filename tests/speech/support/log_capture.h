#pragma once

// Sends the log to memory while it lives, so a test can count lines; puts the
// previous configuration back after.

#include <memory>
#include <string>

#include "platform/log/log.h"

namespace velnor::speechtest {

class LogCapture {
public:
    LogCapture() {
        previous_ = platform::log::currentLogConfiguration();
        platform::log::LogConfiguration config;
        config.toStderr = false;
        config.memory = sink_;
        platform::log::configureLogging(config);
    }
    ~LogCapture() { platform::log::configureLogging(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines that contain text.
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& line : sink_->lines()) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
    platform::log::LogConfiguration previous_;
};

}  // namespace velnor::speechtest
