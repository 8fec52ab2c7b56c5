#pragma once
#include <QList>
#include <QString>

namespace wall {

struct ChannelEntry {
    QString Server;
    QString Channel;
    bool operator==(const ChannelEntry&) const = default;
};

inline constexpr int kMaxChannels = 21;
inline constexpr int kMaxServers = 21;

// Server setting names out of the client's space-separated list: at most
// kMaxServers of them, as many as count says. A count beyond the names
// repeats the last one, as the client's lists have always been read.
QStringList ParseServerNames(const QString& list, qint32 count);

// Appends the channels of one server to entries (until kMaxChannels), as many
// as count says, skipping "*Console*".
void AppendChannels(QList<ChannelEntry>& entries, const QString& server, const QString& list, qint32 count);

// The item text of an entry in the channel list: "#chan@server".
inline QString ChannelItemText(const ChannelEntry& e) { return e.Channel + QLatin1Char('@') + e.Server; }

} // namespace wall
