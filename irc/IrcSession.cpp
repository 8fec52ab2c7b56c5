#include "IrcSession.h"

#include "CommandLine.h"
#include "Constants.h"
#include "EventKinds.h"
#include "Glob.h"
#include "IrcLine.h"
#include "Numerics.h"

#include <QDateTime>

#include <algorithm>

namespace irc {
namespace {

constexpr int MaxLineBytes = 510;  // 512 less CR LF
constexpr int MaxHostLength = 63;  // what a server may show as our host
constexpr int UnknownNickLen = 9;  // the RFC's, until the server says
constexpr int MaxWanted = 512;     // channels kept for rejoining
constexpr int MaxOpenBatches = 32; // a server that never closes its batches
constexpr int MaxCapsOffered = 256;

QString joinWords(const QStringList& words) { return words.join(QLatin1Char(' ')); }

// A sender that can be answered: a nick, never a server or a channel.
bool isNickSender(const Prefix& p, const ServerSupport& support) {
    return isMiddleParam(p.nick) && !support.isChannel(p.nick) && !p.nick.contains(QLatin1Char('.')) &&
           !p.nick.contains(QLatin1Char('*')) && !p.nick.contains(QLatin1Char('!')) &&
           !p.nick.contains(QLatin1Char('@'));
}

short typeOf(bool toChannel, bool notice) {
    return toChannel ? (notice ? msgtype::ChannelNotice : msgtype::ChannelMessage)
                     : (notice ? msgtype::PrivateNotice : msgtype::PrivateMessage);
}

// Commands whose replay by a bouncer would repeat what was already seen.
bool isChatOrChannelEvent(const QString& cmd) {
    static const QSet<QString> set{QStringLiteral("PRIVMSG"), QStringLiteral("NOTICE"), QStringLiteral("JOIN"),
                                   QStringLiteral("PART"),    QStringLiteral("QUIT"),   QStringLiteral("KICK"),
                                   QStringLiteral("MODE"),    QStringLiteral("TOPIC"),  QStringLiteral("NICK"),
                                   QStringLiteral("INVITE"),  QStringLiteral("CHGHOST")};
    return set.contains(cmd);
}

// A '*' matches any run of characters ('/' included: cloaks such as
// user/alice), a '?' any one. Both sides are folded already.
bool globMatch(QStringView pattern, QStringView text) {
    return base::GlobMatch(pattern, text, base::Wildcards::StarAndQuestion);
}

bool isNickMask(const QString& mask) {
    return !mask.contains(QLatin1Char('!')) && !mask.contains(QLatin1Char('@')) && !mask.contains(QLatin1Char('*')) &&
           !mask.contains(QLatin1Char('?'));
}

} // namespace

QStringList IrcSession::wantedCaps() {
    return {QStringLiteral("batch"),
            QStringLiteral("cap-notify"),
            QStringLiteral("chghost"),
            QStringLiteral("echo-message"),
            QStringLiteral("multi-prefix"),
            QStringLiteral("sasl"),
            QStringLiteral("server-time"),
            QStringLiteral("userhost-in-names"),
            QStringLiteral("znc.in/self-message"),
            QStringLiteral("znc.in/server-time-iso")};
}

IrcSession::IrcSession(const ServerConfig& config, const Timing& timing, quint32 seed)
    : m_config(config), m_active(config), m_timing(timing), m_codec(config.charset),
      m_random(seed ? seed : QRandomGenerator::global()->generate()),
      m_flood(timing.floodBurst, timing.floodIntervalMs) {
    takeChannels(config);
}

void IrcSession::setConfig(const ServerConfig& config) {
    m_config = config;
    takeChannels(config);
}

// A setting's channels are joined, with their keys, at every registration.
void IrcSession::takeChannels(const ServerConfig& config) {
    for (const QString& c : config.channels)
        addWanted(c);
    for (auto it = config.channelKeys.cbegin(); it != config.channelKeys.cend(); ++it)
        m_keys.insert(m_support.fold(it.key()), it.value());
}

QString IrcSession::nick() const {
    return m_phase == Phase::Registered || m_phase == Phase::Registering ? m_nick : m_config.nick;
}

// ---- the one place where the state changes and KavoriEvent is raised ----

void IrcSession::setPhase(Phase phase, const char* tp, const QVariant& data) {
    m_phase = phase;
    SessionEvent e;
    e.type = SessionEvent::Type::State;
    e.text = QLatin1String(tp);
    e.data = data;
    raise(std::move(e));
}

void IrcSession::connecting(const QString& hostPort) { setPhase(Phase::Connecting, state::Connecting, hostPort); }

void IrcSession::reconnecting(int delayMs) { setPhase(Phase::WaitingToReconnect, state::Reconnecting, delayMs); }

void IrcSession::stopped() { m_phase = Phase::Offline; }

void IrcSession::connected(qint64 nowMs, qint64 wallMs, bool tls) {
    m_active = m_config;
    m_codec = Codec(m_active.charset);
    m_support.reset();
    m_nick = m_active.nick;
    m_ownAddress.clear();
    m_serverName.clear();
    m_tls = tls;
    m_nickAttempts = 0;
    m_nickBaseRefused = false;
    m_urgent.clear();
    m_queue.clear();
    m_flood.configure(m_timing.floodBurst, m_timing.floodIntervalMs);
    m_closeReason.reset();
    m_retry = Retry::Backoff;
    m_serverReason.clear();
    m_sts.reset();
    m_monoAtConnect = nowMs;
    m_wallAtConnect = wallMs;
    m_historyBefore = QDateTime::fromMSecsSinceEpoch(wallMs - m_timing.historySlackMs, Qt::UTC)
                          .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    m_registeredAtMs = -1;
    m_lastInMs = nowMs;
    m_pingSentMs = -1;
    m_lagMs = -1;
    m_capNegotiating = true;
    m_capsOffered.clear();
    m_capsEnabled.clear();
    m_capRequestsPending = 0;
    m_saslActive = false;
    m_saslDone = false;
    m_batches.clear();
    m_channels.clear();

    setPhase(Phase::Registering, state::Connected, m_active.host);
    if (!m_active.password.isEmpty())
        urgent(u"PASS", {}, m_active.password);
    // Servers without capabilities answer 421 or nothing, and register on
    // NICK and USER as before.
    urgent(u"CAP", {QStringLiteral("LS"), QStringLiteral("302")});
    urgent(u"NICK", {m_nick});
    urgent(u"USER", {m_active.user, QStringLiteral("0"), QStringLiteral("*")}, m_active.realname);
}

Retry IrcSession::ended(const QString& transportReason, qint64 nowMs) {
    const bool wasStable = m_registeredAtMs >= 0 && nowMs - m_registeredAtMs >= m_timing.stableMs;
    QString reason = m_closeReason.value_or(QString());
    if (reason.isEmpty())
        reason = m_serverReason;
    if (reason.isEmpty())
        reason = transportReason;
    const Retry retry = m_retry;
    m_urgent.clear();
    m_queue.clear();
    m_channels.clear();
    m_batches.clear();
    m_closeReason.reset();
    m_saslActive = false;
    m_registeredAtMs = -1;
    m_endedStable = wasStable;
    setPhase(Phase::Offline, state::Disconnected, reason);
    return retry;
}

// ---- outputs ----

QList<QByteArray> IrcSession::takeUrgent() { return std::exchange(m_urgent, {}); }

QList<SessionEvent> IrcSession::takeEvents() { return std::exchange(m_events, {}); }

std::optional<StsAdvice> IrcSession::takeSts() { return std::exchange(m_sts, std::nullopt); }

QList<QByteArray> IrcSession::takeSendable(qint64 nowMs) {
    QList<QByteArray> out;
    while (!m_queue.empty() && m_flood.tryTake(nowMs)) {
        out << std::move(m_queue.front());
        m_queue.pop_front();
    }
    return out;
}

qint64 IrcSession::nextSendInMs(qint64 nowMs) {
    if (m_queue.empty())
        return -1;
    return qMax<qint64>(0, m_flood.waitMs(nowMs));
}

void IrcSession::closeWith(const QString& reason, Retry retry) {
    if (m_closeReason)
        return;
    m_closeReason = reason;
    m_retry = retry;
}

void IrcSession::urgent(QStringView command, const QStringList& middles, std::optional<QString> trailing) {
    if (const std::optional<QString> line =
            trailing ? buildLine(command, middles, QStringView(*trailing)) : buildLine(command, middles))
        urgentBytes(*line);
}

bool IrcSession::enqueueLine(QStringView command, const QStringList& middles, std::optional<QString> trailing) {
    const std::optional<QString> line =
        trailing ? buildLine(command, middles, QStringView(*trailing)) : buildLine(command, middles);
    return line && enqueue({*line});
}

void IrcSession::urgentBytes(const QString& line) {
    QByteArray bytes = m_codec.encode(line);
    if (bytes.size() > MaxLineBytes || !isLineSafe(bytes))
        return;
    m_urgent << std::move(bytes);
}

bool IrcSession::enqueue(const QStringList& lines) {
    if (m_phase != Phase::Registering && m_phase != Phase::Registered)
        return false;
    if (qsizetype(m_queue.size()) + lines.size() > m_timing.maxQueuedLines)
        return false;
    QList<QByteArray> encoded;
    encoded.reserve(lines.size());
    for (const QString& line : lines) {
        if (!isLineSafe(line))
            return false;
        QByteArray bytes = m_codec.encode(line);
        if (bytes.isEmpty() || bytes.size() > MaxLineBytes || !isLineSafe(bytes))
            return false;
        encoded << std::move(bytes);
    }
    for (QByteArray& b : encoded)
        m_queue.push_back(std::move(b));
    return true;
}

// ---- timeouts ----

void IrcSession::tick(qint64 nowMs) {
    if (m_phase == Phase::Registering && nowMs - m_monoAtConnect >= m_timing.registrationTimeoutMs) {
        closeWith(QStringLiteral("registration timed out: no welcome from the server after %1 s")
                      .arg(m_timing.registrationTimeoutMs / 1000),
                  Retry::Backoff);
        return;
    }
    if (m_phase != Phase::Registered)
        return;
    if (m_pingSentMs >= 0 && nowMs - m_lastInMs >= m_timing.pingTimeoutMs) {
        closeWith(QStringLiteral("ping timeout"), Retry::Backoff);
        return;
    }
    if (m_pingSentMs < 0 && nowMs - m_lastInMs >= m_timing.pingIdleMs) {
        m_pingSentMs = nowMs;
        urgent(u"PING", {}, QStringLiteral("kavori-%1").arg(nowMs));
    }
}

// ---- incoming ----

void IrcSession::receive(QByteArrayView raw, qint64 nowMs) {
    if (m_closeReason)
        return;
    m_lastInMs = nowMs;
    // A NUL cuts the line on every server; such a line is not IRC.
    if (raw.isEmpty() || raw.contains('\0'))
        return;
    const IrcMessage m = IrcMessage::parse(m_codec.decode(raw));
    if (m.command.isEmpty())
        return;
    handle(m, nowMs);
}

bool IrcSession::isHistory(const IrcMessage& m) const {
    if (m.tags.isEmpty() || !isChatOrChannelEvent(m.command))
        return false;
    // A bouncer replays our own JOIN, NICK and host when we attach: that is
    // the state we attach to, whatever time it carries.
    if (isMe(m.prefix.nick) && m.command != QLatin1String("PRIVMSG") && m.command != QLatin1String("NOTICE"))
        return false;
    const auto batch = m.tags.constFind(QStringLiteral("batch"));
    if (batch != m.tags.cend() && m_batches.value(*batch, false))
        return true;
    // A line stamped before this connection was made is a replay.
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
        return stamp < m_historyBefore;
    const QDateTime at = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    return at.isValid() && at.toMSecsSinceEpoch() < m_wallAtConnect - m_timing.historySlackMs;
}

void IrcSession::handle(const IrcMessage& m, qint64 nowMs) {
    const QString& cmd = m.command;
    const Prefix& from = m.prefix;

    if (cmd == QLatin1String("PING")) {
        if (m.params.isEmpty())
            urgent(u"PONG", {});
        else
            urgent(u"PONG", {}, m.params.last());
        return;
    }
    if (cmd == QLatin1String("PONG")) {
        if (m_pingSentMs >= 0 && m.params.value(m.params.size() - 1).startsWith(QLatin1String("kavori-"))) {
            m_lagMs = nowMs - m_pingSentMs;
            m_pingSentMs = -1;
        }
        return;
    }
    if (m.isNumeric()) {
        handleNumeric(m, cmd.toInt());
        return;
    }
    if (cmd == QLatin1String("ERROR")) {
        // The server's last word before it closes: a KILL, a K-line, a bad password.
        m_serverReason = m.param(0).left(400);
        return;
    }
    if (cmd == QLatin1String("CAP")) {
        handleCap(m);
        return;
    }
    if (cmd == QLatin1String("AUTHENTICATE")) {
        handleAuthenticate(m);
        return;
    }
    if (cmd == QLatin1String("BATCH")) {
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
        return;
    }
    if (isHistory(m))
        return;
    if (cmd == QLatin1String("PRIVMSG") || cmd == QLatin1String("NOTICE")) {
        handlePrivmsg(m, cmd == QLatin1String("NOTICE"));
        return;
    }

    // Everything below tells of someone; a line without a source is forged
    // or broken, and is never taken for the user's own.
    if (from.nick.isEmpty())
        return;
    if (cmd == QLatin1String("NICK")) {
        const QString newNick = m.param(0);
        if (!isMiddleParam(newNick))
            return;
        const bool me = isMe(from.nick);
        if (me)
            m_nick = newNick; // also a proxy's rename before the welcome
        for (Channel& c : m_channels) {
            auto it = c.members.find(m_support.fold(from.nick));
            if (it == c.members.end())
                continue;
            Member member = it.value();
            member.nick = newNick;
            c.members.erase(it);
            c.members.insert(m_support.fold(newNick), member);
        }
        if (m_phase == Phase::Registered && !isIgnored(from))
            raiseIrc(kind::Nick, {from.nick, newNick});
        return;
    }
    if (cmd == QLatin1String("CHGHOST")) {
        if (isMe(from.nick) && isMiddleParam(m.param(0)) && isMiddleParam(m.param(1)))
            m_ownAddress = m.param(0) + QLatin1Char('@') + m.param(1);
        return;
    }
    if (m_phase != Phase::Registered)
        return;
    const bool quiet = isIgnored(from);
    const auto raiseUnlessIgnored = [&](int kind, const QStringList& words) {
        if (!quiet)
            raiseIrc(kind, words);
    };
    if (cmd == QLatin1String("JOIN")) {
        const QString channel = m.param(0);
        if (!isMiddleParam(channel))
            return;
        handleJoin(from, channel);
        raiseUnlessIgnored(kind::Join, {from.nick, from.address(), channel});
        return;
    }
    if (cmd == QLatin1String("PART")) {
        const QString channel = m.param(0);
        if (isMe(from.nick))
            forgetChannel(channel);
        else if (Channel* c = findChannel(channel))
            c->members.remove(m_support.fold(from.nick));
        QStringList words{from.nick, from.address(), channel};
        if (m.params.size() > 1)
            words << m.param(1);
        raiseUnlessIgnored(kind::Part, words);
        return;
    }
    if (cmd == QLatin1String("QUIT")) {
        for (Channel& c : m_channels)
            c.members.remove(m_support.fold(from.nick));
        raiseUnlessIgnored(kind::Quit, {from.nick, from.address(), m.param(0)});
        return;
    }
    if (cmd == QLatin1String("MODE")) {
        handleMode(m.param(0), m.params, 1);
        raiseUnlessIgnored(kind::Mode, QStringList{from.nick} + m.params);
        return;
    }
    if (cmd == QLatin1String("TOPIC")) {
        raiseUnlessIgnored(kind::Topic, {from.nick, from.address(), m.param(0), m.param(1)});
        return;
    }
    if (cmd == QLatin1String("KICK")) {
        const QString channel = m.param(0), victim = m.param(1);
        if (isMe(victim))
            forgetChannel(channel);
        else if (Channel* c = findChannel(channel))
            c->members.remove(m_support.fold(victim));
        QStringList words{from.nick, channel, victim};
        if (m.params.size() > 2)
            words << m.param(2);
        raiseUnlessIgnored(kind::Kick, words);
        return;
    }
    if (cmd == QLatin1String("INVITE")) {
        raiseUnlessIgnored(kind::Invite, {from.nick, from.address(), m.param(1)});
        return;
    }
}

void IrcSession::handleJoin(const Prefix& from, const QString& channel) {
    if (isMe(from.nick)) {
        if (!findChannel(channel))
            m_channels.append(Channel{channel, {}, true});
        if (!from.user.isEmpty() && !from.host.isEmpty())
            m_ownAddress = from.address();
        addWanted(channel);
    } else if (Channel* c = findChannel(channel)) {
        c->members.insert(m_support.fold(from.nick), Member{from.nick, QString()});
    }
}

void IrcSession::handleNumeric(const IrcMessage& m, int code) {
    switch (code) {
    case num::RPL_WELCOME: registered(m); break;
    case num::RPL_ISUPPORT:
        if (m.params.size() > 2)
            m_support.apply(m.params.mid(1, m.params.size() - 2));
        break;
    case num::RPL_HOSTHIDDEN: { // 396 me host[@...] :is now your displayed host
        const QString shown = m.param(1);
        if (!isMiddleParam(shown))
            break;
        const qsizetype at = shown.indexOf(QLatin1Char('@'));
        const QString user = at >= 0 ? shown.left(at) : m_ownAddress.section(QLatin1Char('@'), 0, 0);
        const QString host = at >= 0 ? shown.mid(at + 1) : shown;
        m_ownAddress = (user.isEmpty() ? QLatin1Char('~') + m_active.user : user) + QLatin1Char('@') + host;
        break;
    }
    case num::ERR_ERRONEUSNICKNAME:
    case num::ERR_NICKNAMEINUSE:
    case num::ERR_NICKCOLLISION:
    case num::ERR_UNAVAILRESOURCE:
        // Once registered, a refused NICK change keeps the nick in use.
        if (m_phase == Phase::Registering)
            nextNick(code);
        break;
    case num::ERR_PASSWDMISMATCH:
    case num::ERR_YOUREBANNEDCREEP:
        // Trying again cannot help: wait for the user.
        m_serverReason = QStringLiteral("%1 %2").arg(code).arg(m.params.value(m.params.size() - 1));
        m_retry = Retry::Never;
        break;
    case num::ERR_UNKNOWNCOMMAND:
        if (m.param(1).compare(QLatin1String("CAP"), Qt::CaseInsensitive) == 0)
            m_capNegotiating = false; // a server that knows no capabilities registers on NICK and USER
        break;
    case num::RPL_ISON: raiseIrc(kind::Ison, {m.param(1).trimmed()}); break;
    case num::RPL_WHOISUSER:
        raiseIrc(kind::Whois, {m.param(1), m.param(2) + QLatin1Char('@') + m.param(3), m.param(5)});
        break;
    case num::RPL_WHOREPLY: { // channel user host server nick flags :hops realname
        QString real = m.param(7);
        const qsizetype sp = real.indexOf(QLatin1Char(' '));
        real = sp < 0 ? QString() : real.mid(sp + 1);
        raiseIrc(kind::Who,
                 {m.param(1), m.param(5), m.param(2) + QLatin1Char('@') + m.param(3), m.param(4), m.param(6), real});
        break;
    }
    case num::RPL_CHANNELMODEIS: // me #c +kl key 10
        handleMode(m.param(1), m.params, 2);
        break;
    case num::RPL_NAMREPLY: { // = #channel :@op +voice plain
        const QString channel = m.param(2);
        const QString names = m.param(3).trimmed();
        if (Channel* c = findChannel(channel)) {
            if (c->namesDone) {
                c->members.clear();
                c->namesDone = false;
            }
            for (QString name : names.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                QString symbols; // every prefix with multi-prefix
                while (!name.isEmpty() && m_support.rankOf(name.at(0)) >= 0) {
                    symbols += name.at(0);
                    name.remove(0, 1);
                }
                name = parsePrefix(name).nick; // userhost-in-names
                if (!name.isEmpty())
                    c->members.insert(m_support.fold(name), Member{name, symbols});
            }
        }
        raiseIrc(kind::Names, {channel, names});
        break;
    }
    case num::RPL_ENDOFNAMES:
        if (Channel* c = findChannel(m.param(1)))
            c->namesDone = true;
        break;
    case num::RPL_SASLSUCCESS:
    case num::RPL_SASLALREADY:
        if (m_saslActive) {
            m_saslActive = false;
            m_saslDone = true;
            capsDone();
        }
        break;
    case num::RPL_SASLMECHS: // the mechanisms the server takes: try the next we have among them
        if (m_saslActive) {
            const QStringList offered = m.param(1).toUpper().split(QLatin1Char(','), Qt::SkipEmptyParts);
            m_saslMechanisms.removeIf([&](const QString& mech) { return !offered.contains(mech); });
        }
        break;
    case num::ERR_SASLFAIL:
    case num::ERR_SASLTOOLONG:
    case num::ERR_SASLABORTED:
    case num::ERR_NICKLOCKED:
        if (m_saslActive) {
            if (!m_saslMechanisms.isEmpty() && code == num::ERR_SASLFAIL) {
                startSasl(); // the next mechanism
                break;
            }
            saslFailed(QStringLiteral("%1 %2").arg(code).arg(m.params.value(m.params.size() - 1)));
        }
        break;
    default: break;
    }
    SessionEvent e;
    e.type = SessionEvent::Type::Numeric;
    e.code = code;
    e.text = joinWords(m.params.mid(1));
    raise(std::move(e));
}

void IrcSession::registered(const IrcMessage& welcome) {
    // Only the first welcome of a connection registers: a server repeating
    // it must not queue the joins again.
    if (m_phase != Phase::Registering)
        return;
    if (m_saslActive || (!m_saslDone && !m_active.saslUser.isEmpty() && m_active.saslRequired)) {
        // Registered before SASL finished, or a server with no SASL at all.
        m_saslActive = false;
        saslFailed(QStringLiteral("the server registered the connection without SASL"));
        return;
    }
    m_capNegotiating = false;
    if (isMiddleParam(welcome.param(0)))
        m_nick = welcome.param(0); // a server may have shortened it
    m_serverName = welcome.prefix.nick;
    // "Welcome to the network nick!user@host": our address as others see it.
    const QString last = welcome.param(1).section(QLatin1Char(' '), -1);
    const Prefix shown = parsePrefix(last);
    if (m_ownAddress.isEmpty() && m_support.same(shown.nick, m_nick) && !shown.user.isEmpty() && !shown.host.isEmpty())
        m_ownAddress = shown.address();
    m_registeredAtMs = m_lastInMs;
    setPhase(Phase::Registered, state::Registered, m_nick);
    for (const QString& channel : std::as_const(m_wanted)) {
        const QString key = keyOf(channel);
        enqueueLine(u"JOIN", key.isEmpty() ? QStringList{channel} : QStringList{channel, key});
    }
}

void IrcSession::nextNick(int refusal) {
    if (++m_nickAttempts > m_timing.maxNickAttempts) {
        closeWith(QStringLiteral("the server took none of %1 nicks (the last, %2, was refused with %3)")
                      .arg(m_timing.maxNickAttempts)
                      .arg(m_nick)
                      .arg(refusal),
                  Retry::Backoff);
        return;
    }
    const int limit = qMax(3, qMin(m_support.nickLen(), UnknownNickLen));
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
    enqueueLine(u"NICK", {next});
}

// ---- capabilities and SASL ----

void IrcSession::handleCap(const IrcMessage& m) {
    const QString sub = m.param(1).toUpper();
    // "CAP * LS * :a b" goes on in another line; the last has no "*".
    const bool more = m.params.size() >= 4 && m.param(2) == QLatin1String("*");
    const QStringList caps = m.params.value(m.params.size() - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (sub == QLatin1String("LS") || sub == QLatin1String("NEW")) {
        for (const QString& cap : caps) {
            if (m_capsOffered.size() >= MaxCapsOffered)
                break;
            const qsizetype eq = cap.indexOf(QLatin1Char('='));
            m_capsOffered.insert(eq < 0 ? cap : cap.left(eq), eq < 0 ? QString() : cap.mid(eq + 1));
        }
        if (more)
            return;
        // A transport-security policy: a plain connection moves to TLS; a
        // TLS connection keeps the policy for its duration.
        if (m_capsOffered.contains(QStringLiteral("sts"))) {
            StsAdvice advice;
            for (const QString& kv : m_capsOffered.value(QStringLiteral("sts")).split(QLatin1Char(','))) {
                if (kv.startsWith(QLatin1String("port=")))
                    advice.port = kv.mid(5).toInt();
                else if (kv.startsWith(QLatin1String("duration=")))
                    advice.durationS = kv.mid(9).toLongLong();
            }
            if (!m_tls && advice.port > 0 && advice.port <= 65535) {
                m_sts = advice;
                closeWith(QStringLiteral("the server asks for TLS on port %1").arg(advice.port), Retry::Upgrade);
                return;
            }
            if (m_tls && advice.durationS >= 0)
                m_sts = StsAdvice{0, advice.durationS};
        }
        QStringList want;
        for (const QString& cap : wantedCaps()) {
            if (!m_capsOffered.contains(cap) || m_capsEnabled.contains(cap))
                continue;
            if (cap == QLatin1String("sasl") && (sub == QLatin1String("NEW") || !m_capNegotiating ||
                                                 (m_active.saslUser.isEmpty() && m_active.tlsCert.isEmpty())))
                continue;
            // One time tag is enough.
            if (cap == QLatin1String("znc.in/server-time-iso") && m_capsOffered.contains(QStringLiteral("server-time")))
                continue;
            want << cap;
        }
        if (!want.isEmpty())
            requestCaps(want);
        else if (sub == QLatin1String("LS"))
            capsDone();
        return;
    }
    if (sub == QLatin1String("ACK")) {
        for (QString cap : caps) {
            if (cap.startsWith(QLatin1Char('-'))) {
                m_capsEnabled.remove(cap.mid(1));
                continue;
            }
            m_capsEnabled.insert(cap);
        }
        if (!more && m_capRequestsPending > 0 && --m_capRequestsPending == 0)
            capsDone();
        return;
    }
    if (sub == QLatin1String("NAK")) {
        if (!more && m_capRequestsPending > 0 && --m_capRequestsPending == 0)
            capsDone();
        return;
    }
    if (sub == QLatin1String("DEL")) {
        for (const QString& cap : caps) {
            m_capsEnabled.remove(cap);
            m_capsOffered.remove(cap);
        }
    }
}

void IrcSession::requestCaps(const QStringList& caps) {
    // A proxy refuses a whole request that names one capability it does not
    // know, so only offered ones are asked for, in lines that fit.
    QString line;
    for (const QString& cap : caps) {
        if (!line.isEmpty() && line.size() + cap.size() > 400) {
            ++m_capRequestsPending;
            urgent(u"CAP", {QStringLiteral("REQ")}, line);
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + cap;
    }
    if (!line.isEmpty()) {
        ++m_capRequestsPending;
        urgent(u"CAP", {QStringLiteral("REQ")}, line);
    }
}

void IrcSession::capsDone() {
    if (!m_capNegotiating || m_capRequestsPending > 0)
        return;
    if (!m_saslDone && !m_saslActive && m_capsEnabled.contains(QStringLiteral("sasl"))) {
        m_saslMechanisms.clear();
        if (!m_active.tlsCert.isEmpty() && m_tls)
            m_saslMechanisms << QStringLiteral("EXTERNAL");
        if (!m_active.saslUser.isEmpty())
            m_saslMechanisms << QStringLiteral("PLAIN");
        // With 302 the server lists what it takes: sasl=PLAIN,EXTERNAL.
        const QString listed = m_capsOffered.value(QStringLiteral("sasl")).toUpper();
        if (!listed.isEmpty()) {
            const QStringList offered = listed.split(QLatin1Char(','), Qt::SkipEmptyParts);
            m_saslMechanisms.removeIf([&](const QString& mech) { return !offered.contains(mech); });
        }
        if (!m_saslMechanisms.isEmpty()) {
            m_saslActive = true;
            startSasl();
            return;
        }
        if (!m_active.saslUser.isEmpty() && m_active.saslRequired) {
            saslFailed(QStringLiteral("the server offers none of our SASL mechanisms (%1)").arg(listed));
            return;
        }
    } else if (!m_saslDone && !m_saslActive && !m_active.saslUser.isEmpty() && m_active.saslRequired &&
               m_phase == Phase::Registering && !m_capsOffered.isEmpty()) {
        saslFailed(QStringLiteral("the server offers no SASL"));
        return;
    }
    if (m_saslActive)
        return;
    m_capNegotiating = false;
    urgent(u"CAP", {QStringLiteral("END")});
}

void IrcSession::startSasl() {
    m_saslMechanism = m_saslMechanisms.takeFirst();
    urgent(u"AUTHENTICATE", {m_saslMechanism});
}

void IrcSession::handleAuthenticate(const IrcMessage& m) {
    if (!m_saslActive || m.param(0) != QLatin1String("+"))
        return;
    if (m_saslMechanism == QLatin1String("EXTERNAL")) {
        sendAuthenticate(QByteArray()); // the certificate speaks for us
        return;
    }
    const QByteArray user = m_active.saslUser.toUtf8();
    sendAuthenticate(user + '\0' + user + '\0' + m_active.saslPassword.toUtf8());
}

void IrcSession::sendAuthenticate(const QByteArray& payload) {
    const QByteArray b64 = payload.toBase64();
    // In pieces of 400; an empty payload, or a last piece of exactly 400, is followed by "+".
    for (qsizetype i = 0; i < b64.size(); i += 400)
        urgent(u"AUTHENTICATE", {QString::fromLatin1(b64.mid(i, 400))});
    if (b64.size() % 400 == 0)
        urgent(u"AUTHENTICATE", {QStringLiteral("+")});
}

void IrcSession::saslFailed(const QString& why) {
    m_saslActive = false;
    if (m_active.saslRequired && !m_active.saslUser.isEmpty()) {
        // Registering unauthenticated could show the user's address; a wrong
        // password tried again and again could lock the account.
        urgent(u"QUIT", {}, QStringLiteral("SASL failed"));
        closeWith(QStringLiteral("SASL authentication failed: ") + why, Retry::Never);
        return;
    }
    m_saslDone = true;
    if (m_capNegotiating && m_phase == Phase::Registering) {
        m_capNegotiating = false;
        urgent(u"CAP", {QStringLiteral("END")});
    }
}

// ---- modes, messages, CTCP ----

void IrcSession::handleMode(const QString& target, const QStringList& params, qsizetype first) {
    Channel* c = findChannel(target);
    if (!c || params.size() <= first)
        return;
    const QString modes = params.at(first);
    qsizetype arg = first + 1;
    bool adding = true;
    for (QChar mode : modes) {
        if (mode == QLatin1Char('+') || mode == QLatin1Char('-')) {
            adding = mode == QLatin1Char('+');
            continue;
        }
        if (mode == QLatin1Char('k')) {
            // The key is kept for rejoining; "-k *" or "-k" removes it.
            const QString key = params.value(arg);
            if (m_support.modeTakesParam(mode, adding))
                ++arg;
            if (adding && isMiddleParam(key) && key != QLatin1String("*"))
                m_keys.insert(m_support.fold(c->name), key);
            else if (!adding)
                m_keys.remove(m_support.fold(c->name));
            continue;
        }
        if (!m_support.modeTakesParam(mode, adding))
            continue;
        const QString param = params.value(arg++);
        const QChar symbol = m_support.symbolOf(mode);
        if (symbol.isNull())
            continue;
        auto it = c->members.find(m_support.fold(param));
        if (it == c->members.end())
            continue;
        QString& held = it->modes;
        held.remove(symbol);
        if (adding) {
            held += symbol;
            std::sort(held.begin(), held.end(),
                      [this](QChar a, QChar b) { return m_support.rankOf(a) < m_support.rankOf(b); });
        }
    }
}

void IrcSession::handlePrivmsg(const IrcMessage& m, bool notice) {
    Prefix from = m.prefix;
    const QString target = m.param(0);
    const QString text = m.param(1);
    if (m.params.size() < 2 || target.isEmpty())
        return;
    if (from.nick.isEmpty()) {
        // No source: the server we talk to, never the user.
        from = Prefix{m_serverName.isEmpty() ? m_active.host : m_serverName, QString(), QString()};
    }
    const bool own = isMe(from.nick) && !m.prefix.nick.isEmpty();
    const bool toChannel = m_support.isChannel(target);
    // A private message's channel is the other party: the sender, or the
    // receiver when it is our own line coming back.
    const QString channel = toChannel || own ? target : from.nick;
    if (text.size() >= 2 && text.startsWith(QChar(1))) {
        QString body = text.mid(1);
        if (body.endsWith(QChar(1)))
            body.chop(1);
        handleCtcp(m, channel, notice, body);
        return;
    }
    if (!own && isIgnored(from))
        return;
    if (own)
        raiseMessage(false, channel, QString(), QString(), typeOf(toChannel, notice), text);
    else
        raiseMessage(false, channel, from.nick, from.address(), typeOf(toChannel, notice), text);
}

void IrcSession::handleCtcp(const IrcMessage& m, const QString& channel, bool notice, const QString& body) {
    const Prefix& from = m.prefix;
    const qsizetype sp = body.indexOf(QLatin1Char(' '));
    const QString command = (sp < 0 ? body : body.left(sp)).toUpper();
    const QString args = sp < 0 ? QString() : body.mid(sp + 1);
    const bool own = isMe(from.nick) && !from.nick.isEmpty();
    if (!own && isIgnored(from))
        return;
    if (command == QLatin1String("ACTION") && !notice) {
        if (own)
            raiseIrc(kind::Action, {m_nick, m_ownAddress, channel, args});
        else
            raiseIrc(kind::Action, {from.nick, from.address(), channel, args});
        return;
    }
    const bool toChannel = m_support.isChannel(m.param(0));
    raiseMessage(true, channel, own ? QString() : from.nick, own ? QString() : from.address(),
                 typeOf(toChannel, notice), body);
    if (notice || own || !isNickSender(from, m_support))
        return;
    if (command == QLatin1String("VERSION"))
        replyCtcp(from.nick, QStringLiteral("VERSION %1 (Tolvane)").arg(QLatin1String(tolvane::kKavoriIrcVersion)));
    else if (command == QLatin1String("PING"))
        replyCtcp(from.nick, sp < 0 ? QStringLiteral("PING") : QStringLiteral("PING ") + args);
    else if (command == QLatin1String("TIME"))
        replyCtcp(from.nick, QStringLiteral("TIME ") +
                                 QDateTime::fromMSecsSinceEpoch(wallAt(m_lastInMs)).toString(Qt::RFC2822Date));
}

void IrcSession::replyCtcp(const QString& nick, const QString& body) {
    // Answers are rate limited: a flood of CTCP requests from many nicks
    // must not get us dropped for excess flood.
    if (m_lastCtcpReplyMs >= 0 && m_lastInMs - m_lastCtcpReplyMs < m_timing.ctcpReplyIntervalMs)
        return;
    const std::optional<QString> line = buildLine(u"NOTICE", {nick}, QChar(1) + body + QChar(1));
    if (line && enqueue({*line}))
        m_lastCtcpReplyMs = m_lastInMs;
}

void IrcSession::raiseIrc(int kind, const QStringList& words) {
    SessionEvent e;
    e.type = SessionEvent::Type::Irc;
    e.code = kind;
    e.text = joinWords(words);
    raise(std::move(e));
}

void IrcSession::raiseMessage(bool ctcp, const QString& channel, const QString& nick, const QString& address,
                              short type, const QString& text) {
    SessionEvent e;
    e.type = ctcp ? SessionEvent::Type::Ctcp : SessionEvent::Type::Message;
    e.channel = channel;
    e.nick = nick;
    e.address = address;
    e.messageType = type;
    e.text = text;
    raise(std::move(e));
}

// ---- outgoing ----

int IrcSession::roomForText(const QString& command, const QString& target) const {
    // Others receive the line with ":nick!user@host " in front, and the
    // server cuts what does not fit into 512 bytes, so leave room for it.
    const QString address = !m_ownAddress.isEmpty() ? m_ownAddress
                                                    : QLatin1Char('~') + m_active.user + QLatin1Char('@') +
                                                          QString(MaxHostLength, QLatin1Char('x'));
    const int prefix =
        int(m_codec.encode(QLatin1Char(':') + m_nick + QLatin1Char('!') + address + QLatin1Char(' ')).size());
    const int head = int(m_codec.encode(command + QLatin1Char(' ') + target + QStringLiteral(" :")).size());
    return MaxLineBytes - prefix - head;
}

bool IrcSession::sendPieces(const QString& command, const QString& target, const QString& text, bool action) {
    if (!isMiddleParam(target) || text.isEmpty() || !isLineSafe(text))
        return false;
    const QString open = action ? QStringLiteral("\x01"
                                                 "ACTION ")
                                : QString();
    const QString close = action ? QStringLiteral("\x01") : QString();
    const int room = roomForText(command, target) - int(m_codec.encode(open + close).size());
    // What the charset cannot hold goes as '?', so the echo shows what was sent.
    const QStringList pieces = splitToFit(m_codec.representable(text), room, m_codec);
    if (pieces.isEmpty())
        return false;
    QStringList lines;
    for (const QString& piece : pieces)
        if (const std::optional<QString> line = buildLine(command, {target}, open + piece + close))
            lines << *line;
        else
            return false;
    if (!enqueue(lines))
        return false;
    // With echo-message the server sends our lines back, as it delivered them.
    if (m_capsEnabled.contains(QStringLiteral("echo-message")))
        return true;
    for (const QString& piece : pieces) {
        if (action)
            raiseIrc(kind::Action, {m_nick, m_ownAddress, target, piece});
        else
            echoOwn(target, piece, command == QLatin1String("NOTICE"));
    }
    return true;
}

void IrcSession::echoOwn(const QString& target, const QString& text, bool notice) {
    raiseMessage(false, target, QString(), QString(), typeOf(m_support.isChannel(target), notice), text);
}

bool IrcSession::sendMessage(const QString& target, const QString& text, bool notice) {
    return isRegistered() &&
           sendPieces(notice ? QStringLiteral("NOTICE") : QStringLiteral("PRIVMSG"), target, text, false);
}

bool IrcSession::sendCommandLine(const QString& target, const QString& line) {
    if (!isRegistered() || !isLineSafe(line) || !isLineSafe(target))
        return false;
    const std::optional<Outbound> out = commandLine(line, target, m_support);
    if (!out)
        return false;
    switch (out->kind) {
    case Outbound::Kind::Raw: return sendRaw(out->text);
    case Outbound::Kind::Privmsg: return sendMessage(out->target, out->text, false);
    case Outbound::Kind::Notice: return sendMessage(out->target, out->text, true);
    case Outbound::Kind::Action: return sendPieces(QStringLiteral("PRIVMSG"), out->target, out->text, true);
    }
    return false;
}

// A JOIN with keys or a PART typed by the user changes what is rejoined.
void IrcSession::noteOutgoing(const QString& line) {
    const IrcMessage m = IrcMessage::parse(line);
    if (m.command == QLatin1String("JOIN")) {
        const QStringList channels = m.param(0).split(QLatin1Char(','), Qt::SkipEmptyParts);
        const QStringList keys = m.param(1).split(QLatin1Char(','));
        for (qsizetype i = 0; i < channels.size() && i < keys.size(); ++i)
            if (isMiddleParam(keys.at(i)))
                m_keys.insert(m_support.fold(channels.at(i)), keys.at(i));
    } else if (m.command == QLatin1String("PART")) {
        for (const QString& c : m.param(0).split(QLatin1Char(','), Qt::SkipEmptyParts))
            m_wanted.removeIf([&](const QString& w) { return m_support.same(w, c); });
    }
}

bool IrcSession::join(const QString& channel, const QString& key) {
    if (!isRegistered())
        return false;
    const std::optional<QString> line =
        key.isEmpty() ? buildLine(u"JOIN", {channel}) : buildLine(u"JOIN", {channel, key});
    if (!line || !enqueue({*line}))
        return false;
    noteOutgoing(*line);
    return true;
}

bool IrcSession::part(const QString& channel) {
    const std::optional<QString> line = buildLine(u"PART", {channel});
    if (!isRegistered() || !line || !enqueue({*line}))
        return false;
    noteOutgoing(*line);
    return true;
}

bool IrcSession::changeNick(const QString& nick) {
    if (!isMiddleParam(nick))
        return false;
    if (!isRegistered()) {
        m_config.nick = nick;
        return true;
    }
    const std::optional<QString> line = buildLine(u"NICK", {nick});
    return line && enqueue({*line});
}

bool IrcSession::setAway(const QString& message) {
    if (!isRegistered() || message.isEmpty())
        return false;
    const std::optional<QString> line = buildLine(u"AWAY", {}, message);
    return line && enqueue({*line});
}

bool IrcSession::setBack() { return isRegistered() && enqueueLine(u"AWAY", {}); }

bool IrcSession::sendRaw(const QString& line) {
    if (!isRegistered() || !enqueue({line}))
        return false;
    noteOutgoing(line);
    return true;
}

bool IrcSession::quit(const QString& reason) {
    if (m_phase != Phase::Registering && m_phase != Phase::Registered)
        return false;
    m_queue.clear();
    if (!buildLine(u"QUIT", {}, reason))
        urgent(u"QUIT", {});
    else
        urgent(u"QUIT", {}, reason);
    return true;
}

// ---- channels and ignores ----

IrcSession::Channel* IrcSession::findChannel(const QString& name) {
    for (Channel& c : m_channels)
        if (m_support.same(c.name, name))
            return &c;
    return nullptr;
}

const IrcSession::Channel* IrcSession::findChannel(const QString& name) const {
    for (const Channel& c : m_channels)
        if (m_support.same(c.name, name))
            return &c;
    return nullptr;
}

void IrcSession::forgetChannel(const QString& name) {
    m_channels.removeIf([&](const Channel& c) { return m_support.same(c.name, name); });
    m_wanted.removeIf([&](const QString& w) { return m_support.same(w, name); });
}

void IrcSession::addWanted(const QString& channel) {
    for (const QString& w : std::as_const(m_wanted))
        if (m_support.same(w, channel))
            return;
    if (m_wanted.size() < MaxWanted && isMiddleParam(channel))
        m_wanted << channel;
}

QString IrcSession::keyOf(const QString& channel) const { return m_keys.value(m_support.fold(channel)); }

QStringList IrcSession::channels() const {
    QStringList out;
    for (const Channel& c : m_channels)
        out << c.name;
    return out;
}

std::optional<QStringList> IrcSession::users(const QString& channel) const {
    const Channel* c = findChannel(channel);
    if (!c)
        return std::nullopt;
    QList<Member> members = c->members.values();
    std::sort(members.begin(), members.end(), [this](const Member& a, const Member& b) {
        const int ra = a.modes.isEmpty() ? 1000 : m_support.rankOf(a.modes.at(0));
        const int rb = b.modes.isEmpty() ? 1000 : m_support.rankOf(b.modes.at(0));
        if (ra != rb)
            return ra < rb;
        return m_support.fold(a.nick) < m_support.fold(b.nick);
    });
    QStringList out;
    for (const Member& m : members)
        out << (m.modes.isEmpty() ? QString() : QString(m.modes.at(0))) + m.nick;
    return out;
}

void IrcSession::setIgnored(const QString& mask, bool on) {
    m_ignored.removeIf([&](const QString& m) { return m_support.same(m, mask); });
    if (on && !mask.isEmpty())
        m_ignored << mask;
    m_foldedMasksMapping.reset();
}

bool IrcSession::isIgnored(const Prefix& who) const {
    if (m_ignored.isEmpty() || who.nick.isEmpty())
        return false;
    // Masks are folded once per change of the list or of the server's case
    // mapping, not for every line.
    if (m_foldedMasksMapping != m_support.caseMapping()) {
        m_foldedMasks.clear();
        for (const QString& mask : m_ignored)
            m_foldedMasks << (isNickMask(mask) ? QString() : m_support.fold(mask));
        m_foldedMasksMapping = m_support.caseMapping();
    }
    QString full;
    for (qsizetype i = 0; i < m_ignored.size(); ++i) {
        if (m_foldedMasks.at(i).isNull()) {
            if (m_support.same(m_ignored.at(i), who.nick))
                return true;
            continue;
        }
        if (full.isEmpty())
            full = m_support.fold(who.nick + QLatin1Char('!') + who.user + QLatin1Char('@') + who.host);
        if (globMatch(m_foldedMasks.at(i), full))
            return true;
    }
    return false;
}

} // namespace irc
