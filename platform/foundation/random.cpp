#include "platform/foundation/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "platform/foundation/error.h"

namespace platform::foundation {

void fillRandom(std::span<uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Large requests may come back short, and a signal may interrupt
        // the call before the pool is ready; both just mean "ask again".
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::posix(errno, "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace platform::foundation
