/*
 * Tests the clock helpers. TimeTextTest gives a FixedClock a set time and checks that
 * base::TimeText writes hour and minute as two zero-padded digits and drops the seconds.
 * SystemClockZoneTest switches the TZ environment variable for each case, checks the system
 * clock's bias two ways, and checks that relay::UnixTimeNow matches std::time. Its fixture puts TZ
 * back afterwards.
 */
#include "Clock.h"
#include "UnixTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using base::FixedClock;
using base::LocalDateTime;

struct TimeTextCase {
    const char* name;
    qint32 hour;
    qint32 minute;
    const char* expected;
};

class TimeTextTest : public testing::TestWithParam<TimeTextCase> {};

TEST_P(TimeTextTest, TwoDigitHoursAndMinutes) {
    const TimeTextCase& c = GetParam();
    // The seconds are set to 42, so a formatter that let them through would fail every case.
    const FixedClock clock({2001, 1, 1, c.hour, c.minute, 42}, 0);
    EXPECT_EQ(base::TimeText(clock), QString::fromLatin1(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeTextTest,
                         testing::Values(TimeTextCase{"FivePastNine", 9, 5, "09:05"},
                                         TimeTextCase{"Midnight", 0, 0, "00:00"},
                                         TimeTextCase{"LastMinuteOfDay", 23, 59, "23:59"},
                                         TimeTextCase{"Afternoon", 13, 30, "13:30"}),
                         [](const testing::TestParamInfo<TimeTextCase>& i) { return std::string(i.param.name); });

// The real clock, under time zones set through TZ.
struct ZoneCase {
    const char* name;
    const char* tz;
    qint16 bias;
};

class SystemClockZoneTest : public testing::TestWithParam<ZoneCase> {
protected:
    // Records whether TZ was set, and to what, so that TearDown can restore it or unset it.
    void SetUp() override {
        const char* old = std::getenv("TZ");
        m_hadTz = old != nullptr;
        if (m_hadTz)
            m_oldTz = old;
        setenv("TZ", GetParam().tz, 1);
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        // tzset makes the C library read TZ again after the restore. Without it, the last case's
        // zone could stay in effect for later tests.
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_P(SystemClockZoneTest, BiasIsMinusTheUtcOffset) {
    EXPECT_EQ(base::systemClock().biasMinutes(), GetParam().bias);
    EXPECT_EQ(relay::GetTimeZoneBias(base::systemClock()), GetParam().bias);
}

TEST_P(SystemClockZoneTest, StampIsTheRealUnixTime) {
    const qint64 before = std::time(nullptr);
    const qint64 stamp = relay::UnixTimeNow(base::systemClock());
    // The stamp is only bracketed, because the second can change between the three reads.
    const qint64 after = std::time(nullptr);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

// Each bias is minus the zone's offset east of UTC, in minutes. JST-9 is 9 hours east, which gives
// -540. IST-5:30 gives -330 and EST5 gives 300. The daylight case is 300 - 60 = 240.
INSTANTIATE_TEST_SUITE_P(Zones, SystemClockZoneTest,
                         testing::Values(ZoneCase{"Utc", "UTC0", 0}, ZoneCase{"Japan", "JST-9", -540},
                                         ZoneCase{"BehindUtc", "EST5", 300},
                                         ZoneCase{"HalfHourAhead", "IST-5:30", -330},
                                         // Daylight time all year: the bias includes it.
                                         ZoneCase{"DaylightInForce", "XST5XDT,0/0,J365/25", 240}),
                         [](const testing::TestParamInfo<ZoneCase>& i) { return std::string(i.param.name); });

} // namespace
