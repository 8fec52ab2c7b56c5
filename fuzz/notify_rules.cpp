// zeva-notify's rules over payload lines as zeva-host hands them over, one
// input line a payload line, a little time passing between lines. The body
// is escaped for the notification markup; bursts are held back and yet
// counted: every line that notifies is shown, or told in an "N more" once
// its time comes; one channel shows at most one notification a second.

#include "FuzzSupport.h"

#include "NotifyRules.h"

#include <QHash>
#include <QRegularExpression>

using namespace zevanotify;

namespace {

// Nothing of the text may open markup: & only as the three escapes.
bool escaped(const QString& body) {
    if (body.contains(QLatin1Char('<')) || body.contains(QLatin1Char('>')))
        return false;
    for (qsizetype i = body.indexOf(QLatin1Char('&')); i >= 0; i = body.indexOf(QLatin1Char('&'), i + 1)) {
        const QStringView rest = QStringView(body).mid(i);
        if (!rest.startsWith(u"&amp;") && !rest.startsWith(u"&lt;") && !rest.startsWith(u"&gt;"))
            return false;
    }
    return true;
}

struct Tally {
    qint64 offered = 0;
    qint64 told = 0;                    // shown at once, or counted in an "N more"
    QHash<QString, qint64> lastShownAt; // channel -> when it last showed

    void shown(const Notification& n, qint64 now) {
        if (n.channelKey.isEmpty())
            return; // the global "N more messages"
        const auto it = lastShownAt.constFind(n.channelKey);
        FUZZ_CHECK(it == lastShownAt.cend() || now - *it >= Coalescer::kWindowMs, n.title);
        lastShownAt.insert(n.channelKey, now);
    }
    void summaries(const std::vector<Notification>& due, qint64 now) {
        static const bool trace = qEnvironmentVariableIsSet("FUZZ_TRACE");
        for (const Notification& n : due)
            if (trace)
                std::fprintf(stderr, "%lld due %s: %s\n", now, qPrintable(fuzz::visible(n.channelKey)),
                             qPrintable(n.body));
        static const QRegularExpression more(QStringLiteral("^(\\d+) more( messages?)?$"));
        for (const Notification& n : due) {
            const auto match = more.match(n.body);
            FUZZ_CHECK(match.hasMatch(), n.body);
            told += match.captured(1).toLongLong();
            shown(n, now);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApp();
    NotifyRules rules;
    rules.setFallbackNick(QStringLiteral("me"));
    rules.setNick(QStringLiteral("net"), QStringLiteral("mine"));
    rules.setWords({QStringLiteral("tolvane"), QStringLiteral("会議")});
    Coalescer coalescer;
    Tally tally;
    qint64 now = 1'000'000;

    for (const QByteArray& raw : fuzz::lines(data, size)) {
        const QString line = QString::fromUtf8(raw);
        Notification n;
        if (rules.take(line, n)) {
            FUZZ_CHECK(escaped(n.body), fuzz::visible(n.body));
            FUZZ_CHECK(!n.channelKey.isEmpty() && !n.title.isEmpty(), fuzz::visible(line));
            ++tally.offered;
            const bool shown = coalescer.offer(n, now);
            if (qEnvironmentVariableIsSet("FUZZ_TRACE"))
                std::fprintf(stderr, "%lld offer %s: %s\n", now, qPrintable(fuzz::visible(n.channelKey)),
                             shown ? "shown" : "held");
            if (shown) {
                ++tally.told;
                tally.shown(n, now);
            }
        }
        tally.summaries(coalescer.due(now), now);
        now += (raw.size() * 37) % 1500;
    }
    // Everything held back comes out once its time is over.
    for (int i = 0; i < 1000; ++i) {
        const qint64 next = coalescer.nextDueMs();
        if (next < 0)
            break;
        now = qMax(now, next);
        tally.summaries(coalescer.due(now), now);
        if (i == 999)
            FUZZ_CHECK(false, QStringLiteral("held lines never come due"));
    }
    FUZZ_CHECK(tally.told == tally.offered,
               QStringLiteral("%1 lines notified, %2 shown or counted").arg(tally.offered).arg(tally.told));
    return 0;
}
