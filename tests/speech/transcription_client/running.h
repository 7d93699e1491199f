#pragma once

// The shared task runner, with thrownError catching this client's error.

#include <optional>
#include <utility>

#include "tests/speech/support/running.h"

namespace velnor::parakeettest {

using speechtest::Running;

// Runs f and returns the client error it threw; fails the test otherwise.
template <class F>
std::optional<velnor::ParakeetWorkerClientError> thrownError(F&& f) {
    return speechtest::thrownErrorOf<velnor::ParakeetWorkerClientError>(std::forward<F>(f));
}

}  // namespace velnor::parakeettest
