#include "platform/defaults/property_list.h"

#include "platform/coding/errors.h"

namespace platform::defaults {

bool isValidPropertyListValue(const Value& value) {
    try {
        (void)value.toBinary();
        return true;
    } catch (const coding::EncodingError&) {
        return false;
    }
}

std::vector<uint8_t> encodeBinaryPropertyList(const Dictionary& root) { return Value(root).toBinary(); }

Dictionary decodePropertyList(std::span<const uint8_t> bytes) {
    Value root = Value::fromBinary(bytes);
    auto* dictionary = root.get_if<Dictionary>();
    if (!dictionary) {
        throw coding::DecodingError(coding::DecodingError::Kind::dataCorrupted, {}, "root is not a dictionary");
    }
    return std::move(*dictionary);
}

}  // namespace platform::defaults
