#include "Clock.h"

#include <ctime>

namespace base {

namespace {

class SystemClock final : public Clock {
public:
    LocalDateTime now() const override {
        const std::tm tm = localNow();
        return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                             // A leap second (60) would fail the range check of the time stamp.
                             tm.tm_sec > 59 ? 59 : tm.tm_sec};
    }

    qint16 biasMinutes() const override {
        const std::tm tm = localNow();
        return static_cast<qint16>(-(tm.tm_gmtoff / 60));
    }

private:
    static std::tm localNow() {
        // localtime_r need not look at TZ again; tzset makes it do so.
        tzset();
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    }
};

QString twoDigits(qint32 v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); }

} // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

QString TimeText(const Clock& clock) {
    const LocalDateTime t = clock.now();
    return twoDigits(t.hour) + QLatin1Char(':') + twoDigits(t.minute);
}

} // namespace base
