#pragma once
// What a bouncer or a server replays: lines inside a history batch
// (chathistory, ZNC playback), and lines stamped (server-time) before the
// server's own time at registration. They repeat what was seen already, so
// they raise no event. The server's time is read from the server's own
// lines, never from our clock: a local clock that runs ahead of the
// server's must not turn live lines into history. A server that stamps
// none of its own lines stamps only what it replays (WeeChat's relay
// stamps its backlog alone), so there every stamped line is history.
//
// A server clock that is further than MaxServerClockSkewMs from ours at the
// welcome (a server set to 2099, or to 1970) is wrong, not merely skewed:
// it decides nothing, and only history batches count as history then.
// Below the bound, the server's clock is taken whatever ours says.

#include "IrcMessage.h"

#include <QHash>
#include <QString>

#include <optional>

namespace irc {

// How far the server's time at registration may be from the local clock,
// either way, and still decide which lines are history: a day, more than
// any time zone mistake or a clock left unset for a while.
inline constexpr qint64 MaxServerClockSkewMs = 24 * 3600 * 1000;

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
    // the server's time at registration. localMs: the local wall clock then,
    // ms since the epoch; none: the server's time is taken as it is.
    void welcomed(std::optional<qint64> localMs = std::nullopt) {
        m_welcomed = true;
        m_localMs = localMs;
    }
    // Whether a chat or channel line from someone else is replayed history.
    bool isReplay(const IrcMessage& m);
    qsizetype openBatches() const { return m_batches.size(); }
    // The server's time at registration, ms since the epoch; -1 until known.
    qint64 serverTimeMs() const { return m_serverMs; }
    // False once the server's time at registration was found too far from
    // the local clock to decide anything.
    bool trustsServerClock() const { return !m_untrusted; }

private:
    bool inHistoryBatch(const IrcMessage& m) const;
    void raise(qint64 ms);

    QHash<QString, bool> m_batches; // open on this connection: id -> replayed history
    qint64 m_serverMs = -1;
    QString m_serverText; // the same instant as servers write it
    bool m_welcomed = false;
    bool m_fixed = false;
    std::optional<qint64> m_localMs; // the local clock at the welcome
    bool m_untrusted = false;
};

} // namespace irc
