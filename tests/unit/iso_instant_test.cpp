// Reading ISO-8601 instants back into seconds.

#include <gtest/gtest.h>

#include <optional>

#include "core/text.h"

namespace {

// Offsets are applied to reach UTC: 02:59 at +03:00 on Feb 1 and 18:29 at -05:30 on Jan 31 are
// both 23:59 UTC on Jan 31, that is 1706745540.
TEST(IsoInstant, ReadsOffsetsFractionsAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // Rejected inputs: Feb 29 in 2023, which is not a leap year; month 13; hour 24; a date alone;
    // an offset without a colon; a dot with no digits after it; trailing text; and empty input.
    const Case cases[] = {
        {"1970-01-01T00:00:00+00:00", 0.0},
        {"2024-01-31T23:59:00+00:00", 1706745540.0},
        {"2024-01-31T23:59:00Z", 1706745540.0},
        {"2024-01-31 23:59:00", 1706745540.0},  // no offset: UTC
        {"2024-02-01T02:59:00+03:00", 1706745540.0},
        {"2024-01-31T18:29:00-05:30", 1706745540.0},
        {"2024-01-31T23:59:00.25+00:00", 1706745540.25},
        {"2024-02-29T00:00:00+00:00", 1709164800.0},  // leap day
        {"1969-12-31T23:59:59+00:00", -1.0},
        {"2023-02-29T00:00:00+00:00", std::nullopt},
        {"2024-13-01T00:00:00+00:00", std::nullopt},
        {"2024-01-31T24:00:00+00:00", std::nullopt},
        {"2024-01-31", std::nullopt},
        {"2024-01-31T23:59:00+0000", std::nullopt},
        {"2024-01-31T23:59:00.+00:00", std::nullopt},
        {"2024-01-31T23:59:00 junk", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::parse_iso_instant(c.text), c.seconds) << c.text;
    }
    // The inverse of the writer.
    for (int64_t t : {0LL, 1706745540LL, 951782400LL, 4102444799LL}) {
        EXPECT_EQ(core::parse_iso_instant(*core::iso_utc(t)), static_cast<double>(t)) << t;
    }
}

}  // namespace
