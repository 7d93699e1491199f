#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/foundation/random.h"

namespace platform::crypto {

// Bytes from the kernel's CSPRNG (getrandom). Throws PlatformError (posix
// domain) if the kernel refuses.
using foundation::fillRandom;
std::vector<uint8_t> randomBytes(std::size_t count);

}  // namespace platform::crypto
