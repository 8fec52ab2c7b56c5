#pragma once
// One server setting's IRC session with no socket in it: lines and the time
// go in, lines to send and events to raise come out. It owns registration,
// capability negotiation, SASL, the nick fallback, PING and lag, CTCP
// answers, the channel roster, the ignore list, the send queue with its
// flood control, and what the client knows of itself. IrcConnection puts it
// on a socket; tests drive it with tables of lines.

#include "FloodControl.h"
#include "IrcMessage.h"
#include "IrcText.h"
#include "ServerConfig.h"
#include "ServerSupport.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <deque>
#include <optional>

namespace irc {

struct Timing {
    int floodBurst = 5;
    int floodIntervalMs = 2000;
    int reconnectFirstMs = 2000;
    int reconnectMaxMs = 300000;
    int pingIdleMs = 60000;     // PING the server after this long without a line
    int pingTimeoutMs = 180000; // give the connection up after this long without one
    int connectTimeoutMs = 30000;
    int registrationTimeoutMs = 60000; // accepted, but no welcome
    int ctcpReplyIntervalMs = 2000;    // at most one CTCP answer per interval
    int stableMs = 60000;              // registered this long: the next back-off starts over
    int maxQueuedLines = 500;          // the send queue; a full queue refuses, never drops
    int maxNickAttempts = 8;           // fallback nicks during registration
    qint64 maxWriteBacklog = 1 << 20;  // bytes the server has not read yet
    // A line a proxy stamped this much before our connection is still live,
    // for a proxy whose clock runs behind ours.
    int historySlackMs = 0;
};

// An event for the automation object, in the order it happened.
struct SessionEvent {
    enum class Type { State, Message, Ctcp, Irc, Numeric };
    Type type = Type::State;
    QString channel; // Message, Ctcp
    QString nick;    // Message, Ctcp; empty for the user's own lines
    QString address; // Message, Ctcp
    short messageType = 0;
    int code = 0;  // Irc: the kind code; Numeric: the number
    QString text;  // Message, Ctcp: the text; Irc: the words; Numeric: the parameters; State: tp
    QVariant data; // State
};

// How a connection that ended goes on.
enum class Retry {
    Backoff, // reconnect after the growing delay
    Never,   // stay away until the user connects again (bad password, ban, SASL refused)
    Upgrade, // reconnect at once with TLS (a server's STS policy)
};

// A transport-security policy a server announced (sts=port=...,duration=...).
struct StsAdvice {
    int port = 0;          // upgrade to TLS on this port (plain-text connection)
    qint64 durationS = -1; // keep the policy this long (TLS connection); 0 drops it
};

class IrcSession {
public:
    enum class Phase { Offline, Connecting, Registering, Registered, WaitingToReconnect };

    explicit IrcSession(const ServerConfig& config, const Timing& timing = Timing(), quint32 seed = 0);

    const ServerConfig& config() const { return m_config; }
    // Takes effect at the next connection; the nick at once when offline.
    void setConfig(const ServerConfig& config);

    // ---- the transport's side ----
    void connecting(const QString& hostPort);
    // The socket is up (and encrypted when tls): the registration lines go out.
    void connected(qint64 nowMs, qint64 wallMs, bool tls);
    // One line as received, without CR LF.
    void receive(QByteArrayView raw, qint64 nowMs);
    // Timeouts: registration, PING when idle, and the connection given up.
    void tick(qint64 nowMs);
    // The socket is gone. Raises "disconnected" with the best reason known
    // (the server's ERROR, a 464, the session's own) and says how to go on.
    Retry ended(const QString& transportReason, qint64 nowMs);
    // Whether the connection that ended had been registered long enough
    // for the back-off to start over.
    bool endedStable() const { return m_endedStable; }
    void reconnecting(int delayMs);
    void stopped(); // the user's disconnect, or no retry

    // Urgent lines (registration, PONG, CAP, AUTHENTICATE, QUIT), to write now.
    QList<QByteArray> takeUrgent();
    // Queued lines that flood control lets go now.
    QList<QByteArray> takeSendable(qint64 nowMs);
    // Milliseconds until the next queued line may go; -1 when none waits.
    qint64 nextSendInMs(qint64 nowMs);
    QList<SessionEvent> takeEvents();
    // Set when the session wants the socket closed (after writing the urgent lines).
    bool wantsClose() const { return m_closeReason.has_value(); }
    std::optional<StsAdvice> takeSts();

    // ---- the user's actions; false when refused (nothing queued) ----
    bool sendMessage(const QString& target, const QString& text, bool notice);
    bool sendCommandLine(const QString& target, const QString& line);
    bool join(const QString& channel, const QString& key = QString());
    bool part(const QString& channel);
    bool changeNick(const QString& nick);
    bool setAway(const QString& message);
    bool setBack();
    bool sendRaw(const QString& line);
    // QUIT at once; the server closes.
    bool quit(const QString& reason);

    // A nick, or a mask with * and ? (nick!user@host), whose events are dropped.
    void setIgnored(const QString& mask, bool on);
    bool isIgnored(const Prefix& who) const;

