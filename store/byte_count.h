#pragma once

#include <cstdint>
#include <string>

namespace velnor {

// A byte count in megabytes or gigabytes, decimal units as file sizes are
// shown ("523.4 MB", "1 GB", "12.35 GB").
std::string formatFileByteCount(int64_t bytes);

}  // namespace velnor
