#include "platform/crypto/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/foundation/error.h"

namespace platform::crypto {

void fillRandom(std::span<uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Large requests may come back short, and a signal may interrupt
        // the call before the pool is ready; both just mean "ask again".
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw platform::foundation::PlatformError::posix(errno, "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<uint8_t> randomBytes(std::size_t count) {
    std::vector<uint8_t> out(count);
    fillRandom(out);
    return out;
}

}  // namespace platform::crypto
