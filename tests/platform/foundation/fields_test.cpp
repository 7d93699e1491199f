#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/fields.h"

namespace {
using platform::foundation::field;

struct Sample {
    int a = 1;
    std::string b = "x";
    static constexpr auto fields() { return std::make_tuple(field("a", &Sample::a), field("b", &Sample::b)); }
};
static_assert(platform::foundation::hasFields<Sample>);
static_assert(!platform::foundation::hasFields<int>);
}  // namespace

TEST(Fields, VisitsInDeclarationOrderOnConstAndMutableRecords) {
    Sample s;
    std::vector<std::string> names;
    platform::foundation::forEachField(s, [&](const char* n, auto& m) {
        names.push_back(n);
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, int>) m = 7;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.a, 7);
    const Sample& cs = s;
    int seen = 0;
    platform::foundation::forEachField(cs, [&](const char*, const auto&) { ++seen; });
    EXPECT_EQ(seen, 2);
}
