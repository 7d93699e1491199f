#pragma once

// Program entries of the two worker services. Each ignores SIGPIPE, creates
// its one supervisor (ending at once with status 70 if it cannot), serves
// connections through the service listener and never returns: the process
// ends when its worker generation ends, with the status the supervisor
// gives (0 after a termination the service asked for, 70 after a failure).

namespace velnor {

[[noreturn]] void runParakeetWorkerService();
[[noreturn]] void runDiarizationWorkerService();

}  // namespace velnor
