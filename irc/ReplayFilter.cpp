#include "ReplayFilter.h"

#include <QDateTime>

namespace irc {
namespace {
constexpr int MaxOpenBatches = 32; // a server that never closes its batches
} // namespace

void ReplayFilter::reset(qint64 wallMs, int slackMs) {
    m_batches.clear();
    m_wallAtConnect = wallMs;
    m_slackMs = slackMs;
    m_before =
        QDateTime::fromMSecsSinceEpoch(wallMs - slackMs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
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

bool ReplayFilter::isReplay(const IrcMessage& m, bool fromMe) const {
    if (m.tags.isEmpty())
        return false;
    if (fromMe && m.command != QLatin1String("PRIVMSG") && m.command != QLatin1String("NOTICE"))
        return false;
    const auto batch = m.tags.constFind(QStringLiteral("batch"));
    if (batch != m.tags.cend() && m_batches.value(*batch, false))
        return true;
    auto time = m.tags.constFind(QStringLiteral("time"));
    if (time == m.tags.cend())
        time = m.tags.constFind(QStringLiteral("t")); // znc.in/server-time-iso
    if (time == m.tags.cend())
        return false;
    // Servers write "2026-12-13T08:05:40.000Z": such a stamp compares as
    // text with the connection's own, with no date parsed on a busy channel.
    const QString& stamp = *time;
    if (stamp.size() == 24 && stamp.at(23) == QLatin1Char('Z') && stamp.at(10) == QLatin1Char('T') &&
        stamp.at(19) == QLatin1Char('.'))
        return stamp < m_before;
    const QDateTime at = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    return at.isValid() && at.toMSecsSinceEpoch() < m_wallAtConnect - m_slackMs;
}

} // namespace irc
