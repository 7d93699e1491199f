#include "platform/persistence/model.h"

#include <xxhash.h>
#if defined(__x86_64__)
// The digest runs over every long value in use at each hasChanges: take the
// widest vector unit the processor has (the digest is the same on all).
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

namespace platform::persistence {

ValueFingerprint fingerprintBytes(const void* data, size_t size) noexcept {
#if defined(__x86_64__)
    const XXH128_hash_t digest = XXH3_128bits_dispatch(data, size);
#else
    const XXH128_hash_t digest = XXH3_128bits(data, size);
#endif
    return {static_cast<uint64_t>(size), digest.low64, digest.high64};
}

}  // namespace platform::persistence
