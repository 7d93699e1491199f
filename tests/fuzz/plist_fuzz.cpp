// libFuzzer harness: the property-list decoder fed arbitrary bytes. A
// decoded tree must encode again (or be refused by the encoder), and the
// decoder must take back what the encoder wrote; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/coding/errors.h"
#include "platform/coding/plist_value.h"

using platform::coding::DecodingError;
using platform::coding::EncodingError;
using platform::coding::plist::PlistValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PlistValue value;
    try {
        value = PlistValue::fromBinary(std::span<const uint8_t>(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    std::vector<uint8_t> written;
    try {
        written = value.toBinary();
    } catch (const EncodingError&) {
        return 0;  // values the writer refuses (invalid UTF-8 from the file) stay refused
    }
    try {
        PlistValue::fromBinary(written);
    } catch (const DecodingError&) {
        std::abort();  // our own output refused
    }
    return 0;
}
