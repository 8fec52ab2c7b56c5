#pragma once
// The local clock and the time-zone bias, behind an interface so that tests
// (and the time stamps of payload lines) can run on a fixed time.

#include <QString>
#include <QtGlobal>

namespace base {

// A local date and time as the clock shows it; the fields are not checked.
struct LocalDateTime {
    qint32 year = 1970;
    qint32 month = 1;
    qint32 day = 1;
    qint32 hour = 0;
    qint32 minute = 0;
    qint32 second = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // The current local date and time.
    virtual LocalDateTime now() const = 0;
    // Minutes that, added to local time, give UTC: minus the current offset
    // of local time from UTC (a zone nine hours ahead of UTC gives -540).
    virtual qint16 biasMinutes() const = 0;
};

// The real clock: the C library's local time and its current UTC offset
// (tm_gmtoff). Re-reads the zone on every call, so a changed TZ applies.
const Clock& systemClock();

// A clock that stands still at whatever it was set to.
class FixedClock final : public Clock {
public:
    FixedClock() = default;
    FixedClock(const LocalDateTime& at, qint16 biasMinutes) : m_now(at), m_bias(biasMinutes) {}

    void set(const LocalDateTime& at) { m_now = at; }
    void setBias(qint16 biasMinutes) { m_bias = biasMinutes; }

    LocalDateTime now() const override { return m_now; }
    qint16 biasMinutes() const override { return m_bias; }

private:
    LocalDateTime m_now;
    qint16 m_bias = 0;
};

// The wall's time text: two-digit 24-hour hours, ":", two-digit minutes.
QString TimeText(const Clock& clock);

} // namespace base
