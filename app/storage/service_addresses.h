#pragma once

// Base addresses of the maker's services, read from the bundle information
// keys, and the lower-case hex form of SHA-256 digests.

#include <array>
#include <optional>
#include <string>

#include <QUrl>

#include "platform/crypto/sha256.h"

namespace velnor {

inline constexpr const char* kProxyBaseURLInfoKey = "VELNORProxyBaseURL";
inline constexpr const char* kReplicaAPIBaseURLInfoKey = "VelnorReplicaAPIBaseURL";
// The built-in default of the proxy base address: the build setting
// VELNOR_PROXY_BASE_URL, empty unless given (then nothing is configured).
const char* defaultProxyBaseURL();

// The replication transport's base-address rules: returns the normalised
// address or throws when the address is refused.
class ReplicaEndpointValidator {
public:
    virtual ~ReplicaEndpointValidator() = default;
    virtual QUrl validatedBaseURL(const QUrl& candidate) const = 0;
};

// The generation and backup service's base address: the bundle value when it
// is text, else the built-in default; trimmed; none when empty or unparsable
// (the maker's services then fail as not configured).
std::optional<QUrl> proxyBaseURL();

// The replication service's base address: the bundle value (no default),
// trimmed; none when empty, an unexpanded "$(" build variable, unparsable or
// refused by the endpoint rules.
std::optional<QUrl> replicaAPIBaseURL(const ReplicaEndpointValidator& endpoint);

// Two lower-case hex digits per digest byte, in order.
std::array<std::string, 32> sha256HexComponents(const platform::crypto::SHA256Digest& digest);

}  // namespace velnor
