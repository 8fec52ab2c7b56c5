/*
 * Holds one server connection's IRC protocol state, without any socket. The connection reports
 * transport facts through connecting, connected, receive, tick and ended. The session answers
 * through lines, events, STS advice and derivation jobs, which the connection takes and acts on.
 * setPhase is the single place the phase changes: it opens the outgoing queue only while
 * registering or registered, and raises the State event. A close request is only recorded through
 * closeWith, and it becomes the disconnect reason that ended() reports. User actions are checked,
 * queued through m_out and noted for the roster before they are accepted.
 */
#include "IrcSession.h"

#include "CommandLine.h"
#include "IrcLine.h"
#include "Numerics.h"

#include <QDateTime>

#include <algorithm>

namespace irc {
namespace {

constexpr int MaxHostLength = 63; // what a server may show as our host

} // namespace

IrcSession::IrcSession(const ServerConfig& config, const Timing& timing, quint32 seed)
    : m_config(config), m_active(config), m_timing(timing),
      m_random(seed ? seed : QRandomGenerator::global()->generate()),
      m_out(timing.maxQueuedLines, timing.floodBurst, timing.floodIntervalMs) {
    m_out.reset(Codec(config.charset));
    // The wanted channels are set here and again in setConfig, so a changed channel list takes
    // effect at the next join.
    m_roster.want(config.channels, config.channelKeys);
}

void IrcSession::setConfig(const ServerConfig& config) {
    m_config = config;
    m_roster.want(config.channels, config.channelKeys);
}

QString IrcSession::nick() const {
    // Before registration starts, the configured nick is reported, so changeNick while offline
    // shows at once.
    return m_phase == Phase::Registered || m_phase == Phase::Registering ? m_nick : m_config.nick;
}

// ---- the one place where the state changes and KavoriEvent is raised ----

void IrcSession::setPhase(Phase phase, std::optional<StateChange> told, const QVariant& data) {
    m_phase = phase;
    // Lines queued while the queue is not open wait until registration starts.
    m_out.setOpen(phase == Phase::Registering || phase == Phase::Registered);
    if (!told)
        return;
    SessionEvent e;
    e.type = SessionEvent::Type::State;
    e.change = *told;
    e.data = data;
    raise(std::move(e));
}

void IrcSession::connecting(const QString& hostPort) { setPhase(Phase::Connecting, StateChange::Connecting, hostPort); }

void IrcSession::reconnecting(int delayMs) { setPhase(Phase::WaitingToReconnect, StateChange::Reconnecting, delayMs); }

void IrcSession::stopped() { setPhase(Phase::Offline); }

void IrcSession::connected(qint64 nowMs, qint64 wallMs, bool tls) {
    // The setting is copied here, so that setConfig during a connection changes nothing until the
    // next connect.
    m_active = m_config;
    m_out.reset(Codec(m_active.charset));
    // What the server said at the last registration holds until it says it
    // again; another server (the setting changed its host) starts afresh.
    if (m_active.host.compare(m_supportHost, Qt::CaseInsensitive) == 0)
        m_support = m_support.carriedOver();
    else
        m_support.reset();
    m_supportHost = m_active.host;
    m_out.setJoinTargets(m_support.targetsOf(QStringLiteral("JOIN")));
    m_nick = m_active.nick;
    m_ownAddress.clear();
    m_serverName.clear();
    m_tls = tls;
    m_nickAttempts = 0;
    m_nickBaseRefused = false;
    m_closeReason.reset();
    m_retry = Retry::Backoff;
    m_serverReason.clear();
    m_sts.reset();
    m_monoAtConnect = nowMs;
    m_wallAtConnect = wallMs;
    m_replay.reset();
    m_registeredAtMs = -1;
    m_lastInMs = nowMs;
    m_pingSentMs = -1;
    m_lagMs = -1;
    m_caps.reset();
    m_sasl.reset();
    m_derivationTicket = 0;
    m_roster.clearJoined();
    m_registrationSent = false;

    setPhase(Phase::Registering, StateChange::Connected, m_active.host);
    // The rest waits for the CAP LS reply: it may say "TLS only" (STS), and
    // then no password may have gone out in plain text. Servers without
    // capabilities answer 421, 451 or nothing, and register on NICK and USER
    // as before.
    urgent({QStringLiteral("CAP"), {QStringLiteral("LS"), QStringLiteral("302")}, std::nullopt});
}

// Sends PASS, NICK and USER at most once per connection. Nothing is sent once a close has been
// requested, for example when SASL must succeed but cannot. It is called from tick after the CAP
// wait, and (as its name suggests) once negotiation allows.
void IrcSession::sendRegistration() {
    if (m_registrationSent || m_closeReason)
        return;
    m_registrationSent = true;
    if (!m_active.password.isEmpty())
        urgent({QStringLiteral("PASS"), {}, m_active.password});
    urgent({QStringLiteral("NICK"), {m_nick}, std::nullopt});
    urgent({QStringLiteral("USER"), {m_active.user, QStringLiteral("0"), QStringLiteral("*")}, m_active.realname});
}

Retry IrcSession::ended(const QString& transportReason, qint64 nowMs) {
    // A connection counts as stable when it stayed registered for stableMs. Its end resets the
    // back-off, so the next delay is reconnectFirstMs again.
    const bool wasStable = m_registeredAtMs >= 0 && nowMs - m_registeredAtMs >= m_timing.stableMs;
    // Reason precedence: our own close reason, then the server's reason, then the transport's.
    QString reason = m_closeReason.value_or(QString());
    if (reason.isEmpty())
        reason = m_serverReason;
    if (reason.isEmpty())
        reason = transportReason;
    // The caller receives the Retry chosen during this connection, and the field is reset to
    // Backoff for the next one.
    const Retry retry = m_retry;
    // Told once: a later connection that fails ends with its own reason.
    m_serverReason.clear();
    m_retry = Retry::Backoff;
    m_out.clear();
    m_roster.clearJoined();
    m_replay.reset();
    m_closeReason.reset();
    m_sasl.reset();
    // Resetting the ticket makes a key that arrives after this connection ended be ignored by
    // keyDerived.
    m_derivationTicket = 0;
    m_registeredAtMs = -1;
    if (wasStable)
        m_backoffMs = 0;
    setPhase(Phase::Offline, StateChange::Disconnected, reason);
    return retry;
}

int IrcSession::nextBackoffMs() {
    // Example: with reconnectFirstMs 1000 and reconnectMaxMs 60000, the delays are 1000, 2000,
    // 4000, …, 32000, then 60000 instead of 64000.
    m_backoffMs = m_backoffMs == 0 ? m_timing.reconnectFirstMs : qMin(m_backoffMs * 2, m_timing.reconnectMaxMs);
    return m_backoffMs;
}

void IrcSession::closeWith(const QString& reason, Retry retry) {
    // The first close reason wins; later calls do not replace it or its Retry.
    if (m_closeReason)
        return;
    m_closeReason = reason;
    m_retry = retry;
}

// ---- timeouts ----

void IrcSession::tick(qint64 nowMs) {
    if (m_phase == Phase::Registering && !m_registrationSent && nowMs - m_monoAtConnect >= m_timing.capWaitMs)
        sendRegistration(); // no CAP LS reply: a server that knows no capabilities
    if (m_phase == Phase::Registering && nowMs - m_monoAtConnect >= m_timing.registrationTimeoutMs) {
        closeWith(QStringLiteral("registration timed out: no welcome from the server after %1 s")
                      .arg(m_timing.registrationTimeoutMs / 1000),
                  Retry::Backoff);
        return;
    }
    if (m_phase != Phase::Registered)
        return;
    // The timeout is measured from the last line received, not from the PING. A PING is only sent
    // after pingIdleMs of silence, so any incoming line clears the timeout.
    if (m_pingSentMs >= 0 && nowMs - m_lastInMs >= m_timing.pingTimeoutMs) {
        closeWith(QStringLiteral("ping timeout"), Retry::Backoff);
        return;
    }
    if (m_pingSentMs < 0 && nowMs - m_lastInMs >= m_timing.pingIdleMs) {
        m_pingSentMs = nowMs;
        // The current time is used as the token.
        urgent({QStringLiteral("PING"), {}, QStringLiteral("kavori-%1").arg(nowMs)});
    }
}

// ---- registration ----

void IrcSession::nextNick(int refusal) {
    // The count includes the attempt that was just refused. Past maxNickAttempts the connection is
    // closed instead of trying again.
    if (++m_nickAttempts > m_timing.maxNickAttempts) {
        closeWith(QStringLiteral("the server took none of %1 nicks (the last, %2, was refused with %3)")
                      .arg(m_timing.maxNickAttempts)
                      .arg(m_nick)
                      .arg(refusal),
                  Retry::Backoff);
        return;
    }
    // Example: nick "alice" with a nick length of 9. Attempt 1 sends "alice_", attempt 2
    // "alice__", and later attempts "alice" plus three random digits, such as "alice417". Once the
    // base itself is refused, it is "kav" plus up to limit - 3 random digits.
    const int limit = qMax(3, m_support.nickLen());
    const QString base = m_active.nick;
    // An erroneous nick that already fits is refused for its characters:
    // nothing made of it will do.
    if (refusal == num::ERR_ERRONEUSNICKNAME && m_nick.size() <= limit)
        m_nickBaseRefused = true;
    QString next;
    if (m_nickBaseRefused) {
        next = QStringLiteral("kav") + QString::number(m_random.bounded(100000, 1000000)).left(limit - 3);
    } else if (m_nickAttempts <= 2) {
        const QString tail(m_nickAttempts, QLatin1Char('_'));
        next = base.left(limit - tail.size()) + tail;
    } else {
        next = base.left(limit - 3) + QString::number(m_random.bounded(100, 1000));
    }
    m_nick = next;
    // Through flood control: a server that refuses every nick gets a few
    // lines, not thousands.
    enqueueLine({QStringLiteral("NICK"), {next}, std::nullopt});
}

// ---- capabilities and SASL ----

void IrcSession::capsAnswered() {
    // Waits until every CAP REQ is answered and no SASL exchange is running, then either starts
    // SASL or ends negotiation.
    if (!m_caps.negotiating() || m_caps.pendingRequests() > 0 || m_sasl.active())
        return;
    if (m_sasl.state() == SaslClient::State::Idle && m_caps.isEnabled(QStringLiteral("sasl"))) {
        const SaslClient::Setup setup{
            m_active.saslUser,      m_active.saslPassword, !m_active.tlsCert.isEmpty() && m_tls,
            m_active.saslMechanism, m_nonceSource,         m_deriveApart};
        m_sasl.begin(setup, m_caps.valueOf(QStringLiteral("sasl")));
        flushSasl();
        // SASL may fail or finish inside begin. Then negotiation ends below, and endNegotiation
        // uses SASL's own failure text instead of "offers no SASL" when there is one.
        if (m_sasl.active())
            return;
    }
    endNegotiation(QStringLiteral("the server offers no SASL"));
}

bool IrcSession::endNegotiation(const QString& withoutSasl) {
    // When SASL is required but did not succeed, the session sends QUIT instead of CAP END.
    // Retry::Never then stops the connection from reconnecting.
    if (m_active.saslMustSucceed() && !m_sasl.succeeded()) {
        // Registering unauthenticated could show the user's address; a wrong
        // password tried again and again could lock the account.
        const QString why = m_sasl.failure().isEmpty() ? withoutSasl : m_sasl.failure();
        urgent({QStringLiteral("QUIT"), {}, QStringLiteral("SASL failed")});
        closeWith(QStringLiteral("SASL authentication failed: ") + why, Retry::Never);
        return false;
    }
    if (m_caps.negotiating()) {
        m_caps.stop();
        urgent({QStringLiteral("CAP"), {QStringLiteral("END")}, std::nullopt});
    }
    return true;
}

void IrcSession::saslStepped() {
    flushSasl();
    if (m_sasl.succeeded() || m_sasl.state() == SaslClient::State::Failed)
        endNegotiation(QString());
}

std::optional<IrcSession::Derivation> IrcSession::takeDerivation() {
    std::optional<KeyDerivation> job = m_sasl.takeDerivation();
    if (!job)
        return std::nullopt;
    m_derivationTicket = ++m_lastTicket;
    return Derivation{m_derivationTicket, std::move(*job)};
}

void IrcSession::keyDerived(quint64 ticket, const QByteArray& key) {
    // Ticket 0 is never issued, and connected() and ended() reset the current ticket to 0. A key
    // from an earlier exchange or connection is therefore dropped.
    if (ticket == 0 || ticket != m_derivationTicket)
        return;
    m_derivationTicket = 0;
    m_sasl.keyDerived(key);
    saslStepped();
}

void IrcSession::flushSasl() {
    for (const OutLine& l : m_sasl.take())
        urgent(l);
}

// ---- events ----

void IrcSession::raiseIrc(Happening what, const QStringList& fields) {
    SessionEvent e;
    e.type = SessionEvent::Type::Irc;
    e.what = what;
    e.fields = fields;
    raise(std::move(e));
}

void IrcSession::raiseMessage(bool ctcp, const QString& channel, const QString& nick, const QString& address,
                              bool toChannel, bool notice, const QString& text) {
    SessionEvent e;
    e.type = ctcp ? SessionEvent::Type::Ctcp : SessionEvent::Type::Message;
    e.channel = channel;
    e.nick = nick;
    e.address = address;
    e.toChannel = toChannel;
    e.notice = notice;
    e.text = text;
    raise(std::move(e));
}

// ---- the user's actions ----

bool IrcSession::sendPieces(const QString& command, const QString& target, const QString& text, bool action) {
    // The target must be a valid middle parameter, and the text must be non-empty and contain no
    // CR, LF or NUL.
    if (!isMiddleParam(target) || text.isEmpty() || !isLineSafe(text))
        return false;
    const QString open = action ? QStringLiteral("\x01"
                                                 "ACTION ")
                                : QString();
    const QString close = action ? QStringLiteral("\x01") : QString();
    // When the server has not shown our own address yet, "~user@" plus the longest host a server
    // may show is assumed. Pieces split against that prefix stay short enough once the server
    // relays them.
    const QString address = !m_ownAddress.isEmpty() ? m_ownAddress
                                                    : QLatin1Char('~') + m_active.user + QLatin1Char('@') +
                                                          QString(MaxHostLength, QLatin1Char('x'));
    const QString prefix = QLatin1Char(':') + m_nick + QLatin1Char('!') + address + QLatin1Char(' ');
    const QStringList pieces = m_out.split(prefix, command, target, text, open, close);
    if (pieces.isEmpty())
        return false;
    QList<OutLine> lines;
    for (const QString& piece : pieces)
        lines << OutLine{command, {target}, open + piece + close};
    // Either all pieces are queued or none are, when enqueue refuses them.
    if (!m_out.enqueue(lines))
        return false;
    // With echo-message the server sends our lines back, as it delivered them.
    if (m_caps.isEnabled(QStringLiteral("echo-message")))
        return true;
    // Without echo-message, the event is raised locally, once per piece as sent. An action becomes
    // an Action happening, and a message a Message event with an empty nick and address.
    for (const QString& piece : pieces) {
        if (action)
            raiseIrc(Happening::Action, {m_nick, m_ownAddress, target, piece});
        else
            echoOwn(target, piece, command == QLatin1String("NOTICE"));
    }
    return true;
}

void IrcSession::echoOwn(const QString& target, const QString& text, bool notice) {
    raiseMessage(false, target, QString(), QString(), m_support.isChannel(target), notice, text);
}

bool IrcSession::sendMessage(const QString& target, const QString& text, bool notice) {
    return isRegistered() &&
           sendPieces(notice ? QStringLiteral("NOTICE") : QStringLiteral("PRIVMSG"), target, text, false);
}

bool IrcSession::sendCommandLine(const QString& target, const QString& line) {
    if (!isRegistered() || !isLineSafe(line) || !isLineSafe(target))
        return false;
    // The typed line is turned into one of five kinds of output. Each kind then goes through the
    // same checks as the direct actions.
    const std::optional<Outbound> out = commandLine(line, target, m_support);
    if (!out)
        return false;
    switch (out->kind) {
    case Outbound::Kind::Line: return sendOutLine(out->line);
    case Outbound::Kind::Raw: return sendRaw(out->text);
    case Outbound::Kind::Privmsg: return sendMessage(out->target, out->text, false);
    case Outbound::Kind::Notice: return sendMessage(out->target, out->text, true);
    case Outbound::Kind::Action: return sendPieces(QStringLiteral("PRIVMSG"), out->target, out->text, true);
    }
    return false;
}

bool IrcSession::sendOutLine(const OutLine& line) {
    if (!isRegistered() || !enqueueLine(line))
        return false;
    noteOutgoing(line);
    return true;
}

void IrcSession::noteOutgoing(const OutLine& line) {
    // Channels are split with empty parts dropped, but keys keep empty parts, so "#a,#b" with ",k"
    // gives the keys "" and "k".
    const auto list = [](const QString& s) { return s.split(QLatin1Char(','), Qt::SkipEmptyParts); };
    if (line.command.compare(QLatin1String("JOIN"), Qt::CaseInsensitive) == 0) {
        m_roster.noteJoin(list(line.middles.value(0)), line.middles.value(1).split(QLatin1Char(',')));
    } else if (line.command.compare(QLatin1String("PART"), Qt::CaseInsensitive) == 0) {
        const QStringList parted = list(line.middles.value(0));
        m_roster.notePart(parted);
        // A rejoin still waiting would undo the PART that goes before it.
        m_out.withdrawJoins([&](const QString& c) {
            return std::any_of(parted.cbegin(), parted.cend(), [&](const QString& p) { return m_support.same(c, p); });
        });
    }
}

bool IrcSession::join(const QString& channel, const QString& key) {
    if (!m_support.isJoinable(channel))
        return false;
    return sendOutLine(
        {QStringLiteral("JOIN"), key.isEmpty() ? QStringList{channel} : QStringList{channel, key}, std::nullopt});
}

bool IrcSession::part(const QString& channel) { return sendOutLine({QStringLiteral("PART"), {channel}, std::nullopt}); }

bool IrcSession::changeNick(const QString& nick) {
    if (!isMiddleParam(nick))
        return false;
    // While not registered, the nick goes into the setting and is used at the next connection.
    if (!isRegistered()) {
        m_config.nick = nick;
        return true;
    }
    return enqueueLine({QStringLiteral("NICK"), {nick}, std::nullopt});
}

bool IrcSession::setAway(const QString& message) {
    return isRegistered() && !message.isEmpty() && enqueueLine({QStringLiteral("AWAY"), {}, message});
}

bool IrcSession::setBack() { return isRegistered() && enqueueLine({QStringLiteral("AWAY"), {}, std::nullopt}); }

bool IrcSession::sendRaw(const QString& line) {
    // The raw text is queued before anything else, and is only read for JOIN and PART tracking
    // once the queue accepts it.
    if (!isRegistered() || !m_out.enqueueText(line))
        return false;
    // The user's own text: read once to see whether it joins or parts.
    const IrcMessage m = IrcMessage::parse(line);
    noteOutgoing({m.command, m.params, std::nullopt});
    return true;
}

bool IrcSession::quit(const QString& reason) {
    if (m_phase != Phase::Registering && m_phase != Phase::Registered)
        return false;
    // Lines still queued are dropped, so QUIT goes out at once and nothing after it is sent.
    m_out.dropQueued();
    // A reason that cannot go on a line leaves a bare QUIT.
    if (!m_out.urgent({QStringLiteral("QUIT"), {}, reason}))
        m_out.urgent({QStringLiteral("QUIT"), {}, std::nullopt});
    return true;
}

} // namespace irc
