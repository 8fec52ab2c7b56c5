#include "UnixTime.h"

namespace relay {

namespace {

// Days from 1970-01-01 to year-month-01 in the proleptic Gregorian calendar.
qint64 daysFromEpoch(qint64 year, qint64 month) {
    // Count years from March, so the leap day falls at the end of a year.
    const qint64 y = month <= 2 ? year - 1 : year;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    const qint64 mp = (month + 9) % 12;
    const qint64 doy = (153 * mp + 2) / 5; // day of the March-based year of the 1st
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

qint64 ToUnixTime(const base::Clock& clock, qint32 year, qint32 month, qint32 day, qint32 hour, qint32 minute,
                  qint32 second) {
    if (year < 1970)
        return -1;
    if (month < 1 || month > 12)
        return -2;
    if (day < 1 || day > 31)
        return -3;
    if (hour < 0 || hour > 23)
        return -4;
    if (minute < 0 || minute > 59)
        return -5;
    if (second < 0 || second > 59)
        return -6;

    // Counting days from the first of the month lets a day past the month's
    // end roll over into the next month by itself.
    const qint64 days = daysFromEpoch(year, month) + (day - 1);
    return days * 86400 + qint64(hour) * 3600 + qint64(minute) * 60 + second + qint64(GetTimeZoneBias(clock)) * 60;
}

qint64 UnixTimeNow(const base::Clock& clock) {
    const base::LocalDateTime t = clock.now();
    return ToUnixTime(clock, t.year, t.month, t.day, t.hour, t.minute, t.second);
}

qint16 GetTimeZoneBias(const base::Clock& clock) { return clock.biasMinutes(); }

} // namespace relay
