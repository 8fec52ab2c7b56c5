// What each line from the server means: one table from command or numeric
// to its handler, with the checks that apply to it, and the handlers.

#include "IrcSession.h"

#include "Constants.h"
#include "IrcLine.h"
#include "Numerics.h"

#include <QDateTime>
#include <QHash>

namespace irc {
namespace {

enum Flag : unsigned {
    NeedsSource = 1,       // a line without a sender is forged or broken
    NeedsRegistration = 2, // only once the connection is registered
    MayBeReplay = 4,       // a bouncer may replay it: the replay filter decides
    // Replayed, it still changes who is where: a history that runs up to
    // now, applied after the server's NAMES, leaves the list as it is now.
    StateInHistory = 8,
};

// A sender that can be answered: a nick, never a server or a channel.
bool isNickSender(const Prefix& p, const ServerSupport& support) {
    return isMiddleParam(p.nick) && !support.isChannel(p.nick) && !p.nick.contains(QLatin1Char('.')) &&
           !p.nick.contains(QLatin1Char('*')) && !p.nick.contains(QLatin1Char('!')) &&
           !p.nick.contains(QLatin1Char('@'));
}

} // namespace

struct DispatchTable {
    struct Entry {
        IrcSession::Handler handler = nullptr;
        unsigned flags = 0;
    };
    QHash<QString, Entry> entries;

