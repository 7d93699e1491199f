#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/defaults/value.h"

namespace platform::defaults {

// Whether the value can be written: strings and keys are UTF-8 without NUL
// characters, dates fall within what the format library can represent
// (1933 to 2069, to the microsecond).
bool isValidPropertyListValue(const Value& value);

// Binary property list (bplist00) of a dictionary with string keys; the one
// place that talks to the property-list library.
// Throws foundation::PlatformError (cocoa domain) for an invalid value.
std::vector<uint8_t> encodeBinaryPropertyList(const Dictionary& root);

// Throws foundation::PlatformError (cocoa domain) when the bytes are not a
// property list or its root is not a dictionary. Values of kinds preferences
// cannot hold (UIDs) are skipped.
Dictionary decodePropertyList(std::span<const uint8_t> bytes);

}  // namespace platform::defaults
