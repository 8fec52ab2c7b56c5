#include "Clock.h"

#include <cstdlib>
#include <ctime>
#include <string>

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
    // Every event reads the clock up to three times, and tzset looks at the
    // zone file each time: one look a second is enough. The local time of
    // the last second is kept per thread, with the TZ it was made under, so
    // a changed TZ applies at once and a changed zone file within a second.
    static std::tm localNow() {
        struct Last {
            std::time_t second = -1;
            std::string tz;
            bool hadTz = false;
            std::tm tm{};
        };
        thread_local Last last;
        const std::time_t t = std::time(nullptr);
        const char* tz = std::getenv("TZ");
        if (t == last.second && (tz != nullptr) == last.hadTz && (!tz || last.tz == tz))
            return last.tm;
        // localtime_r need not look at TZ again; tzset makes it do so.
        tzset();
        std::tm tm{};
        localtime_r(&t, &tm);
        last.second = t;
        last.hadTz = tz != nullptr;
        last.tz = tz ? tz : "";
        last.tm = tm;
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