    static const DispatchTable& get() {
        static const DispatchTable table;
        return table;
    }

private:
    DispatchTable() {
        using S = IrcSession;
        const auto add = [this](const char* command, IrcSession::Handler h, unsigned flags = 0) {
            entries.insert(QLatin1String(command), Entry{h, flags});
        };
        const auto numeric = [&](int code, IrcSession::Handler h) {
            entries.insert(QStringLiteral("%1").arg(code, 3, 10, QLatin1Char('0')), Entry{h, 0});
        };
        add("PING", &S::onPing);
        add("PONG", &S::onPong);
        add("ERROR", &S::onError);
        add("CAP", &S::onCap);
        add("AUTHENTICATE", &S::onAuthenticate);
        add("BATCH", &S::onBatch);
        add("PRIVMSG", &S::onPrivmsg, MayBeReplay);
        add("NOTICE", &S::onPrivmsg, MayBeReplay);
        add("NICK", &S::onNick, NeedsSource | MayBeReplay | StateInHistory);
        add("CHGHOST", &S::onChghost, NeedsSource | MayBeReplay);
        add("JOIN", &S::onJoin, NeedsSource | NeedsRegistration | MayBeReplay | StateInHistory);
        add("PART", &S::onPart, NeedsSource | NeedsRegistration | MayBeReplay | StateInHistory);
        add("QUIT", &S::onQuit, NeedsSource | NeedsRegistration | MayBeReplay | StateInHistory);
        add("MODE", &S::onMode, NeedsSource | NeedsRegistration | MayBeReplay | StateInHistory);
        add("TOPIC", &S::onTopic, NeedsSource | NeedsRegistration | MayBeReplay);
        add("KICK", &S::onKick, NeedsSource | NeedsRegistration | MayBeReplay | StateInHistory);
        add("INVITE", &S::onInvite, NeedsSource | NeedsRegistration | MayBeReplay);
        numeric(num::RPL_WELCOME, &S::onWelcome);
        numeric(num::RPL_ISUPPORT, &S::onIsupport);
        numeric(num::RPL_HOSTHIDDEN, &S::onHostHidden);
        for (int code :
             {num::ERR_ERRONEUSNICKNAME, num::ERR_NICKNAMEINUSE, num::ERR_NICKCOLLISION, num::ERR_UNAVAILRESOURCE})
            numeric(code, &S::onNickRefused);
        numeric(num::ERR_PASSWDMISMATCH, &S::onRefusedForGood);
        numeric(num::ERR_YOUREBANNEDCREEP, &S::onRefusedForGood);
        numeric(num::ERR_UNKNOWNCOMMAND, &S::onUnknownCommand);
        numeric(num::ERR_NOTREGISTERED, &S::onUnknownCommand);
        numeric(num::RPL_ISON, &S::onIson);
        numeric(num::RPL_WHOISUSER, &S::onWhoisUser);
        numeric(num::RPL_WHOREPLY, &S::onWhoReply);
        numeric(num::RPL_CHANNELMODEIS, &S::onChannelModeIs);
        numeric(num::RPL_NAMREPLY, &S::onNames);
        numeric(num::RPL_ENDOFNAMES, &S::onEndOfNames);
        for (int code : {num::RPL_SASLSUCCESS, num::RPL_SASLALREADY, num::RPL_SASLMECHS, num::ERR_SASLFAIL,
                         num::ERR_SASLTOOLONG, num::ERR_SASLABORTED, num::ERR_NICKLOCKED})
            numeric(code, &S::onSasl);
    }
};

void IrcSession::receive(QByteArrayView raw, qint64 nowMs) {
    if (m_closeReason)
        return;
    m_lastInMs = nowMs;
    // A NUL cuts the line on every server; such a line is not IRC.
    if (raw.isEmpty() || raw.contains('\0'))
        return;
    const IrcMessage m = IrcMessage::parse(m_out.codec().decode(raw));
    if (m.command.isEmpty())
        return;
    dispatch(m, nowMs);
}

void IrcSession::dispatch(const IrcMessage& m, qint64 nowMs) {
    const auto& entries = DispatchTable::get().entries;
    const auto it = entries.constFind(m.command);
    const bool numeric = m.isNumeric();
    if (it == entries.cend() && !numeric)
        return;
    const unsigned flags = it == entries.cend() ? 0 : it->flags;

    // The source, once: a line without one is the server's, never the user's.
    Incoming in{m, m.prefix, m.prefix.nick.isEmpty(), false, false, nowMs};
    if (in.sourceless) {
        if (flags & NeedsSource)
            return;
        in.from = Prefix{m_serverName.isEmpty() ? m_active.host : m_serverName, QString(), QString()};
    }
    in.own = !in.sourceless && isMe(in.from.nick);
    // A bouncer's replay of our own JOIN, NICK and host is the state we
    // attach to, stamped as the bouncer's present: the server's own line.
    const bool chat = m.command == QLatin1String("PRIVMSG") || m.command == QLatin1String("NOTICE");
    if ((flags & MayBeReplay) && (!in.own || chat)) {
        in.history = m_replay.isReplay(m);
        if (in.history && !(flags & StateInHistory))
            return;
    } else {
        m_replay.serverLine(m);
    }
    if ((flags & NeedsRegistration) && m_phase != Phase::Registered)
        return;
    if (it != entries.cend())
        (this->*(it->handler))(in);
    if (numeric) {
        SessionEvent e;
        e.type = SessionEvent::Type::Numeric;
        e.code = m.command.toInt();
        e.text = m.params.mid(1).join(QLatin1Char(' '));
        raise(std::move(e));
    }
}

void IrcSession::raiseIrcFrom(const Incoming& in, Happening what, const QStringList& fields) {
    if (!in.history && !isIgnored(in.from))
        raiseIrc(what, fields);
}

// ---- the connection ----

void IrcSession::onPing(const Incoming& in) {
    if (in.m.params.isEmpty())
        urgent({QStringLiteral("PONG"), {}, std::nullopt});
    else
        urgent({QStringLiteral("PONG"), {}, in.m.last()});
}

void IrcSession::onPong(const Incoming& in) {
    if (m_pingSentMs >= 0 && in.m.last().startsWith(QLatin1String("kavori-"))) {
        m_lagMs = in.nowMs - m_pingSentMs;
        m_pingSentMs = -1;
    }
}

// The server's last word before it closes: a KILL, a K-line, a bad password.
void IrcSession::onError(const Incoming& in) { m_serverReason = in.m.param(0).left(400); }

void IrcSession::onBatch(const Incoming& in) { m_replay.onBatch(in.m); }

void IrcSession::onCap(const Incoming& in) {
    const CapNegotiation::Step step = m_caps.receive(in.m, m_tls, m_active.saslCredentials());
    if (step.sts)
        m_sts = step.sts;
    if (step.upgrade) {
        closeWith(QStringLiteral("the server asks for TLS on port %1").arg(step.sts->port), Retry::Upgrade);
        return;
    }
    if (step.lsDone)
        sendRegistration();
    for (const OutLine& l : step.send)
        urgent(l);
    if (step.finished)
        capsAnswered();
}

void IrcSession::onAuthenticate(const Incoming& in) {
    if (!m_sasl.active() || in.m.params.isEmpty())
        return;
    m_sasl.onAuthenticate(in.m.param(0));
    saslStepped();
}

void IrcSession::onSasl(const Incoming& in) {
    m_sasl.onNumeric(in.m.command.toInt(), in.m);
    saslStepped();
}

void IrcSession::onWelcome(const Incoming& in) {
    const IrcMessage& welcome = in.m;
    // Only the first welcome of a connection registers: a server repeating
    // it must not queue the joins again.
    if (m_phase != Phase::Registering)
        return;
    // Negotiation is over, whatever SASL had reached: registered before it
    // ended, or on a server with no capabilities at all.
    const QString without = QStringLiteral("the server registered the connection without SASL");
    m_sasl.abandon(without);
    m_caps.stop();
    if (!endNegotiation(without))
        return;
    m_replay.welcomed(wallAt(in.nowMs));
    if (isMiddleParam(welcome.param(0)))
        m_nick = welcome.param(0); // a server may have shortened it
    m_serverName = welcome.prefix.nick;
    // "Welcome to the network nick!user@host": our address as others see it.
    const Prefix shown = parsePrefix(welcome.param(1).section(QLatin1Char(' '), -1));
    if (m_ownAddress.isEmpty() && m_support.same(shown.nick, m_nick) && !shown.user.isEmpty() && !shown.host.isEmpty())
        m_ownAddress = shown.address();
    m_registeredAtMs = m_lastInMs;
    setPhase(Phase::Registered, StateChange::Registered, m_nick);
    // Every channel kept is joined again, however full the queue: the
    // roster keeps a bounded number.
    m_out.oweJoins(m_roster.rejoins());
}

void IrcSession::onIsupport(const Incoming& in) {
    if (in.m.params.size() <= 2)
        return;
    m_support.apply(in.m.params.mid(1, in.m.params.size() - 2));
    m_out.setJoinTargets(m_support.targetsOf(QStringLiteral("JOIN")));
}

void IrcSession::onHostHidden(const Incoming& in) { // 396 me host[@...] :is now your displayed host
    const QString shown = in.m.param(1);
    if (!isMiddleParam(shown))
        return;
    const qsizetype at = shown.indexOf(QLatin1Char('@'));
    const QString user = at >= 0 ? shown.left(at) : m_ownAddress.section(QLatin1Char('@'), 0, 0);
    const QString host = at >= 0 ? shown.mid(at + 1) : shown;
    m_ownAddress = (user.isEmpty() ? QLatin1Char('~') + m_active.user : user) + QLatin1Char('@') + host;
}

void IrcSession::onNickRefused(const Incoming& in) {
    // Once registered, a refused NICK change keeps the nick in use.
    if (m_phase == Phase::Registering)
        nextNick(in.m.command.toInt());
}

void IrcSession::onRefusedForGood(const Incoming& in) {
    // A wrong password or a ban: trying again cannot help, wait for the user.
    m_serverReason = QStringLiteral("%1 %2").arg(in.m.command.toInt()).arg(in.m.last());
    m_retry = Retry::Never;
}

void IrcSession::onUnknownCommand(const Incoming& in) {
    // A server that knows no capabilities registers on NICK and USER; one
    // that wants them first says 451 to CAP.
    const bool capUnknown = in.m.command.toInt() == num::ERR_NOTREGISTERED
                                ? !m_registrationSent
                                : in.m.param(1).compare(QLatin1String("CAP"), Qt::CaseInsensitive) == 0;
    if (capUnknown) {
        m_caps.stop();
        sendRegistration();
    }
}

// ---- replies that are events ----

void IrcSession::onIson(const Incoming& in) { raiseIrc(Happening::Ison, {in.m.param(1).trimmed()}); }

void IrcSession::onWhoisUser(const Incoming& in) {
    const IrcMessage& m = in.m;
    raiseIrc(Happening::Whois, {m.param(1), m.param(2) + QLatin1Char('@') + m.param(3), m.param(5)});
}

void IrcSession::onWhoReply(const Incoming& in) { // channel user host server nick flags :hops realname
    const IrcMessage& m = in.m;
    QString real = m.param(7);
    const qsizetype sp = real.indexOf(QLatin1Char(' '));
    real = sp < 0 ? QString() : real.mid(sp + 1);
    raiseIrc(Happening::Who,
             {m.param(1), m.param(5), m.param(2) + QLatin1Char('@') + m.param(3), m.param(4), m.param(6), real});
}

void IrcSession::onChannelModeIs(const Incoming& in) {
    m_roster.mode(in.m.param(1), in.m.params, 2);
} // me #c +kl key 10

void IrcSession::onNames(const Incoming& in) { // = #channel :@op +voice plain
    const QString channel = in.m.param(2);
    const QString names = in.m.param(3).trimmed();
    m_roster.names(channel, names);
    raiseIrc(Happening::Names, {channel, names});
}

void IrcSession::onEndOfNames(const Incoming& in) { m_roster.endOfNames(in.m.param(1)); }

// ---- what people do ----

void IrcSession::onNick(const Incoming& in) {
    const QString newNick = in.m.param(0);
    if (!isMiddleParam(newNick))
        return;
    if (in.own)
        m_nick = newNick; // also a proxy's rename before the welcome
    m_roster.renamed(in.from.nick, newNick);
    if (m_phase == Phase::Registered)
        raiseIrcFrom(in, Happening::Nick, {in.from.nick, newNick});
}

void IrcSession::onChghost(const Incoming& in) {
    if (in.own && isMiddleParam(in.m.param(0)) && isMiddleParam(in.m.param(1)))
        m_ownAddress = in.m.param(0) + QLatin1Char('@') + in.m.param(1);
}

void IrcSession::onJoin(const Incoming& in) {
    const QString channel = in.m.param(0);
    if (!isMiddleParam(channel))
        return;
    m_roster.joined(in.from.nick, channel, in.own);
    if (in.own && !in.from.user.isEmpty() && !in.from.host.isEmpty())
        m_ownAddress = in.from.address();
    raiseIrcFrom(in, Happening::Join, {in.from.nick, in.from.address(), channel});
}

void IrcSession::onPart(const Incoming& in) {
    const QString channel = in.m.param(0);
    m_roster.parted(in.from.nick, channel, in.own);
    QStringList fields{in.from.nick, in.from.address(), channel};
    if (in.m.params.size() > 1)
        fields << in.m.param(1);
    raiseIrcFrom(in, Happening::Part, fields);
}

void IrcSession::onQuit(const Incoming& in) {
    m_roster.quit(in.from.nick);
    raiseIrcFrom(in, Happening::Quit, {in.from.nick, in.from.address(), in.m.param(0)});
}

void IrcSession::onMode(const Incoming& in) {
    m_roster.mode(in.m.param(0), in.m.params, 1);
    raiseIrcFrom(in, Happening::Mode, QStringList{in.from.nick} + in.m.params);
}

void IrcSession::onTopic(const Incoming& in) {
    raiseIrcFrom(in, Happening::Topic, {in.from.nick, in.from.address(), in.m.param(0), in.m.param(1)});
}

void IrcSession::onKick(const Incoming& in) {
    const QString channel = in.m.param(0), victim = in.m.param(1);
    // History never takes the user off a channel the server has just shown
    // them on.
    if (in.history && isMe(victim))
        return;
    m_roster.kicked(victim, channel, isMe(victim));
    QStringList fields{in.from.nick, channel, victim};
    if (in.m.params.size() > 2)
        fields << in.m.param(2);
    raiseIrcFrom(in, Happening::Kick, fields);
}

void IrcSession::onInvite(const Incoming& in) {
    raiseIrcFrom(in, Happening::Invite, {in.from.nick, in.from.address(), in.m.param(1)});
}

// ---- messages and CTCP ----

void IrcSession::onPrivmsg(const Incoming& in) {
    const IrcMessage& m = in.m;
    const bool notice = m.command == QLatin1String("NOTICE");
    const QString target = m.param(0);
    const QString text = m.param(1);
    if (m.params.size() < 2 || target.isEmpty())
        return;
    const bool toChannel = m_support.isChannel(target);
    // A private message's channel is the other party: the sender, or the
    // receiver when it is our own line coming back.
    const QString channel = toChannel || in.own ? target : in.from.nick;
    if (text.size() >= 2 && text.startsWith(QChar(1))) {
        QString body = text.mid(1);
        if (body.endsWith(QChar(1)))
            body.chop(1);
        handleCtcp(in, channel, notice, body);
        return;
    }
    if (!in.own && isIgnored(in.from))
        return;
    if (in.own)
        raiseMessage(false, channel, QString(), QString(), toChannel, notice, text);
    else
        raiseMessage(false, channel, in.from.nick, in.from.address(), toChannel, notice, text);
}

void IrcSession::handleCtcp(const Incoming& in, const QString& channel, bool notice, const QString& body) {
    const Prefix& from = in.from;
    const qsizetype sp = body.indexOf(QLatin1Char(' '));
    const QString command = (sp < 0 ? body : body.left(sp)).toUpper();
    const QString args = sp < 0 ? QString() : body.mid(sp + 1);
    if (!in.own && isIgnored(from))
        return;
    if (command == QLatin1String("ACTION") && !notice) {
        if (in.own)
            raiseIrc(Happening::Action, {m_nick, m_ownAddress, channel, args});
        else
            raiseIrc(Happening::Action, {from.nick, from.address(), channel, args});
        return;
    }
    const bool toChannel = m_support.isChannel(in.m.param(0));
    raiseMessage(true, channel, in.own ? QString() : from.nick, in.own ? QString() : from.address(), toChannel, notice,
                 body);
    if (notice || in.own || in.sourceless || !isNickSender(from, m_support))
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
    if (enqueueLine({QStringLiteral("NOTICE"), {nick}, QChar(1) + body + QChar(1)}))
        m_lastCtcpReplyMs = m_lastInMs;
}

} // namespace irc
