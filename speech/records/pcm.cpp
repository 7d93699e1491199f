#include "speech/records/pcm.h"

namespace velnor {

std::vector<uint8_t> littleEndianFloat32Bytes(std::span<const float> samples) {
    std::vector<uint8_t> out(samples.size() * 4);
    uint8_t* p = out.data();
    for (float sample : samples) {
        const uint32_t bits = std::bit_cast<uint32_t>(sample);
        p[0] = static_cast<uint8_t>(bits);
        p[1] = static_cast<uint8_t>(bits >> 8);
        p[2] = static_cast<uint8_t>(bits >> 16);
        p[3] = static_cast<uint8_t>(bits >> 24);
        p += 4;
    }
    return out;
}

}  // namespace velnor
