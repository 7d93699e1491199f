#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/defaults/value.h"

namespace platform::defaults {

// The preference file's format, in one place: a binary property list
// (bplist00) whose root is a dictionary.

// Whether the value can be written (UTF-8 text without NUL characters,
// dates within the format's range).
bool isValidPropertyListValue(const Value& value);

// Throws coding::EncodingError for a value that cannot be written.
std::vector<uint8_t> encodeBinaryPropertyList(const Dictionary& root);

// Throws coding::DecodingError when the bytes are not a binary property list
// or its root is not a dictionary.
Dictionary decodePropertyList(std::span<const uint8_t> bytes);

}  // namespace platform::defaults
