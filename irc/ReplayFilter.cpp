#include "ReplayFilter.h"

#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>

namespace irc {
namespace {

constexpr int MaxOpenBatches = 32; // a server that never closes its batches

// A line's server-time stamp (time, or ZNC's older t); null when it has none.
QString stampOf(const IrcMessage& m) {
    auto time = m.tags.constFind(QStringLiteral("time"));
    if (time == m.tags.cend())
        time = m.tags.constFind(QStringLiteral("t")); // znc.in/server-time-iso
    return time == m.tags.cend() ? QString() : *time;
}

// Servers write "2026-12-13T08:05:40.000Z": such a stamp compares as text,
// with no date parsed on a busy channel.
bool isUsualShape(const QString& stamp) {
    return stamp.size() == 24 && stamp.at(23) == QLatin1Char('Z') && stamp.at(10) == QLatin1Char('T') &&
           stamp.at(19) == QLatin1Char('.');
}

// Milliseconds since the epoch; -1 for a stamp that is no time.
qint64 msOf(const QString& stamp) {
    const QDateTime at = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    return at.isValid() ? at.toMSecsSinceEpoch() : -1;
}

} // namespace

void ReplayFilter::reset() {
    m_batches.clear();
    m_serverMs = -1;
    m_serverText.clear();
    m_welcomed = false;
    m_fixed = false;
    m_localMs.reset();
    m_untrusted = false;
}

void ReplayFilter::onBatch(const IrcMessage& m) {
    const QString ref = m.param(0);
    if (ref.startsWith(QLatin1Char('+')) && ref.size() > 1) {
        const QString type = m.param(1);
        bool history = type == QLatin1String("chathistory") || type == QLatin1String("znc.in/playback");
        const auto outer = m.tags.constFind(QStringLiteral("batch"));
        if (outer != m.tags.cend())
            history = history || m_batches.value(*outer, false);
        if (m_batches.size() < MaxOpenBatches)
            m_batches.insert(ref.mid(1), history);
    } else if (ref.startsWith(QLatin1Char('-'))) {
        m_batches.remove(ref.mid(1));
    }
}

bool ReplayFilter::inHistoryBatch(const IrcMessage& m) const {
    const auto batch = m.tags.constFind(QStringLiteral("batch"));
    return batch != m.tags.cend() && m_batches.value(*batch, false);
}

void ReplayFilter::raise(qint64 ms) {
    if (ms < 0 || ms <= m_serverMs)
        return;
    m_serverMs = ms;
    m_serverText =
        QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

void ReplayFilter::serverLine(const IrcMessage& m) {
    // A bouncer's cached numerics carry the time it first saw them: only
    // the latest time counts, and none once registration is over.
    if (m_fixed || m.tags.isEmpty() || inHistoryBatch(m))
        return;
    const QString stamp = stampOf(m);
    if (!stamp.isNull())
        raise(msOf(stamp));
}

bool ReplayFilter::isReplay(const IrcMessage& m) {
    if (m.tags.isEmpty())
        return false;
    if (inHistoryBatch(m))
        return true;
    const QString stamp = stampOf(m);
    if (stamp.isNull())
        return false;
    if (!m_welcomed) {
        // Before the welcome nothing is replayed: a server's notices then
        // are its present.
        serverLine(m);
        return false;
    }
    if (!m_fixed) {
        m_fixed = true;
        // Inclusive: a skew of exactly the bound is still a clock.
        m_untrusted = m_serverMs >= 0 && m_localMs && std::abs(m_serverMs - *m_localMs) > MaxServerClockSkewMs;
    }
    // Not even the echo of our own JOIN was stamped: the server stamps
    // only its replay.
    if (m_serverMs < 0)
        return true;
    if (m_untrusted)
        return false;
    if (isUsualShape(stamp))
        return stamp < m_serverText;
    const qint64 ms = msOf(stamp);
    return ms >= 0 && ms < m_serverMs;
}

} // namespace irc
