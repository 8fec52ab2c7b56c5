#pragma once
// What a bouncer or a server replays: lines inside a history batch
// (chathistory, ZNC playback), and lines stamped (server-time) before the
// server's own time at registration. They repeat what was seen already, so
// they raise no event. The server's time is read from the server's own
// lines, never from our clock: a local clock that runs ahead of the
// server's must not turn live lines into history. A server that stamps
// none of its own lines stamps only what it replays (WeeChat's relay
// stamps its backlog alone), so there every stamped line is history.

#include "IrcMessage.h"

#include <QHash>
#include <QString>

namespace irc {

class ReplayFilter {
public:
    void reset(); // a new connection: nothing known
    // BATCH +id type / BATCH -id.
    void onBatch(const IrcMessage& m);
    // A line the server wrote as it happened (CAP, a numeric, PING, PONG,
    // BATCH, the user's own JOIN or NICK): until registration is over, the
    // latest such time is the server's time.
    void serverLine(const IrcMessage& m);
    // The welcome: the first tagged line from someone else after it fixes
    // the server's time at registration.
    void welcomed() { m_welcomed = true; }
    // Whether a chat or channel line from someone else is replayed history.
    bool isReplay(const IrcMessage& m);
    qsizetype openBatches() const { return m_batches.size(); }
    // The server's time at registration, ms since the epoch; -1 until known.
    qint64 serverTimeMs() const { return m_serverMs; }

private:
    bool inHistoryBatch(const IrcMessage& m) const;
    void raise(qint64 ms);

    QHash<QString, bool> m_batches; // open on this connection: id -> replayed history
    qint64 m_serverMs = -1;
    QString m_serverText; // the same instant as servers write it
    bool m_welcomed = false;
    bool m_fixed = false;
};

} // namespace irc
