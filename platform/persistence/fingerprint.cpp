#include "platform/persistence/model.h"

// Inlined: the digest runs over every long value in use at each hasChanges.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace platform::persistence {

ValueFingerprint fingerprintBytes(const void* data, size_t size) noexcept {
    const XXH128_hash_t digest = XXH3_128bits(data, size);
    return {static_cast<uint64_t>(size), digest.low64, digest.high64};
}

}  // namespace platform::persistence
