#pragma once

// What both model-worker child programs share around the frame server: the
// standard descriptors, the argument check, the inherited descriptors and
// the lifeline, the exit statuses, and where shipped models are found.
//
// Start-up order of a child program:
//   1. prepareStandardDescriptors()       (before anything can open a file)
//   2. isDisposableWorkerInvocation()     else _exit(64)
//   3. markInheritedDescriptorsCloseOnExec() else _exit(74); the lifeline now runs
//   4. the memory monitor, where the program has one
//   5. generation identifier, process identifier, runtime and service object
//   6. VelnorModelWorkerChildServer::run() on the main thread

#include <filesystem>
#include <optional>

namespace velnor {

inline constexpr int kCommandDescriptor = 10;
inline constexpr int kLifelineDescriptor = 11;
inline constexpr int kGenerationLockDescriptor = 12;

// Each raised with _exit: no clean-up, no buffered output, no exit handlers.
inline constexpr int kChildExitUsage = 64;
inline constexpr int kChildExitTransport = 74;
inline constexpr int kChildExitSupervisorGone = 75;
inline constexpr int kChildExitMemorySamplingUnavailable = 122;
inline constexpr int kChildExitMemoryLimitExceeded = 123;

// The supervisor starts the child with 0, 1 and 2 closed; the first files
// opened later would otherwise land there and stray writes to standard
// error would reach them. Opens /dev/null on each of them that is closed.
// Returns false if that cannot be done.
bool prepareStandardDescriptors() noexcept;

// Exactly the program name and "--velnor-disposable-model-worker".
bool isDisposableWorkerInvocation(int argc, const char* const* argv) noexcept;

// Marks 10, 11 and 12 close-on-exec, in that order, stopping at the first
// failure (systemCall("fcntl", errno)); on success starts the lifeline.
void markInheritedDescriptorsCloseOnExec();

// Steps 1 to 3 above, ending the process with the defined status when one
// of them fails, then logging to the system journal (or the private log
// file in the caches folder where there is none).
void enterDisposableWorkerProcess(int argc, const char* const* argv) noexcept;

// A thread blocked reading descriptor 11: end of file (the supervisor closed
// its end or is gone), a byte, or any error but EINTR ends the process with 75.
void startLifelineWatcher();

// Where the child's shipped models live: the install tree's resources folder
// when the executable sits in its helpers folder; none for a helpers folder
// outside an install tree; for any other folder, the resources folder of
// the running install tree (which may be absent).
std::optional<std::filesystem::path> modelWorkerResourceDirectory();
std::optional<std::filesystem::path> modelWorkerResourceDirectory(const std::filesystem::path& executable);

}  // namespace velnor
