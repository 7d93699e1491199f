#include <gtest/gtest.h>

#include <cmath>

#include "platform/foundation/date.h"

using platform::foundation::Date;

TEST(Date, ReferenceDateAndUnixConversions) {
    EXPECT_EQ(Date(0).iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Date(0).unixMilliseconds(), 978307200000LL);
    EXPECT_EQ(Date::fromUnixMilliseconds(1709288130250LL).unixMilliseconds(), 1709288130250LL);
    EXPECT_DOUBLE_EQ(Date::fromUnixSeconds(978307201.5).timeIntervalSinceReferenceDate(), 1.5);
}

TEST(Date, ISO8601Forms) {
    struct Case { int64_t ms; const char* whole; const char* frac; };
    const Case cases[] = {
        {1709288130250LL, "2024-03-01T10:15:30Z", "2024-03-01T10:15:30.250Z"},
        {951782400000LL, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        {-1LL, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {4102444799999LL, "2099-12-31T23:59:59Z", "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        Date d = Date::fromUnixMilliseconds(c.ms);
        EXPECT_EQ(d.iso8601(), c.whole) << c.ms;
        EXPECT_EQ(d.iso8601WithFractionalSeconds(), c.frac) << c.ms;
        auto back = Date::fromISO8601(c.frac);
        ASSERT_TRUE(back) << c.frac;
        EXPECT_EQ(back->unixMilliseconds(), c.ms);
    }
}

TEST(Date, ParsesOffsetsAndRejectsMalformed) {
    auto d = Date::fromISO8601("2024-03-01T12:15:30+02:00");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->iso8601(), "2024-03-01T10:15:30Z");
    for (const char* bad : {"", "2024-03-01", "2024-03-01T10:15:30", "2024-13-01T10:15:30Z",
                            "2023-02-29T10:15:30Z", "2024-03-01T10:15:30.Z", "2024-03-01T10:15:30Zjunk"}) {
        EXPECT_FALSE(Date::fromISO8601(bad)) << bad;
    }
}

TEST(Date, WholeSecondsAgreeWithMilliseconds) {
    // Values a hair off a whole second (as arithmetic on doubles leaves them)
    // print that second in both forms, on either side of 1970.
    struct Case { double unixSeconds; const char* whole; const char* frac; };
    const Case cases[] = {
        {std::nextafter(1709288130.0, 0.0), "2024-03-01T10:15:30Z", "2024-03-01T10:15:30.000Z"},
        {std::nextafter(-5.0, -10.0), "1969-12-31T23:59:55Z", "1969-12-31T23:59:55.000Z"},
        {-0.001, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {-0.0005, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {0.9995, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.999Z"},
    };
    for (const auto& c : cases) {
        const Date d = Date::fromUnixSeconds(c.unixSeconds);
        EXPECT_EQ(d.iso8601(), c.whole) << c.unixSeconds;
        EXPECT_EQ(d.iso8601WithFractionalSeconds(), c.frac) << c.unixSeconds;
    }
}
