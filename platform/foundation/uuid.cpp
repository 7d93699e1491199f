#include "platform/foundation/uuid.h"

#include "platform/foundation/random.h"

namespace platform::foundation {

UUID UUID::random() {
    std::array<uint8_t, 16> b{};
    fillRandom(b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return UUID(b);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> b{};
    size_t bi = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[bi++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(b);
}

namespace {
std::string format(const std::array<uint8_t, 16>& b, const char* digits) {
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 0x0F]);
    }
    return s;
}
}  // namespace

std::string UUID::uuidString() const { return format(bytes_, "0123456789ABCDEF"); }
std::string UUID::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

bool UUID::isNil() const noexcept {
    for (auto v : bytes_) if (v) return false;
    return true;
}

}  // namespace platform::foundation
