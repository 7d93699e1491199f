#pragma once

// Starts the test child the way a supervisor would (10 command socket,
// 11 lifeline, 12 lock file, nothing on 0-2), with parts left out on demand.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/files.h"

namespace velnor::test {

const char* testChildPath();

struct ChildSpawnOptions {
    std::string program = testChildPath();
    std::vector<std::string> arguments{"--velnor-disposable-model-worker"};
    bool commandSocket = true;
    bool lifeline = true;
    bool lockFile = true;
    std::vector<std::pair<std::string, std::string>> environment;
};

struct SpawnedChild {
    pid_t pid = -1;
    platform::foundation::UniqueFd command;        // our end of the command socket
    platform::foundation::UniqueFd lifelineWrite;  // our end of the lifeline

    SpawnedChild() = default;
    SpawnedChild(SpawnedChild&&) = default;
    ~SpawnedChild();  // kills and reaps a child still running

    // Waits (polling every few ms, at most 20 s) and returns the raw wait status.
    std::optional<int> wait();
};

SpawnedChild spawnTestChild(const ChildSpawnOptions& options = {});

// "exited 74", "signalled 9", or "still running".
std::string describeStatus(std::optional<int> status);

// Waits for a file to appear (a child's hand-off marker), at most 20 s.
bool waitForFile(const std::string& path);

}  // namespace velnor::test
