#pragma once

#include <string>

namespace velnor::test {

// Creates a private temporary folder for the test process and points
// XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME inside it.
void prepareTestEnvironment();

// The process's temporary root (removed at exit).
const std::string& testRoot();

// A fresh, empty folder under the test root.
std::string makeTempDir(const std::string& prefix = "t");

}  // namespace velnor::test
