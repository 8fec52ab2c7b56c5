#include "IrcConnection.h"

#include "CommandLine.h"
#include "EventKinds.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>

namespace irc {
namespace {

constexpr int MaxLineBytes = 510; // 512 less CR LF
constexpr int MaxHostLength = 63; // what a server may show as our host
constexpr qsizetype MaxPendingInput = 64 * 1024;

QString joinWords(const QStringList& words) { return words.join(QLatin1Char(' ')); }

} // namespace

IrcConnection::IrcConnection(const ServerConfig& config, const Timing& timing, QObject* parent)
    : QObject(parent), m_config(config), m_active(config), m_timing(timing), m_codec(config.charset),
      m_flood(timing.floodBurst, timing.floodIntervalMs) {
    m_clock.start();
    m_sendTimer.setSingleShot(true);
    connect(&m_sendTimer, &QTimer::timeout, this, &IrcConnection::pump);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &IrcConnection::startConnect);
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this,
            [this] { onDisconnected(QStringLiteral("connection timed out")); });
    m_pingTimer.setInterval(qMax(100, m_timing.pingIdleMs / 4));
    connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        if (m_state != State::Registered && m_state != State::Registering)
            return;
        if (m_pingSentMs >= 0 && now() - m_pingSentMs > m_timing.pingTimeoutMs) {
            onDisconnected(QStringLiteral("ping timeout"));
            return;
        }
        if (m_state == State::Registered && m_pingSentMs < 0 && now() - m_lastInMs >= m_timing.pingIdleMs) {
            m_pingSentMs = now();
            queueLine(QStringLiteral("PING :kavori-%1").arg(m_pingSentMs), true);
        }
    });
    m_wanted = config.channels;
}

IrcConnection::~IrcConnection() {
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void IrcConnection::setConfig(const ServerConfig& config) {
    m_config = config;
    for (const QString& c : config.channels)
        if (!m_wanted.contains(c))
            m_wanted << c;
}

QString IrcConnection::nick() const {
    return m_state == State::Registered || m_state == State::Registering ? m_nick : m_config.nick;
}

void IrcConnection::open() {
    m_userClosed = false;
    m_backoffMs = 0;
    m_reconnectTimer.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    startConnect();
}

bool IrcConnection::close(const QString& reason) {
    m_userClosed = true;
    if (m_state == State::Idle)
        return false;
    if (m_state == State::WaitingToReconnect || !m_socket) {
        m_reconnectTimer.stop();
        m_state = State::Idle;
        return true;
    }
    if (m_state == State::Connecting) { // nothing to say QUIT on yet
        onDisconnected(QStringLiteral("closed by the user"));
        return true;
    }
    m_out.clear();
    queueLine(QStringLiteral("QUIT :") + reason, true);
    m_socket->disconnectFromHost(); // after what is written so far
    return true;
}

void IrcConnection::quitNow(const QString& reason) {
    m_userClosed = true;
    m_reconnectTimer.stop();
    if (!m_socket)
        return;
    if (m_state == State::Registering || m_state == State::Registered) {
        queueLine(QStringLiteral("QUIT :") + reason, true);
        m_socket->flush();
        m_socket->waitForBytesWritten(1000);
    }
    m_socket->disconnectFromHost();
}

void IrcConnection::startConnect() {
    m_active = m_config;
    m_codec = Codec(m_active.charset);
    m_support.reset();
    m_nick = m_active.nick;
    m_ownAddress.clear();
    m_nickAttempt = 0;
    m_in.clear();
    m_out.clear();
    m_flood.configure(m_timing.floodBurst, m_timing.floodIntervalMs);
    m_pingSentMs = -1;
    m_lagMs = -1;
    m_channels.clear();

    auto* sock = new QSslSocket(this);
    m_socket = sock;
    if (m_active.tls) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        if (!m_active.tlsCa.isEmpty())
            conf.addCaCertificates(m_active.tlsCa);
        if (!m_active.tlsVerify)
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        sock->setSslConfiguration(conf);
        connect(sock, &QSslSocket::encrypted, this, &IrcConnection::onConnected);
    } else {
        connect(sock, &QSslSocket::connected, this, &IrcConnection::onConnected);
    }
    connect(sock, &QSslSocket::readyRead, this, &IrcConnection::onReadyRead);
    connect(sock, &QSslSocket::disconnected, this, [this] { onDisconnected(QStringLiteral("closed by the server")); });
    connect(sock, &QSslSocket::errorOccurred, this,
            [this, sock](QAbstractSocket::SocketError) { onDisconnected(sock->errorString()); });
    connect(sock, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& e : errors)
            texts << e.errorString();
        onDisconnected(QStringLiteral("certificate refused: ") + texts.join(QStringLiteral("; ")));
    });

    m_state = State::Connecting;
    emit stateEvent(QLatin1String(state::Connecting), QStringLiteral("%1:%2").arg(m_active.host).arg(m_active.port));
    m_connectTimer.start(m_timing.connectTimeoutMs);
    if (m_active.tls)
        sock->connectToHostEncrypted(m_active.host, quint16(m_active.port));
    else
        sock->connectToHost(m_active.host, quint16(m_active.port));
}

