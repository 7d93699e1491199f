#include "platform/crypto/random.h"

namespace platform::crypto {

std::vector<uint8_t> randomBytes(std::size_t count) {
    std::vector<uint8_t> out(count);
    fillRandom(out);
    return out;
}

}  // namespace platform::crypto
