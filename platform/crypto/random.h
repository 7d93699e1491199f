#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::crypto {

// Bytes from the kernel's CSPRNG (getrandom). Throws PlatformError (posix
// domain) if the kernel refuses.
void fillRandom(std::span<uint8_t> out);
std::vector<uint8_t> randomBytes(std::size_t count);

}  // namespace platform::crypto
