/*
 * Checks relay::ToUnixTime, which turns a local date and time plus a zone bias in minutes into
 * seconds since 1970 UTC, or into a negative code naming the first field out of range, and checks
 * that UnixTimeNow gives the same result from a clock. Each table row runs as its own named test,
 * and a separate test feeds the largest 32-bit year.
 */
#include "UnixTime.h"

#include <gtest/gtest.h>

namespace {

using base::FixedClock;
using base::LocalDateTime;

struct StampCase {
    const char* name;
    LocalDateTime at;
    // Minutes added to the local time to reach UTC: 04:00 with bias 300 becomes 09:00 UTC, which
    // is 978307200 plus 32400, or 978339600.
    qint16 bias;
    qint64 expected;
};

// clang-format off
const StampCase kStampCases[] = {
    {"EpochInUtc", {1970, 1, 1, 0, 0, 0}, 0, 0},
    {"NewYear2001InJapan", {2001, 1, 1, 9, 0, 0}, -540, 978307200},
    {"ZoneBehindUtcAddsBias", {2001, 1, 1, 4, 0, 0}, 300, 978339600},
    {"HalfHourZone", {2001, 1, 1, 5, 30, 0}, -330, 978307200},
    {"FirstHoursOf1970AheadOfUtcAreNegative", {1970, 1, 1, 0, 0, 0}, -540, -32400},
    {"LastSecondOfYear", {2001, 12, 31, 23, 59, 59}, 0, 1009843199},
    {"April31RollsOverToMay1", {2001, 4, 31, 0, 0, 0}, 0, 988675200},
    {"February31RollsOverToMarch3", {2001, 2, 31, 0, 0, 0}, 0, 983577600},
    {"February31InLeapYearIsMarch2", {2000, 2, 31, 0, 0, 0}, 0, 951955200},
    {"February29InLeapYear", {2000, 2, 29, 0, 0, 0}, 0, 951782400},
    {"February29In2100IsMarch1", {2100, 2, 29, 0, 0, 0}, 0, 4107542400},
    {"PastThe32BitLimit", {2038, 1, 19, 3, 14, 8}, 0, 2147483648},
    {"PastThe32BitLimitInJapan", {2040, 1, 1, 9, 0, 0}, -540, 2208988800},
    // Range codes, the first failing field in order decides.
    {"YearBefore1970", {1969, 12, 31, 23, 59, 59}, 0, -1},
    {"YearCheckedBeforeMonth", {1969, 13, 32, 24, 60, 60}, 0, -1},
    {"Month13", {2001, 13, 1, 0, 0, 0}, 0, -2},
    {"Month0", {2001, 0, 1, 0, 0, 0}, 0, -2},
    {"MonthCheckedBeforeDay", {2001, 0, 0, 0, 0, 0}, 0, -2},
    {"Day0", {2001, 1, 0, 0, 0, 0}, 0, -3},
    {"Day32", {2001, 1, 32, 0, 0, 0}, 0, -3},
    {"Hour24", {2001, 1, 1, 24, 0, 0}, 0, -4},
    {"HourNegative", {2001, 1, 1, -1, 0, 0}, 0, -4},
    {"Minute60", {2001, 1, 1, 0, 60, 0}, 0, -5},
    {"Second60", {2001, 1, 1, 0, 0, 60}, 0, -6},
    {"SecondNegative", {2001, 1, 1, 0, 0, -1}, 0, -6},
};
// clang-format on

class ToUnixTimeTest : public testing::TestWithParam<StampCase> {};

TEST_P(ToUnixTimeTest, GivesStampOrRangeCode) {
    const StampCase& c = GetParam();
    // The bias reaches ToUnixTime only through the clock, so the clock must carry the case's bias
    // even when the fields are passed explicitly.
    const FixedClock clock(c.at, c.bias);
    EXPECT_EQ(relay::ToUnixTime(clock, c.at.year, c.at.month, c.at.day, c.at.hour, c.at.minute, c.at.second),
              c.expected);
    // UnixTimeNow reads the same fields from the clock.
    EXPECT_EQ(relay::UnixTimeNow(clock), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToUnixTimeTest, testing::ValuesIn(kStampCases),
                         [](const testing::TestParamInfo<StampCase>& i) { return std::string(i.param.name); });

TEST(UnixTimeTest, LargestYearDoesNotOverflow) {
    const FixedClock clock({}, 0);
    const qint64 t = relay::ToUnixTime(clock, 2147483647, 12, 31, 23, 59, 59);
    // Year 2147483647 times 365 days of 86400 seconds is far past 32 bits, so the result can
    // exceed this bound only if the year arithmetic is done in 64 bits.
    EXPECT_GT(t, qint64(2147483647) * 365 * 86400);
}

} // namespace
