#include "platform/crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <utility>

#include "platform/foundation/error.h"

namespace platform::crypto {

using platform::foundation::PlatformError;

struct SHA256::Context {
    EVP_MD_CTX* md = nullptr;
};

namespace {

[[noreturn]] void throwOpenSSL(const char* call) {
    unsigned long code = ERR_get_error();
    std::string description = call;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        description += ": ";
        description += buf;
    }
    ERR_clear_error();
    throw PlatformError(kCryptoErrorDomain, static_cast<long long>(code), description,
                        {{"call", call}});
}

EVP_MD_CTX* newContext() {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr) throwOpenSSL("EVP_MD_CTX_new");
    return md;
}

EVP_MD_CTX* copyContext(const EVP_MD_CTX* from) {
    EVP_MD_CTX* md = newContext();
    if (EVP_MD_CTX_copy_ex(md, from) != 1) {
        EVP_MD_CTX_free(md);
        throwOpenSSL("EVP_MD_CTX_copy_ex");
    }
    return md;
}

void finalInto(EVP_MD_CTX* md, SHA256Digest& out) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md, out.data(), &len) != 1) throwOpenSSL("EVP_DigestFinal_ex");
    if (len != out.size()) throw PlatformError(kCryptoErrorDomain, 0, "unexpected SHA-256 length");
}

}  // namespace

SHA256::SHA256() : ctx_(new Context) {
    ctx_->md = EVP_MD_CTX_new();
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_->md);
        delete ctx_;
        throwOpenSSL("EVP_DigestInit_ex");
    }
}

SHA256::SHA256(const SHA256& other) : ctx_(new Context) {
    try {
        ctx_->md = copyContext(other.ctx_->md);
    } catch (...) {
        delete ctx_;
        throw;
    }
}

SHA256& SHA256::operator=(const SHA256& other) {
    if (this != &other) {
        SHA256 copy(other);
        std::swap(ctx_, copy.ctx_);
    }
    return *this;
}

SHA256::SHA256(SHA256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

SHA256& SHA256::operator=(SHA256&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

SHA256::~SHA256() {
    if (ctx_ != nullptr) {
        EVP_MD_CTX_free(ctx_->md);
        delete ctx_;
    }
}

void SHA256::update(std::span<const uint8_t> data) {
    if (ctx_ == nullptr) throw PlatformError(kCryptoErrorDomain, 0, "SHA256 used after move");
    if (data.empty()) return;
    if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) throwOpenSSL("EVP_DigestUpdate");
}

void SHA256::update(std::string_view data) {
    update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

SHA256Digest SHA256::finalize() const {
    if (ctx_ == nullptr) throw PlatformError(kCryptoErrorDomain, 0, "SHA256 used after move");
    // Finish a copy so the running state stays usable.
    EVP_MD_CTX* md = copyContext(ctx_->md);
    SHA256Digest out{};
    try {
        finalInto(md, out);
    } catch (...) {
        EVP_MD_CTX_free(md);
        throw;
    }
    EVP_MD_CTX_free(md);
    return out;
}

SHA256Digest sha256(std::span<const uint8_t> data) {
    SHA256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        throwOpenSSL("EVP_Digest");
    if (len != out.size()) throw PlatformError(kCryptoErrorDomain, 0, "unexpected SHA-256 length");
    return out;
}

SHA256Digest sha256(std::string_view data) {
    return sha256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0x0f]);
    }
    return s;
}

std::string sha256Hex(std::span<const uint8_t> data) { return hex(sha256(data)); }
std::string sha256Hex(std::string_view data) { return hex(sha256(data)); }

}  // namespace platform::crypto
