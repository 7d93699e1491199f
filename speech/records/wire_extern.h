#pragma once

// The declarations of the wire record coding (speech/records/wire_coding.h),
// without the property-list coder: record headers name here the types whose
// coding is instantiated once, in their own .cpp, so that every unit that
// encodes or decodes them does not instantiate it again.

#include <cstdint>
#include <span>
#include <vector>

namespace velnor {

using WireBytes = std::vector<uint8_t>;

template <class R>
WireBytes encodeWireRecord(const R& record);

template <class R>
R decodeWireRecord(std::span<const uint8_t> bytes);

// In the record header, after the types: declares the one instantiation.
#define VELNOR_WIRE_RECORD_EXTERN(R)                         \
    extern template WireBytes encodeWireRecord<R>(const R&); \
    extern template R decodeWireRecord<R>(std::span<const uint8_t>);
// In the record .cpp, which includes speech/records/wire_coding.h.
#define VELNOR_WIRE_RECORD_INSTANTIATE(R)             \
    template WireBytes encodeWireRecord<R>(const R&); \
    template R decodeWireRecord<R>(std::span<const uint8_t>);

}  // namespace velnor
