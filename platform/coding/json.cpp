#include "platform/coding/json.h"

namespace platform::coding::json {

namespace {
// Deeper documents are refused: copying and writing values recurse.
constexpr int kMaxDepth = 512;
}  // namespace

Value parse(std::string_view text) {
    try {
        return Value::parse(text.begin(), text.end(), [](int depth, Value::parse_event_t, Value&) {
            if (depth > kMaxDepth)
                throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "document nests too deeply");
            return true;
        });
    } catch (const nlohmann::json::parse_error& e) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, std::string("not valid JSON: ") + e.what());
    }
}

namespace detail {

void throwMismatch(const CodingPath& path, const char* expected, const Value& found) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path.render(),
                        std::string("expected ") + expected + ", found " + found.type_name());
}

void throwDecoding(DecodingError::Kind kind, const CodingPath& path, std::string detail) {
    throw DecodingError(kind, path.render(), std::move(detail));
}

}  // namespace detail
}  // namespace platform::coding::json
