#pragma once

// One encoding and one decoding operation for every worker wire record: a
// binary property list whose root dictionary is the record. Encoding throws
// platform::coding::EncodingError, decoding platform::coding::DecodingError
// (an empty buffer included).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/coding/errors.h"
#include "platform/coding/plist.h"
#include "speech/records/wire_extern.h"

namespace velnor {

template <class R>
WireBytes encodeWireRecord(const R& record) {
    return platform::coding::plist::encodeBinary(record);
}

template <class R>
R decodeWireRecord(std::span<const uint8_t> bytes) {
    return platform::coding::plist::decodeBinary<R>(bytes);
}

// The record, or nothing when the bytes are not one.
template <class R>
std::optional<R> decodeWireRecordIfValid(std::span<const uint8_t> bytes) {
    try {
        return decodeWireRecord<R>(bytes);
    } catch (const platform::coding::DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace velnor