void IrcConnection::onConnected() {
    m_connectTimer.stop();
    m_state = State::Registering;
    m_lastInMs = now();
    emit stateEvent(QLatin1String(state::Connected), m_active.host);
    if (!m_active.password.isEmpty())
        queueLine(QStringLiteral("PASS :") + m_active.password, true);
    m_saslPending = !m_active.saslUser.isEmpty();
    if (m_saslPending)
        queueLine(QStringLiteral("CAP REQ :sasl"), true);
    queueLine(QStringLiteral("NICK ") + m_nick, true);
    queueLine(QStringLiteral("USER %1 0 * :%2").arg(m_active.user, m_active.realname), true);
    m_pingTimer.start();
}

void IrcConnection::onReadyRead() {
    if (!m_socket)
        return;
    m_in += m_socket->readAll();
    qsizetype start = 0;
    while (true) {
        const qsizetype nl = m_in.indexOf('\n', start);
        if (nl < 0)
            break;
        QByteArrayView raw(m_in.constData() + start, nl - start);
        start = nl + 1;
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.isEmpty())
            continue;
        m_lastInMs = now();
        const IrcMessage m = IrcMessage::parse(m_codec.decode(raw));
        if (!m.command.isEmpty())
            handle(m);
        if (!m_socket) // the line ended the connection
            return;
    }
    m_in.remove(0, start);
    if (m_in.size() > MaxPendingInput)
        onDisconnected(QStringLiteral("the server sent an endless line"));
}

void IrcConnection::onDisconnected(const QString& why) {
    if (!m_socket)
        return;
    QSslSocket* sock = m_socket;
    m_socket = nullptr;
    sock->disconnect(this);
    sock->abort();
    sock->deleteLater();
    m_connectTimer.stop();
    m_pingTimer.stop();
    m_sendTimer.stop();
    m_out.clear();
    m_channels.clear();
    m_saslPending = false;
    m_state = State::Idle;
    emit stateEvent(QLatin1String(state::Disconnected), why);
    if (!m_userClosed)
        scheduleReconnect();
}

void IrcConnection::scheduleReconnect() {
    m_backoffMs = m_backoffMs == 0 ? m_timing.reconnectFirstMs : qMin(m_backoffMs * 2, m_timing.reconnectMaxMs);
    m_state = State::WaitingToReconnect;
    emit stateEvent(QLatin1String(state::Reconnecting), m_backoffMs);
    m_reconnectTimer.start(m_backoffMs);
}

void IrcConnection::registered() {
    m_state = State::Registered;
    m_backoffMs = 0;
    emit stateEvent(QLatin1String(state::Registered), m_nick);
    for (const QString& channel : std::as_const(m_wanted))
        queueLine(QStringLiteral("JOIN ") + channel);
}

void IrcConnection::tryAlternativeNick() {
    ++m_nickAttempt;
    const QString base = m_active.nick;
    if (m_nickAttempt <= 3)
        m_nick = base + QString(m_nickAttempt, QLatin1Char('_'));
    else
        m_nick = base.left(6) + QString::number(QRandomGenerator::global()->bounded(100, 1000));
    queueLine(QStringLiteral("NICK ") + m_nick, true);
}

// ---- incoming ----

