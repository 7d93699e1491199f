#pragma once

#include <cstdint>
#include <span>

namespace platform::foundation {

// Bytes from the kernel's CSPRNG (getrandom), retried over short reads and
// interruptions. Throws PlatformError (posix domain) if the kernel refuses.
void fillRandom(std::span<uint8_t> out);

}  // namespace platform::foundation
