#pragma once
// One server setting's IRC session with no socket in it: lines and the time
// go in, lines to send and events to raise come out. It keeps the phase,
// registration and the nick fallback, PING and lag, CTCP answers, the
// reason a connection ended and the reconnect back-off, and dispatches
// every line through one table; capability negotiation, SASL, the channel
// roster, the ignore list, the replay filter and the outgoing queue are
// parts of their own.
// IrcConnection puts it on a socket; tests drive it with tables of lines.

#include "CapNegotiation.h"
#include "ChannelRoster.h"
#include "IgnoreList.h"
#include "IrcMessage.h"
#include "IrcText.h"
#include "OutgoingQueue.h"
#include "ReplayFilter.h"
#include "SaslClient.h"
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
    // PASS, NICK and USER wait this long for the CAP LS reply, so a
    // server's STS policy moves us to TLS before any secret goes out.
    int capWaitMs = 2000;
    int registrationTimeoutMs = 60000; // accepted, but no welcome
    int ctcpReplyIntervalMs = 2000;    // at most one CTCP answer per interval
    int stableMs = 60000;              // registered this long: the next back-off starts over
    int maxQueuedLines = 500;          // the send queue; a full queue refuses, never drops
    int maxNickAttempts = 8;           // fallback nicks during registration
    qint64 maxWriteBacklog = 1 << 20;  // bytes the server has not read yet
};

// What happened on the server, in the engine's own terms; which kind code
// of the contract each one is, is KavoriIrc's to say.
enum class Happening { Nick, Join, Topic, Names, Part, Quit, Mode, Kick, Invite, Action, Ison, Whois, Who };

// Where a connection stands, as the session tells it.
enum class StateChange { Offline, Connecting, Connected, Registered, Disconnected, Reconnecting };

// An event for the automation object, in the order it happened.
struct SessionEvent {
    enum class Type { State, Message, Ctcp, Irc, Numeric };
    Type type = Type::State;
    QString channel;                           // Message, Ctcp
    QString nick;                              // Message, Ctcp; empty for the user's own lines
    QString address;                           // Message, Ctcp
    bool toChannel = false;                    // Message, Ctcp: to a channel, not to the user
    bool notice = false;                       // Message, Ctcp: a NOTICE (for CTCP: a reply)
    Happening what = Happening::Join;          // Irc
    QStringList fields;                        // Irc: who, where, what, as the event tells it
    StateChange change = StateChange::Offline; // State
    int code = 0;                              // Numeric: the number
    QString text;                              // Message, Ctcp: the text; Numeric: the parameters
    QVariant data;                             // State: host, nick, reason or delay
};

// How a connection that ended goes on.
enum class Retry {
    Backoff, // reconnect after the growing delay
    Never,   // stay away until the user connects again (bad password, ban, SASL refused)
    Upgrade, // reconnect at once with TLS (a server's STS policy)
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
    // The wait before reconnecting after a connection that ended: the first
    // delay, doubled each time up to the longest; a connection that had been
    // registered long enough starts it over, and so does the user's connect.
    int nextBackoffMs();
    void resetBackoff() { m_backoffMs = 0; }
    void reconnecting(int delayMs);
    void stopped(); // the user's disconnect, or no retry

    // Urgent lines (registration, PONG, CAP, AUTHENTICATE, QUIT), to write now.
    QList<QByteArray> takeUrgent() { return m_out.takeUrgent(); }
    // Queued lines that flood control lets go now.
    QList<QByteArray> takeSendable(qint64 nowMs) { return m_out.takeSendable(nowMs); }
    // Milliseconds until the next queued line may go; -1 when none waits.
    qint64 nextSendInMs(qint64 nowMs) { return m_out.nextSendInMs(nowMs); }
    QList<SessionEvent> takeEvents() { return std::exchange(m_events, {}); }
    // Set when the session wants the socket closed (after writing the urgent lines).
    bool wantsClose() const { return m_closeReason.has_value(); }
    std::optional<StsAdvice> takeSts() { return std::exchange(m_sts, std::nullopt); }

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
    void setIgnored(const QString& mask, bool on) { m_ignores.set(mask, on); }
    bool isIgnored(const Prefix& who) const { return m_ignores.matches(who); }

    // ---- what the session knows ----
    Phase phase() const { return m_phase; }
    bool isRegistered() const { return m_phase == Phase::Registered; }
    QString nick() const; // in use on the server, else the configured one
    QString ownAddress() const { return m_ownAddress; }
    qint64 lagMs() const { return m_lagMs; }
    const ServerSupport& support() const { return m_support; }
    QSet<QString> enabledCaps() const { return m_caps.enabled(); }
    QStringList channels() const { return m_roster.channels(); }
    QStringList wantedChannels() const { return m_roster.wanted(); }
    QString keyOf(const QString& channel) const { return m_roster.keyOf(channel); }
    // Nicks with their highest prefix symbol; nothing when not on the channel.
    std::optional<QStringList> users(const QString& channel) const { return m_roster.users(channel); }
    qsizetype queuedLines() const { return m_out.queued(); }

    // The capabilities this client acts on, requested where offered.
    static QStringList wantedCaps() { return CapNegotiation::wanted(); }
    // SCRAM's key derivation, run by the owner of the event loop on another
    // thread (set), or inside receive() (unset: tests of the session alone).
    void setDerivationsApart(bool on) { m_deriveApart = on; }
    struct Derivation {
        quint64 ticket = 0;
        KeyDerivation job;
    };
    // A key the SASL exchange waits for; hand it back through keyDerived.
    std::optional<Derivation> takeDerivation();
    // The key for a ticket; one of an earlier connection or exchange is dropped.
    void keyDerived(quint64 ticket, const QByteArray& key);
    // Where SCRAM's random nonce comes from (tests pass a fixed one).
    void setNonceSource(std::function<QByteArray()> source) { m_nonceSource = std::move(source); }

