#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/coding/json.h"
#include "platform/foundation/uuid.h"

namespace velnor::test {

// Encoding gives exactly the golden bytes, the golden bytes decode to the
// value, and the decoded value encodes back to the same bytes.
template <class T>
void expectGolden(const T& value, std::string_view golden) {
    namespace json = platform::coding::json;
    EXPECT_EQ(json::encode(value), golden);
    const T decoded = json::decode<T>(golden);
    EXPECT_TRUE(decoded == value) << "decoded value differs";
    EXPECT_EQ(json::encode(decoded), golden);
}

inline platform::foundation::UUID uuid(std::string_view text) { return *platform::foundation::UUID::fromString(text); }

inline std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace velnor::test
