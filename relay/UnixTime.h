#pragma once
// Unix time stamps from the local clock, corrected by the time-zone bias.
// Computed in 64 bits, so stamps stay right after 2038.

#include "Clock.h"

#include <QtGlobal>

namespace relay {

// Seconds since 1970-01-01 00:00 UTC for a local date and time, with the
// clock's bias added. Fields out of range give a code, checked in this order:
// year < 1970: -1; month not 1..12: -2; day not 1..31: -3; hour not 0..23:
// -4; minute not 0..59: -5; second not 0..59: -6. A day past the end of its
// month rolls over into the next month (31 April is 1 May).
qint64 ToUnixTime(const base::Clock& clock, qint32 year, qint32 month, qint32 day, qint32 hour, qint32 minute,
                  qint32 second);

// ToUnixTime of the clock's current local date and time (read once).
qint64 UnixTimeNow(const base::Clock& clock);

// The clock's bias in minutes (added to local time gives UTC).
qint16 GetTimeZoneBias(const base::Clock& clock);

} // namespace relay
