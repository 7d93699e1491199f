#pragma once

// One encoding and one decoding operation for every worker wire record: a
// binary property list whose root dictionary is the record. Encoding throws
// platform::coding::EncodingError, decoding platform::coding::DecodingError
// (an empty buffer included).

#include <cstdint>
#include <span>
#include <vector>

#include "platform/coding/plist.h"

namespace velnor {

using WireBytes = std::vector<uint8_t>;

template <class R>
WireBytes encodeWireRecord(const R& record) {
    return platform::coding::plist::encodeBinary(record);
}

template <class R>
R decodeWireRecord(std::span<const uint8_t> bytes) {
    return platform::coding::plist::decodeBinary<R>(bytes);
}

}  // namespace velnor
