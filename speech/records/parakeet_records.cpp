#include "speech/records/parakeet_records.h"

#include <cmath>

#include "platform/crypto/sha256.h"
#include "speech/records/pcm.h"
#include "speech/records/wire_coding.h"

namespace velnor {

namespace {

// Decodes one UTF-8 scalar at text[i]; returns its length (1 for a stray byte).
size_t decodeScalar(std::string_view text, size_t i, char32_t& out) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    if (length == 1) {
        out = b;
        return 1;
    }
    char32_t c = b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out = c;
    return length;
}

// Unicode White_Space: the set Foundation trims as white space and newlines.
bool isWhitespaceOrNewline(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

bool ParakeetWorkerDeadlinePolicy::isWithinBounds() const noexcept {
    auto ok = [](double s) {
        return std::isfinite(s) && s >= kParakeetWorkerMinimumDeadlineSeconds &&
               s <= kParakeetWorkerMaximumDeadlineSeconds;
    };
    return ok(loadHardTimeoutSeconds) && ok(predictionHardTimeoutSeconds);
}

bool hasNonWhitespace(std::string_view text) noexcept {
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += decodeScalar(text, i, c);
        if (!isWhitespaceOrNewline(c)) return true;
    }
    return false;
}

std::optional<ParakeetWorkerFailureCode> transcriptionInputViolation(
    const ParakeetWorkerTranscriptionRequest& request) {
    using Code = ParakeetWorkerFailureCode;
    if (!hasNonWhitespace(request.jobID) || !hasNonWhitespace(request.profileID) ||
        !hasNonWhitespace(request.profileDigest))
        return Code::invalidMessage;
    if (request.modelID != kParakeetWorkerModelID) return Code::unsupportedModel;
    if (request.sampleRateHz != kParakeetWorkerSampleRateHz || request.channelCount != kParakeetWorkerChannelCount ||
        request.sampleCount < 1 || request.sampleCount > kParakeetWorkerMaximumSampleCount ||
        request.audioData.size() != static_cast<uint64_t>(request.sampleCount) * 4)
        return Code::invalidAudioFormat;
    if (platform::crypto::sha256Hex(request.audioData) != asciiLower(request.inputDigestSHA256))
        return Code::inputDigestMismatch;
    for (size_t i = 0; i < request.audioData.size(); i += 4)
        if (isNonFiniteFloat32Bits(littleEndianFloat32Bits(request.audioData.data() + i)))
            return Code::invalidAudioFormat;
    return std::nullopt;
}

VELNOR_PARAKEET_WIRE_RECORDS(VELNOR_WIRE_RECORD_INSTANTIATE)

}  // namespace velnor
