// The replay filter over lines a server or a bouncer sends, fed as the
// session feeds it: BATCH lines open and close batches, the server's own
// lines (numerics, CAP, PING, PONG) tell its time until the welcome (001),
// and chat lines are judged. At most 32 batches are open; the server's
// time only moves forward and is fixed once the first line was judged after
// the welcome; a line in a history batch is always replay; a stamp in the
// servers' usual form compares as the instant it names.

#include "FuzzSupport.h"

#include "IrcMessage.h"
#include "ReplayFilter.h"

#include <QDateTime>

using namespace irc;

namespace {

QString stampOf(const IrcMessage& m) {
    return m.tags.contains(QStringLiteral("time")) ? m.tags.value(QStringLiteral("time"))
                                                   : m.tags.value(QStringLiteral("t"));
}

// A tag without a value stamps nothing.
bool stamped(const IrcMessage& m) { return !stampOf(m).isNull(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReplayFilter filter;
    QHash<QString, bool> open; // batch id -> replayed history, as the lines opened them
    bool fixed = false;
    bool welcomed = false;
    for (const QByteArray& raw : fuzz::lines(data, size)) {
        const IrcMessage m = IrcMessage::parse(QString::fromUtf8(raw).remove(QLatin1Char('\r')));
        if (m.command.isEmpty())
            continue;
        const qint64 before = filter.serverTimeMs();
        const bool inHistory =
            m.tags.contains(QStringLiteral("batch")) && open.value(m.tags.value(QStringLiteral("batch")), false);
        if (m.command == QLatin1String("BATCH")) {
            const QString ref = m.param(0);
            if (ref.startsWith(QLatin1Char('+')) && ref.size() > 1 && open.size() < 32) {
                const QString type = m.param(1);
                open.insert(ref.mid(1), type == QLatin1String("chathistory") ||
                                            type == QLatin1String("znc.in/playback") || inHistory);
            } else if (ref.startsWith(QLatin1Char('-'))) {
                open.remove(ref.mid(1));
            }
            filter.serverLine(m);
            filter.onBatch(m);
            FUZZ_CHECK(filter.openBatches() == open.size(), QString::number(filter.openBatches()));
        } else if (m.command == QLatin1String("001")) {
            filter.serverLine(m);
            filter.welcomed();
            welcomed = true;
        } else if (m.isNumeric() || m.command == QLatin1String("CAP") || m.command == QLatin1String("PING") ||
                   m.command == QLatin1String("PONG")) {
            filter.serverLine(m);
        } else {
            const qint64 serverMs = filter.serverTimeMs();
            const bool replay = filter.isReplay(m);
            if (inHistory)
                FUZZ_CHECK(replay, fuzz::visible(QString::fromUtf8(raw)));
            if (!m.tags.isEmpty() && !inHistory && stamped(m) && welcomed) {
                fixed = true;
                // A stamp as servers write it: the text order is the time order.
                const QString stamp = stampOf(m);
                const QDateTime at = QDateTime::fromString(stamp, Qt::ISODateWithMs);
                if (serverMs >= 0 && at.isValid() &&
                    at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")) == stamp)
                    FUZZ_CHECK(replay == (at.toMSecsSinceEpoch() < serverMs), stamp);
            }
        }
        FUZZ_CHECK(filter.openBatches() <= 32, QString::number(filter.openBatches()));
        FUZZ_CHECK(filter.serverTimeMs() >= before, QStringLiteral("%1 -> %2").arg(before).arg(filter.serverTimeMs()));
        if (fixed)
            FUZZ_CHECK(filter.serverTimeMs() == before, QStringLiteral("the server's time moved after it was fixed"));
    }
    return 0;
}
