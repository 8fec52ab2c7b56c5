#pragma once
// What a bouncer replays: lines inside a playback batch, and lines stamped
// (server-time) before this connection was made. They repeat what was seen
// already, so they raise no event and change nothing.

#include "IrcMessage.h"

#include <QHash>
#include <QString>

namespace irc {

class ReplayFilter {
public:
    // A new connection: wallMs is the wall clock at connect, slackMs how far
    // behind ours a proxy's clock may run.
    void reset(qint64 wallMs, int slackMs);
    // BATCH +id type / BATCH -id.
    void onBatch(const IrcMessage& m);
    // Whether a chat or channel line is a replay; a bouncer's replay of our
    // own JOIN, NICK and host (fromMe) is the state we attach to.
    bool isReplay(const IrcMessage& m, bool fromMe) const;
    qsizetype openBatches() const { return m_batches.size(); }

private:
    QHash<QString, bool> m_batches; // open on this connection: id -> replayed history
    qint64 m_wallAtConnect = 0;
    int m_slackMs = 0;
    QString m_before; // the same instant as a server writes it
};

} // namespace irc
