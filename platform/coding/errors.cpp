#include "platform/coding/errors.h"

namespace platform::coding {

std::string CodingError::sentence(const char* verb, const char* kind, const std::string& path,
                                  const std::string& detail) {
    std::string out = std::string(verb) + " " + (path.empty() ? std::string("the top-level value") : "\"" + path + "\"");
    if (kind) out += std::string(" (") + kind + ")";
    return out + ": " + detail;
}

std::string joinCodingPath(std::string_view prefix, std::string_view rest) {
    if (prefix.empty()) return std::string(rest);
    if (rest.empty()) return std::string(prefix);
    std::string out(prefix);
    if (rest.front() != '[') out += '.';
    out += rest;
    return out;
}

EncodingError::EncodingError(Kind kind, std::string codingPath, std::string detail)
    : CodingError("Cannot encode", nullptr, std::move(codingPath), std::move(detail)),
      kind_(kind) {}

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string detail)
    : CodingError("Cannot decode", kindName(kind), std::move(codingPath), std::move(detail)),
      kind_(kind) {}

DecodingError DecodingError::under(std::string_view prefix) const {
    return DecodingError(kind_, joinCodingPath(prefix, codingPath()), detail());
}

const char* DecodingError::kindName(Kind kind) noexcept {
    switch (kind) {
        case Kind::keyNotFound: return "key not found";
        case Kind::typeMismatch: return "type mismatch";
        case Kind::valueOutOfRange: return "value out of range";
        case Kind::dataCorrupted: return "data corrupted";
        case Kind::unknownRawValue: return "unknown raw value";
    }
    return "unknown";
}

}  // namespace platform::coding
