#pragma once

// Records that carry one large data value (a frame's payload, a request's
// audio) coded without copying that value once more: encoding moves it into
// the property-list tree, decoding moves it out of the tree into the record.
// The bytes, the values and the errors are those of plain encodeBinary and
// decodeBinary; only a copy of tens of megabytes is saved.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/coding/errors.h"
#include "platform/coding/plist.h"

namespace velnor {

// The record with `value` as the data value of `key`, a member that is
// empty in `record`.
template <class R>
std::vector<uint8_t> encodeMovingData(const R& record, const char* key, std::vector<uint8_t> value) {
    using platform::coding::plist::PlistValue;
    PlistValue root = platform::coding::plist::toPlist(record);
    (*root.get_if<PlistValue::Dictionary>())[key] = PlistValue(std::move(value));
    return root.toBinary();
}

// Decodes R, whose data member `member` is stored under `key`. Throws
// platform::coding::DecodingError as decodeBinary does.
template <class R>
R decodeMovingData(std::span<const uint8_t> bytes, const char* key, std::vector<uint8_t> R::*member) {
    using platform::coding::plist::PlistValue;
    PlistValue root = PlistValue::fromBinary(bytes);
    std::optional<std::vector<uint8_t>> taken;
    if (auto* dict = root.get_if<PlistValue::Dictionary>()) {
        auto it = dict->find(key);
        if (it != dict->end()) {
            if (auto* data = it->second.get_if<platform::coding::Data>()) {
                taken.emplace(std::move(*data));
                *data = {};  // still a data value, so decoding checks what it always did
            }
        }
    }
    R record = platform::coding::plist::fromPlist<R>(root);
    if (taken) record.*member = std::move(*taken);
    return record;
}

template <class R>
std::optional<R> decodeMovingDataIfValid(std::span<const uint8_t> bytes, const char* key,
                                         std::vector<uint8_t> R::*member) {
    try {
        return decodeMovingData<R>(bytes, key, member);
    } catch (const platform::coding::DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace velnor
