#include "workers/supervisor/process_logging.h"

#include <cerrno>
#include <string>

#include "platform/bundle/directories.h"
#include "platform/log/log.h"

namespace velnor {

std::filesystem::path workerLogFile(std::string_view program) {
    return platform::bundle::cachesDirectory() / (std::string(program) + ".log");
}

void configureWorkerProcessLogging() noexcept {
    try {
        if (!platform::log::systemJournalAvailable()) platform::bundle::ensureCachesDirectory();
        platform::log::configureSystemLogging(workerLogFile(program_invocation_short_name));
    } catch (...) {
        try {
            platform::log::LogConfiguration nowhere;
            nowhere.toStderr = false;
            platform::log::configureLogging(nowhere);
        } catch (...) {
        }
    }
}

}  // namespace velnor