    // What the dispatch table hands a handler: the line, and its source
    // filled in once (the server's name for a line without one).
    struct Incoming {
        const IrcMessage& m;
        Prefix from;
        bool sourceless = false; // the line named no sender
        bool own = false;        // from the user's own nick (another client of a proxy)
        bool history = false;    // replayed: it changes who is where, but raises nothing
        qint64 nowMs = 0;
    };
    using Handler = void (IrcSession::*)(const Incoming&);

private:
    friend struct DispatchTable;

    // The one place the phase changes; a change the user made tells nothing.
    void setPhase(Phase phase, std::optional<StateChange> told = std::nullopt, const QVariant& data = QVariant());
    void raise(SessionEvent&& e) { m_events.push_back(std::move(e)); }
    void raiseIrc(Happening what, const QStringList& fields);
    void raiseIrcFrom(const Incoming& in, Happening what, const QStringList& fields);
    void raiseMessage(bool ctcp, const QString& channel, const QString& nick, const QString& address, bool toChannel,
                      bool notice, const QString& text);
    void closeWith(const QString& reason, Retry retry);

    void dispatch(const IrcMessage& m, qint64 nowMs);
    // Handlers, one per command or numeric (SessionHandlers.cpp).
    void onPing(const Incoming& in);
    void onPong(const Incoming& in);
    void onError(const Incoming& in);
    void onCap(const Incoming& in);
    void onAuthenticate(const Incoming& in);
    void onBatch(const Incoming& in);
    void onPrivmsg(const Incoming& in);
    void onNick(const Incoming& in);
    void onChghost(const Incoming& in);
    void onJoin(const Incoming& in);
    void onPart(const Incoming& in);
    void onQuit(const Incoming& in);
    void onMode(const Incoming& in);
    void onTopic(const Incoming& in);
    void onKick(const Incoming& in);
    void onInvite(const Incoming& in);
    void onWelcome(const Incoming& in);
    void onIsupport(const Incoming& in);
    void onHostHidden(const Incoming& in);
    void onNickRefused(const Incoming& in);
    void onRefusedForGood(const Incoming& in);
    void onUnknownCommand(const Incoming& in);
    void onIson(const Incoming& in);
    void onWhoisUser(const Incoming& in);
    void onWhoReply(const Incoming& in);
    void onChannelModeIs(const Incoming& in);
    void onNames(const Incoming& in);
    void onEndOfNames(const Incoming& in);
    void onSasl(const Incoming& in);

    void handleCtcp(const Incoming& in, const QString& channel, bool notice, const QString& body);
    void sendRegistration();
    void nextNick(int refusal);
    // Every capability request is answered: SASL starts, or negotiation ends.
    void capsAnswered();
    // The one place where negotiation ends and sasl_required is applied:
    // after SASL (or none to try), and at the welcome. A SASL that had to
    // succeed and did not ends the connection (false), with SASL's own
    // reason or withoutSasl; otherwise CAP END goes, unless negotiation is
    // over already (the welcome, a server that knows no capabilities).
    bool endNegotiation(const QString& withoutSasl);
    // An AUTHENTICATE, a numeric or a key moved SASL on.
    void saslStepped();
    void flushSasl();

    bool enqueueLine(const OutLine& line) { return m_out.enqueue({line}); }
    void urgent(const OutLine& line) { m_out.urgent(line); }
    bool sendPieces(const QString& command, const QString& target, const QString& text, bool action);
    void echoOwn(const QString& target, const QString& text, bool notice);
    void replyCtcp(const QString& nick, const QString& body);
    // A JOIN with keys or a PART the user sent changes what is rejoined.
    void noteOutgoing(const OutLine& line);
    bool sendOutLine(const OutLine& line);

    bool isMe(const QString& nick) const { return !m_nick.isEmpty() && m_support.same(nick, m_nick); }
    qint64 wallAt(qint64 nowMs) const { return m_wallAtConnect + (nowMs - m_monoAtConnect); }

    ServerConfig m_config;
    ServerConfig m_active; // the configuration of the running connection
    Timing m_timing;
    QRandomGenerator m_random;
    Phase m_phase = Phase::Offline;

    ServerSupport m_support;
    QString m_supportHost; // the server m_support was learned from
    OutgoingQueue m_out;
    CapNegotiation m_caps;
    SaslClient m_sasl;
    ChannelRoster m_roster{m_support};
    IgnoreList m_ignores{m_support};
    ReplayFilter m_replay;

    QList<SessionEvent> m_events;
    std::optional<QString> m_closeReason;
    Retry m_retry = Retry::Backoff;
    QString m_serverReason; // ERROR, 464, 465: the server's own words
    std::optional<StsAdvice> m_sts;

    QString m_serverName;
    QString m_nick;
    QString m_ownAddress;
    bool m_tls = false;
    bool m_registrationSent = false;
    int m_nickAttempts = 0;
    bool m_nickBaseRefused = false;
    qint64 m_monoAtConnect = 0;
    qint64 m_wallAtConnect = 0;
    qint64 m_registeredAtMs = -1;
    int m_backoffMs = 0; // the last reconnect delay; 0: none yet
    qint64 m_lastInMs = 0;
    qint64 m_pingSentMs = -1;
    qint64 m_lagMs = -1;
    qint64 m_lastCtcpReplyMs = -1;
    std::function<QByteArray()> m_nonceSource;
    bool m_deriveApart = false;
    quint64 m_derivationTicket = 0; // the one the exchange waits for
    quint64 m_lastTicket = 0;
};

} // namespace irc
