#include "platform/coding/plist.h"

namespace platform::coding::plist::detail {

void throwMismatch(const CodingPath& path, const char* expected, const PlistValue& found) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path.render(),
                        std::string("expected ") + expected + ", found " + PlistValue::typeName(found.type()));
}

void throwDecoding(DecodingError::Kind kind, const CodingPath& path, std::string detail) {
    throw DecodingError(kind, path.render(), std::move(detail));
}

void throwEncoding(const CodingPath& path, std::string detail) {
    throw EncodingError(EncodingError::Kind::invalidValue, path.render(), std::move(detail));
}

}  // namespace platform::coding::plist::detail
