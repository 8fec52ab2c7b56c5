/*
 * Reads the client's space-separated server and channel lists into bounded tables.
 * ParseServerNames stops at count or kMaxServers. AppendChannels pairs each channel with its
 * server and skips the console name. It also stops once entries, which can gather several servers'
 * channels, reach kMaxChannels.
 */
#include "ChannelTable.h"

#include "Operations.h"

namespace wall {

QStringList ParseServerNames(const QString& list, qint32 count) {
    QStringList names;
    QString rest = list.trimmed();
    for (qint32 i = 0; i < count && names.size() < kMaxServers; ++i) {
        const qsizetype space = rest.indexOf(QLatin1Char(' '));
        // rest is trimmed, so a space at 0 cannot occur; once none is left, every further round
        // appends the same text, so "a b" with count 3 gives a, b, b.
        if (space > 0) {
            names.append(rest.left(space));
            rest = rest.mid(space + 1).trimmed();
        } else {
            names.append(rest.trimmed());
        }
    }
    return names;
}

void AppendChannels(QList<ChannelEntry>& entries, const QString& server, const QString& list, qint32 count) {
    const QLatin1String console(host::words::Console);
    QString rest = list;
    for (qint32 i = 0; i < count && entries.size() < kMaxChannels; ++i) {
        const qsizetype space = rest.indexOf(QLatin1Char(' '));
        QString channel;
        if (space >= 0) {
            channel = rest.left(space);
            rest = rest.mid(space + 1);
        } else {
            // The last name is taken again on each further round, as with servers.
            channel = rest;
            // Every further round would repeat this name; a huge count of a
            // skipped name must not spin here.
            if (channel == console)
                break;
        }
        if (channel == console)
            continue;
        entries.append(ChannelEntry{server, channel});
    }
}

} // namespace wall
