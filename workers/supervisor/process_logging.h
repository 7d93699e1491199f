#pragma once

// Logging of the worker services and the model-worker children, whose
// standard error goes nowhere: the system journal where one runs, otherwise
// the private file "<program>.log" (0600) in the caches folder.

#include <filesystem>
#include <string_view>

namespace velnor {

// The file used where there is no journal: <caches>/<program>.log.
std::filesystem::path workerLogFile(std::string_view program);

// Configures the process's logging as above; never throws (a process that
// can log nowhere still runs).
void configureWorkerProcessLogging() noexcept;

}  // namespace velnor