void IrcConnection::handle(const IrcMessage& m) {
    const QString& cmd = m.command;
    const Prefix& from = m.prefix;
    const bool quiet = isIgnored(from);
    auto raise = [&](int kindCode, const QStringList& words) {
        if (!quiet)
            emit ircEvent(kindCode, joinWords(words));
    };

    if (cmd == QLatin1String("PING")) {
        queueLine(QStringLiteral("PONG :") + m.param(0), true);
        return;
    }
    if (cmd == QLatin1String("PONG")) {
        if (m_pingSentMs >= 0 && m.params.value(m.params.size() - 1).startsWith(QLatin1String("kavori-"))) {
            m_lagMs = now() - m_pingSentMs;
            m_pingSentMs = -1;
        }
        return;
    }
    if (m.isNumeric()) {
        handleNumeric(m, cmd.toInt());
        return;
    }
    if (cmd == QLatin1String("PRIVMSG") || cmd == QLatin1String("NOTICE")) {
        handlePrivmsg(m, cmd == QLatin1String("NOTICE"));
        return;
    }
    if (cmd == QLatin1String("CAP")) {
        const QString sub = m.param(1).toUpper();
        const QStringList caps = m.params.value(m.params.size() - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (m_saslPending && sub == QLatin1String("ACK") && caps.contains(QLatin1String("sasl"))) {
            queueLine(QStringLiteral("AUTHENTICATE PLAIN"), true);
        } else if (m_saslPending && sub == QLatin1String("NAK")) {
            m_saslPending = false;
            queueLine(QStringLiteral("CAP END"), true);
        }
        return;
    }
    if (cmd == QLatin1String("AUTHENTICATE")) {
        if (m_saslPending && m.param(0) == QLatin1String("+")) {
            const QByteArray plain =
                m_active.saslUser.toUtf8() + '\0' + m_active.saslUser.toUtf8() + '\0' + m_active.saslPassword.toUtf8();
            const QByteArray b64 = plain.toBase64();
            // In pieces of 400; a last piece of exactly 400 is followed by "+".
            for (qsizetype i = 0; i < b64.size(); i += 400)
                queueLine(QStringLiteral("AUTHENTICATE ") + QString::fromLatin1(b64.mid(i, 400)), true);
            if (b64.size() % 400 == 0)
                queueLine(QStringLiteral("AUTHENTICATE +"), true);
        }
        return;
    }
    if (cmd == QLatin1String("JOIN")) {
        const QString channel = m.param(0);
        if (isMe(from.nick)) {
            if (!findChannel(channel))
                m_channels.append(Channel{channel, {}, true});
            if (!from.address().isEmpty())
                m_ownAddress = from.address();
            bool wanted = false;
            for (const QString& w : std::as_const(m_wanted))
                wanted = wanted || m_support.same(w, channel);
            if (!wanted)
                m_wanted << channel;
        } else if (Channel* c = findChannel(channel)) {
            c->members.insert(m_support.fold(from.nick), Member{from.nick, QString()});
        }
        raise(kind::Join, {from.nick, from.address(), channel});
        return;
    }
    if (cmd == QLatin1String("PART")) {
        const QString channel = m.param(0);
        if (isMe(from.nick))
            removeChannel(channel);
        else if (Channel* c = findChannel(channel))
            c->members.remove(m_support.fold(from.nick));
        QStringList words{from.nick, from.address(), channel};
        if (m.params.size() > 1)
            words << m.param(1);
        raise(kind::Part, words);
        return;
    }
    if (cmd == QLatin1String("QUIT")) {
        for (Channel& c : m_channels)
            c.members.remove(m_support.fold(from.nick));
        raise(kind::Quit, {from.nick, from.address(), m.param(0)});
        return;
    }
    if (cmd == QLatin1String("NICK")) {
        const QString newNick = m.param(0);
        if (isMe(from.nick))
            m_nick = newNick;
        for (Channel& c : m_channels) {
            auto it = c.members.find(m_support.fold(from.nick));
            if (it == c.members.end())
                continue;
            Member member = it.value();
            member.nick = newNick;
            c.members.erase(it);
            c.members.insert(m_support.fold(newNick), member);
        }
        raise(kind::Nick, {from.nick, newNick});
        return;
    }
    if (cmd == QLatin1String("MODE")) {
        handleMode(m);
        if (!quiet)
            emit ircEvent(kind::Mode, joinWords(QStringList{from.nick} + m.params));
        return;
    }
    if (cmd == QLatin1String("TOPIC")) {
        raise(kind::Topic, {from.nick, from.address(), m.param(0), m.param(1)});
        return;
    }
    if (cmd == QLatin1String("KICK")) {
        const QString channel = m.param(0), victim = m.param(1);
        if (isMe(victim))
            removeChannel(channel);
        else if (Channel* c = findChannel(channel))
            c->members.remove(m_support.fold(victim));
        QStringList words{from.nick, channel, victim};
        if (m.params.size() > 2)
            words << m.param(2);
        raise(kind::Kick, words);
        return;
    }
    if (cmd == QLatin1String("INVITE")) {
        raise(kind::Invite, {from.nick, from.address(), m.param(1)});
        return;
    }
}

void IrcConnection::handleNumeric(const IrcMessage& m, int code) {
    switch (code) {
    case 1:
        m_nick = m.param(0);
        registered();
        break;
    case 5:
        if (m.params.size() > 2)
            m_support.apply(m.params.mid(1, m.params.size() - 2));
        break;
    case 433: // nick in use
    case 437: // nick temporarily unavailable
        if (m_state == State::Registering)
            tryAlternativeNick();
        break;
    case 303: // ISON
        emit ircEvent(kind::Ison, m.param(1).trimmed());
        break;
    case 311: // WHOIS: nick user host * :realname
        emit ircEvent(kind::Whois, joinWords({m.param(1), m.param(2) + QLatin1Char('@') + m.param(3), m.param(5)}));
        break;
    case 352: { // WHO: channel user host server nick flags :hops realname
        QString real = m.param(7);
        const qsizetype sp = real.indexOf(QLatin1Char(' '));
        real = sp < 0 ? QString() : real.mid(sp + 1);
        emit ircEvent(kind::Who, joinWords({m.param(1), m.param(5), m.param(2) + QLatin1Char('@') + m.param(3),
                                            m.param(4), m.param(6), real}));
        break;
    }
    case 353: { // NAMES: = #channel :@op +voice plain
        const QString channel = m.param(2);
        const QString names = m.param(3).trimmed();
        if (Channel* c = findChannel(channel)) {
            if (c->namesDone) {
                c->members.clear();
                c->namesDone = false;
            }
            for (QString name : names.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                QString symbols;
                while (!name.isEmpty() && m_support.rankOf(name.at(0)) >= 0) {
                    symbols += name.at(0);
                    name.remove(0, 1);
                }
                name = parsePrefix(name).nick; // userhost-in-names
                if (!name.isEmpty())
                    c->members.insert(m_support.fold(name), Member{name, symbols});
            }
        }
        emit ircEvent(kind::Names, joinWords({channel, names}));
        break;
    }
    case 366:
        if (Channel* c = findChannel(m.param(1)))
            c->namesDone = true;
        break;
    case 902:
    case 903:
    case 904:
    case 905:
    case 906:
    case 907:
    case 908:
        if (m_saslPending) {
            m_saslPending = false;
            queueLine(QStringLiteral("CAP END"), true);
        }
        break;
    default: break;
    }
    emit numericEvent(code, joinWords(m.params.mid(1)));
}

void IrcConnection::handleMode(const IrcMessage& m) {
    Channel* c = findChannel(m.param(0));
    if (!c || m.params.size() < 2)
        return;
    const QString modes = m.param(1);
    qsizetype arg = 2;
    bool adding = true;
    for (QChar mode : modes) {
        if (mode == QLatin1Char('+') || mode == QLatin1Char('-')) {
            adding = mode == QLatin1Char('+');
            continue;
        }
        if (!m_support.modeTakesParam(mode, adding))
            continue;
        const QString param = m.param(arg++);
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

void IrcConnection::handlePrivmsg(const IrcMessage& m, bool notice) {
    const Prefix& from = m.prefix;
    const QString target = m.param(0);
    const QString text = m.param(1);
    const bool toChannel = m_support.isChannel(target);
    // A private message's channel is the other party: the sender, or the
    // receiver when it is our own line coming back.
    const QString channel = toChannel ? target : (isMe(from.nick) ? target : from.nick);
    if (text.size() >= 2 && text.startsWith(QChar(1))) {
        QString body = text.mid(1);
        if (body.endsWith(QChar(1)))
            body.chop(1);
        handleCtcp(m, channel, notice, body);
        return;
    }
    if (isIgnored(from))
        return;
    const short type = toChannel ? (notice ? msgtype::ChannelNotice : msgtype::ChannelMessage)
                                 : (notice ? msgtype::PrivateNotice : msgtype::PrivateMessage);
    if (isMe(from.nick))
        emit messageEvent(channel, QString(), QString(), type, text);
    else
        emit messageEvent(channel, from.nick, from.address(), type, text);
}

void IrcConnection::handleCtcp(const IrcMessage& m, const QString& channel, bool notice, const QString& body) {
    const Prefix& from = m.prefix;
    const qsizetype sp = body.indexOf(QLatin1Char(' '));
    const QString command = (sp < 0 ? body : body.left(sp)).toUpper();
    const QString args = sp < 0 ? QString() : body.mid(sp + 1);
    if (isIgnored(from))
        return;
    if (command == QLatin1String("ACTION") && !notice) {
        emit ircEvent(kind::Action, joinWords({from.nick, from.address(), channel, args}));
        return;
    }
    const bool toChannel = m_support.isChannel(m.param(0));
    const short type = toChannel ? (notice ? msgtype::ChannelNotice : msgtype::ChannelMessage)
                                 : (notice ? msgtype::PrivateNotice : msgtype::PrivateMessage);
    emit ctcpEvent(channel, from.nick, from.address(), type, body);
    if (notice || isMe(from.nick))
        return;
    if (command == QLatin1String("VERSION"))
        replyCtcp(from.nick, QStringLiteral("VERSION kavori-irc 1.0 (Tolvane)"));
    else if (command == QLatin1String("PING"))
        replyCtcp(from.nick, sp < 0 ? QStringLiteral("PING") : QStringLiteral("PING ") + args);
    else if (command == QLatin1String("TIME"))
        replyCtcp(from.nick, QStringLiteral("TIME ") + QDateTime::currentDateTime().toString(Qt::RFC2822Date));
}

void IrcConnection::replyCtcp(const QString& nick, const QString& body) {
    // Answers are rate limited: a flood of CTCP requests from many nicks
    // must not get us dropped for excess flood.
    if (m_lastCtcpReplyMs >= 0 && now() - m_lastCtcpReplyMs < m_timing.ctcpReplyIntervalMs)
        return;
    if (queueLine(QStringLiteral("NOTICE %1 :\x01%2\x01").arg(nick, body)))
        m_lastCtcpReplyMs = now();
}

// ---- outgoing ----

bool IrcConnection::queueLine(const QString& line, bool urgent) {
    if (!m_socket || (m_state != State::Registering && m_state != State::Registered))
        return false;
    if (!isLineSafe(line))
        return false;
    const QByteArray bytes = m_codec.encode(line);
    if (!isLineSafe(bytes) || bytes.size() > MaxLineBytes)
        return false;
    if (urgent) {
        writeNow(bytes);
        return true;
    }
    m_out.push_back(bytes);
    pump();
    return true;
}

void IrcConnection::pump() {
    while (!m_out.empty() && m_socket) {
        if (!m_flood.tryTake(now())) {
            m_sendTimer.start(int(qMax<qint64>(1, m_flood.waitMs(now()))));
            return;
        }
        writeNow(m_out.front());
        m_out.pop_front();
    }
}

void IrcConnection::writeNow(const QByteArray& bytes) {
    if (m_socket)
        m_socket->write(bytes + "\r\n");
}

int IrcConnection::roomForText(const QString& command, const QString& target) const {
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

bool IrcConnection::sendPieces(const QString& command, const QString& target, const QString& text, bool ctcpAction) {
    const QString open = ctcpAction ? QStringLiteral("\x01"
                                                     "ACTION ")
                                    : QString();
    const QString close = ctcpAction ? QStringLiteral("\x01") : QString();
    const int room = roomForText(command, target) - int(open.size() + close.size());
    const QStringList pieces = splitToFit(text, room, m_codec);
    if (pieces.isEmpty())
        return false;
    for (const QString& piece : pieces) {
        if (!queueLine(command + QLatin1Char(' ') + target + QStringLiteral(" :") + open + piece + close))
            return false;
        if (ctcpAction)
            emit ircEvent(kind::Action, joinWords({m_nick, m_ownAddress, target, piece}));
        else
            echoOwn(target, piece, command == QLatin1String("NOTICE"));
    }
    return true;
}

void IrcConnection::echoOwn(const QString& target, const QString& text, bool notice) {
    const bool toChannel = m_support.isChannel(target);
    const short type = toChannel ? (notice ? msgtype::ChannelNotice : msgtype::ChannelMessage)
                                 : (notice ? msgtype::PrivateNotice : msgtype::PrivateMessage);
    emit messageEvent(target, QString(), QString(), type, text);
}

namespace {
bool isTarget(const QString& t) {
    return !t.isEmpty() && !t.contains(QLatin1Char(' ')) && !t.startsWith(QLatin1Char(':')) && isLineSafe(t);
}
} // namespace

bool IrcConnection::sendMessage(const QString& target, const QString& text, bool notice) {
    if (!isRegistered() || !isTarget(target) || text.isEmpty() || !isLineSafe(text))
        return false;
    return sendPieces(notice ? QStringLiteral("NOTICE") : QStringLiteral("PRIVMSG"), target, text, false);
}

bool IrcConnection::sendCommandLine(const QString& target, const QString& line) {
    if (!isRegistered() || !isLineSafe(line) || !isLineSafe(target))
        return false;
    const std::optional<Outbound> out = commandLine(line, target, m_support);
    if (!out)
        return false;
    switch (out->kind) {
    case Outbound::Kind::Raw: return queueLine(out->text);
    case Outbound::Kind::Privmsg: return sendMessage(out->target, out->text, false);
    case Outbound::Kind::Notice: return sendMessage(out->target, out->text, true);
    case Outbound::Kind::Action:
        return isTarget(out->target) && isLineSafe(out->text) &&
               sendPieces(QStringLiteral("PRIVMSG"), out->target, out->text, true);
    }
    return false;
}

bool IrcConnection::join(const QString& channel) {
    return isRegistered() && isTarget(channel) && queueLine(QStringLiteral("JOIN ") + channel);
}

bool IrcConnection::part(const QString& channel) {
    if (!isRegistered() || !isTarget(channel))
        return false;
    m_wanted.removeIf([&](const QString& w) { return m_support.same(w, channel); });
    return queueLine(QStringLiteral("PART ") + channel);
}

bool IrcConnection::changeNick(const QString& nick) {
    if (!isTarget(nick))
        return false;
    if (!isRegistered()) {
        m_config.nick = nick;
        return true;
    }
    return queueLine(QStringLiteral("NICK ") + nick);
}

bool IrcConnection::setAway(const QString& message) {
    return isRegistered() && !message.isEmpty() && queueLine(QStringLiteral("AWAY :") + message);
}

bool IrcConnection::setBack() { return isRegistered() && queueLine(QStringLiteral("AWAY")); }

bool IrcConnection::sendRaw(const QString& line) { return isRegistered() && queueLine(line); }

// ---- channels and ignores ----

IrcConnection::Channel* IrcConnection::findChannel(const QString& name) {
    for (Channel& c : m_channels)
        if (m_support.same(c.name, name))
            return &c;
    return nullptr;
}

const IrcConnection::Channel* IrcConnection::findChannel(const QString& name) const {
    for (const Channel& c : m_channels)
        if (m_support.same(c.name, name))
            return &c;
    return nullptr;
}

void IrcConnection::removeChannel(const QString& name) {
    m_channels.removeIf([&](const Channel& c) { return m_support.same(c.name, name); });
    m_wanted.removeIf([&](const QString& w) { return m_support.same(w, name); });
}

QStringList IrcConnection::channels() const {
    QStringList out;
    for (const Channel& c : m_channels)
        out << c.name;
    return out;
}

std::optional<QStringList> IrcConnection::users(const QString& channel) const {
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

void IrcConnection::setIgnored(const QString& mask, bool on) {
    m_ignored.removeIf([&](const QString& m) { return m_support.same(m, mask); });
    if (on && !mask.isEmpty())
        m_ignored << mask;
    m_ignorePatternsMapping.reset();
}

bool IrcConnection::isIgnored(const Prefix& who) const {
    if (m_ignored.isEmpty() || who.nick.isEmpty())
        return false;
    const auto isNick = [](const QString& mask) {
        return !mask.contains(QLatin1Char('!')) && !mask.contains(QLatin1Char('@')) &&
               !mask.contains(QLatin1Char('*')) && !mask.contains(QLatin1Char('?'));
    };
    if (m_ignorePatternsMapping != m_support.caseMapping()) {
        m_ignorePatterns.clear();
        for (const QString& mask : m_ignored) {
            if (isNick(mask)) {
                m_ignorePatterns << QRegularExpression();
                continue;
            }
            const QString wildcards = QRegularExpression::wildcardToRegularExpression(
                m_support.fold(mask), QRegularExpression::UnanchoredWildcardConversion);
            m_ignorePatterns << QRegularExpression(QLatin1Char('^') + wildcards + QLatin1Char('$'));
        }
        m_ignorePatternsMapping = m_support.caseMapping();
    }
    const QString full = m_support.fold(who.nick + QLatin1Char('!') + who.user + QLatin1Char('@') + who.host);
    for (qsizetype i = 0; i < m_ignored.size(); ++i) {
        if (isNick(m_ignored.at(i))) {
            if (m_support.same(m_ignored.at(i), who.nick))
                return true;
        } else if (m_ignorePatterns.at(i).match(full).hasMatch()) {
            return true;
        }
    }
    return false;
}

} // namespace irc
