#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::crypto {

// Errors raised by the crypto layer carry this domain; the code is the
// OpenSSL error code (0 when the library queued none).
inline constexpr const char* kCryptoErrorDomain = "crypto";

using SHA256Digest = std::array<uint8_t, 32>;

SHA256Digest sha256(std::span<const uint8_t> data);
SHA256Digest sha256(std::string_view data);

// Lowercase hexadecimal, two characters per byte (64 for a digest).
std::string hex(std::span<const uint8_t> bytes);

std::string sha256Hex(std::span<const uint8_t> data);
std::string sha256Hex(std::string_view data);

// Incremental hashing. finalize() does not consume the state: it returns the
// digest of everything fed so far, and more data may follow.
class SHA256 {
public:
    SHA256();
    SHA256(const SHA256& other);
    SHA256& operator=(const SHA256& other);
    SHA256(SHA256&& other) noexcept;
    SHA256& operator=(SHA256&& other) noexcept;
    ~SHA256();

    void update(std::span<const uint8_t> data);
    void update(std::string_view data);
    SHA256Digest finalize() const;

private:
    struct Context;
    Context* ctx_;
};

}  // namespace platform::crypto