    // ---- what the session knows ----
    Phase phase() const { return m_phase; }
    bool isRegistered() const { return m_phase == Phase::Registered; }
    QString nick() const; // in use on the server, else the configured one
    QString ownAddress() const { return m_ownAddress; }
    qint64 lagMs() const { return m_lagMs; }
    const ServerSupport& support() const { return m_support; }
    QSet<QString> enabledCaps() const { return m_capsEnabled; }
    QStringList channels() const; // joined, in join order
    QStringList wantedChannels() const { return m_wanted; }
    QString keyOf(const QString& channel) const;
    // Nicks with their highest prefix symbol; nothing when not on the channel.
    std::optional<QStringList> users(const QString& channel) const;
    qsizetype queuedLines() const { return qsizetype(m_queue.size()); }

    // The capabilities this client acts on, requested where offered.
    static QStringList wantedCaps();

private:
    struct Member {
        QString nick;
        QString modes; // prefix symbols held, highest first
    };
    struct Channel {
        QString name;
        QHash<QString, Member> members; // folded nick -> member
        bool namesDone = true;
    };

    void setPhase(Phase phase, const char* tp, const QVariant& data);
    void raise(SessionEvent&& e) { m_events.push_back(std::move(e)); }
    void raiseIrc(int kind, const QStringList& words);
    void raiseMessage(bool ctcp, const QString& channel, const QString& nick, const QString& address, short type,
                      const QString& text);
    void closeWith(const QString& reason, Retry retry);

    void handle(const IrcMessage& m, qint64 nowMs);
    void handleNumeric(const IrcMessage& m, int code);
    void handleCap(const IrcMessage& m);
    void handleAuthenticate(const IrcMessage& m);
    void handlePrivmsg(const IrcMessage& m, bool notice);
    void handleCtcp(const IrcMessage& m, const QString& channel, bool notice, const QString& body);
    void handleMode(const QString& target, const QStringList& params, qsizetype first);
    void handleJoin(const Prefix& from, const QString& channel);
    void registered(const IrcMessage& welcome);
    void nextNick(int refusal);
    void requestCaps(const QStringList& caps);
    void capsDone();
    void startSasl();
    void saslFailed(const QString& why);
    void sendAuthenticate(const QByteArray& payload);
    bool isHistory(const IrcMessage& m) const;
    void noteOutgoing(const QString& line);

    // Encoded lines, all or nothing: false when one is unsafe or too long,
    // or when the queue has no room for all of them.
    bool enqueue(const QStringList& lines);
    // Every line the session makes goes through buildLine: a part that
    // breaks the rules leaves the line unsent.
    void urgent(QStringView command, const QStringList& middles, std::optional<QString> trailing = std::nullopt);
    bool enqueueLine(QStringView command, const QStringList& middles, std::optional<QString> trailing = std::nullopt);
    void urgentBytes(const QString& line);
    int roomForText(const QString& command, const QString& target) const;
    bool sendPieces(const QString& command, const QString& target, const QString& text, bool action);
    void echoOwn(const QString& target, const QString& text, bool notice);
    void replyCtcp(const QString& nick, const QString& body);

    Channel* findChannel(const QString& name);
    const Channel* findChannel(const QString& name) const;
    void forgetChannel(const QString& name); // left it: no rejoin
    void addWanted(const QString& channel);
    void takeChannels(const ServerConfig& config);
    bool isMe(const QString& nick) const { return !m_nick.isEmpty() && m_support.same(nick, m_nick); }
    qint64 wallAt(qint64 nowMs) const { return m_wallAtConnect + (nowMs - m_monoAtConnect); }

    ServerConfig m_config;
    ServerConfig m_active; // the configuration of the running connection
    Timing m_timing;
    Codec m_codec;
    QRandomGenerator m_random;
    Phase m_phase = Phase::Offline;

    QList<QByteArray> m_urgent;
    std::deque<QByteArray> m_queue;
    FloodControl m_flood;
    QList<SessionEvent> m_events;
    std::optional<QString> m_closeReason;
    Retry m_retry = Retry::Backoff;
    QString m_serverReason; // ERROR, 464, 465: the server's own words
    std::optional<StsAdvice> m_sts;

    ServerSupport m_support;
    QString m_serverName;
    QString m_nick;
    QString m_ownAddress;
    bool m_tls = false;
    int m_nickAttempts = 0;
    bool m_nickBaseRefused = false;
    qint64 m_monoAtConnect = 0;
    qint64 m_wallAtConnect = 0;
    QString m_historyBefore; // the same instant as a server writes it
    qint64 m_registeredAtMs = -1;
    bool m_endedStable = false;
    qint64 m_lastInMs = 0;
    qint64 m_pingSentMs = -1;
    qint64 m_lagMs = -1;
    qint64 m_lastCtcpReplyMs = -1;

    // Capability negotiation
    bool m_capNegotiating = false;
    QMap<QString, QString> m_capsOffered; // name -> value
    QSet<QString> m_capsEnabled;
    int m_capRequestsPending = 0;
    // SASL
    bool m_saslActive = false;
    bool m_saslDone = false;
    QStringList m_saslMechanisms; // still to try, in order of preference
    QString m_saslMechanism;
    // Batches open on this connection: id -> replayed history
    QHash<QString, bool> m_batches;

    QList<Channel> m_channels;
    QStringList m_wanted;           // channels to join at (re)registration
    QHash<QString, QString> m_keys; // folded channel -> key
    QStringList m_ignored;
    // m_ignored folded by the case mapping they were folded for; a null
    // entry for a plain nick.
    mutable QStringList m_foldedMasks;
    mutable std::optional<ServerSupport::CaseMapping> m_foldedMasksMapping;
};

} // namespace irc
