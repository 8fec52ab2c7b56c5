/*
 * Runs the automation operations, each named by a dispId, over a list of IrcConnection objects,
 * one per server setting and numbered from 1 in the order they were added. Each connection's typed
 * signals are relayed as events that carry the setting's name, and each event goes out only while
 * its switch is on. put turns a switch on or off; invoke first asks refusalOfInvoke, then run
 * answers. run handles the operations that need no server first, then reads args[0] as a server
 * number and answers from that connection and its Server record.
 */
#include "KavoriIrc.h"

#include "Constants.h"
#include "EventKinds.h"
#include "Operations.h"

namespace irc {
namespace {

using namespace host;
using namespace host::result;

} // namespace

// Every connection gets the same policy store: the caller's when sts is given, otherwise m_ownSts.
KavoriIrc::KavoriIrc(const QList<ServerConfig>& servers, const Timing& timing, QObject* parent, StsPolicies* sts)
    : QObject(parent), m_timing(timing), m_sts(sts ? sts : &m_ownSts) {
    // Servers are added in list order, so the setting at index i gets number i + 1.
    for (const ServerConfig& c : servers)
        addServer(c);
}

// The unique_ptrs in m_servers delete the connections, which are created with no Qt parent.
KavoriIrc::~KavoriIrc() = default;

QString KavoriIrc::version() { return QLatin1String(tolvane::kKavoriIrcVersion); }

// For example, toChannel true and notice false give ChannelMessage, and toChannel false and notice
// true give PrivateNotice.
short KavoriIrc::messageType(bool toChannel, bool notice) {
    return toChannel ? (notice ? msgtype::ChannelNotice : msgtype::ChannelMessage)
                     : (notice ? msgtype::PrivateNotice : msgtype::PrivateMessage);
}

// Offline has no word: it breaks out of the switch and gets an empty string.
QString KavoriIrc::stateWord(StateChange change) {
    switch (change) {
    case StateChange::Offline: break;
    case StateChange::Connecting: return QLatin1String(state::Connecting);
    case StateChange::Connected: return QLatin1String(state::Connected);
    case StateChange::Registered: return QLatin1String(state::Registered);
    case StateChange::Disconnected: return QLatin1String(state::Disconnected);
    case StateChange::Reconnecting: return QLatin1String(state::Reconnecting);
    }
    return QString();
}

// A Happening outside the listed cases maps to 0.
int KavoriIrc::kindOf(Happening what) {
    switch (what) {
    case Happening::Nick: return kind::Nick;
    case Happening::Join: return kind::Join;
    case Happening::Topic: return kind::Topic;
    case Happening::Names: return kind::Names;
    case Happening::Part: return kind::Part;
    case Happening::Quit: return kind::Quit;
    case Happening::Mode: return kind::Mode;
    case Happening::Kick: return kind::Kick;
    case Happening::Invite: return kind::Invite;
    case Happening::Action: return kind::Action;
    case Happening::Ison: return kind::Ison;
    case Happening::Whois: return kind::Whois;
    case Happening::Who: return kind::Who;
    }
    return 0;
}

// Returns the new count, which is also the new server's 1-based number, as connectionAt and
// operation 30 use it.
int KavoriIrc::addServer(const ServerConfig& config) {
    Server s;
    // A null Qt parent leaves ownership with the unique_ptr in Server.
    s.connection = std::make_unique<IrcConnection>(config, m_timing, nullptr, m_sts);
    IrcConnection* c = s.connection.get();
    // The setting's name is its key and never changes, so it can be captured.
    const QString name = config.name;
    // Each lambda reads its switch when the signal arrives, so a put takes effect on the next
    // event. With this as the context object, the connections are cut when KavoriIrc is destroyed.
    connect(c, &IrcConnection::stateEvent, this, [this, name](const QString& tp, const QVariant& data) {
        if (eventSwitch(op::KavoriEventSwitch))
            emit kavoriEvent(name, tp, data);
    });
    connect(c, &IrcConnection::messageEvent, this,
            [this, name](const QString& ch, const QString& nick, const QString& addr, short type, const QString& text) {
                if (eventSwitch(op::MessageEventSwitch))
                    emit messageEvent(name, ch, nick, addr, type, text);
            });
    connect(c, &IrcConnection::ctcpEvent, this,
            [this, name](const QString& ch, const QString& nick, const QString& addr, short type, const QString& text) {
                if (eventSwitch(op::CtcpEventSwitch))
                    emit ctcpMessageEvent(name, ch, nick, addr, type, text);
            });
    connect(c, &IrcConnection::happened, this, [this, name](Happening what, const QStringList& fields) {
        if (eventSwitch(op::IrcEventSwitch))
            emit ircEvent(name, kindOf(what), wordsOf(fields));
    });
    connect(c, &IrcConnection::numericEvent, this, [this, name](int numeric, const QString& message) {
        if (eventSwitch(op::NumericEventSwitch))
            emit numericMessageEvent(name, numeric, message);
    });
    // Moving the unique_ptr leaves the IrcConnection at the same address, so c and the connections
    // made above stay valid.
    m_servers.push_back(std::move(s));
    return int(m_servers.size());
}

// Only settings with autoconnect are opened. Settings added through operation 30 have it cleared.
void KavoriIrc::connectAutomatic() {
    for (Server& s : m_servers)
        if (s.connection->config().autoconnect)
            s.connection->open();
}

// Each connection is asked to quit, whatever its state; quitNow decides what a closed one does.
void KavoriIrc::quitAll(const QString& reason) {
    for (Server& s : m_servers)
        s.connection->quitNow(reason);
}

// 1-based: 1 is m_servers[0]. Zero, a negative number or one above the count gives null.
IrcConnection* KavoriIrc::connectionAt(int number) const {
    return number >= 1 && size_t(number) <= m_servers.size() ? m_servers[size_t(number - 1)].connection.get() : nullptr;
}

// Switch properties are numbered from 1, so property p reads m_switches[p - 1]. The flag is read
// only when isEventSwitch accepts p.
bool KavoriIrc::eventSwitch(int property) const { return isEventSwitch(property) && m_switches[size_t(property - 1)]; }

// On a refusal the value is 0 and the error and message go back to the caller. No switch changes.
InvokeResult KavoriIrc::put(int dispId, const QVariant& value) {
    if (const Refusal r = refusalOfPut(dispId, value); r.error)
        return {i32(0), r.error, r.message};
    // Reached only once refusalOfPut finds nothing wrong with dispId and value.
    m_switches[size_t(dispId - 1)] = value.toBool();
    return {i32(0), nullptr, QString()};
}

// The args are written back in place by run. On a refusal run is never called, so args are left as
// they came.
InvokeResult KavoriIrc::invoke(int dispId, QVariantList& args) {
    if (const Refusal r = refusalOfInvoke(dispId, args); r.error)
        return {i32(0), r.error, r.message};
    return {run(dispId, args), nullptr, QString()};
}

// The first switch handles the operations that take no server number. Those that return go no
// further, and the rest fall through to the server part below.
QVariant KavoriIrc::run(int dispId, QVariantList& a) {
    // Invoking a switch property reads its current state.
    if (isEventSwitch(dispId))
        return QVariant(eventSwitch(dispId));

    switch (dispId) {
    case op::Version: a[0] = version(); return i32(0);
    // Returns the 1-based number of the first setting with that exact name, or 0 when no setting
    // has it.
    case op::FindServer:
        for (size_t i = 0; i < m_servers.size(); ++i)
            if (m_servers[i].connection->config().name == a[0].toString())
                return i32(int(i) + 1);
        return i32(0);
    case op::ShowClient:
    // Only a flag is kept. Operation 34 with server 0 reads it back.
    case op::HideClient: m_clientShown = dispId == op::ShowClient; return i32(0);
    case op::ServerCount: return i32(int(m_servers.size()));
    case op::ServerName: {
        // Server number in a[0]; the name is written to a[1].
        IrcConnection* c = connectionAt(a[0].toInt());
        if (!c)
            return truth(false);
        a[1] = c->config().name;
        return truth(true);
    }
    case op::ServerList: {
        QStringList names;
        for (const Server& s : std::as_const(m_servers))
            names << s.connection->config().name;
        return list(names, a[0], a[1]);
    }
    // Validates every field before it changes anything. Then it either updates the setting with
    // that name or adds a new one.
    case op::ServerData: {
        // SetName, Server, port, Nick, Password, RealName, Email, flg.
        // flg bit 0 asks for TLS; the Email's part before "@" is the user name.
        const QString name = a[0].toString(), host = a[1].toString(), nick = a[3].toString();
        const int port = a[2].toInt();
        if (!isMiddleParam(name) || !isMiddleParam(host) || !isMiddleParam(nick) || port < 1 || port > 65535 ||
            !isLineSafe(a[4].toString()) || !isLineSafe(a[5].toString()) || !isLineSafe(a[6].toString()))
            return i32(0);
        int number = 0;
        ServerConfig cfg;
        // The existing setting's number and its config are found by name. Starting from that
        // config keeps the fields set nowhere below, such as autoconnect.
        for (size_t i = 0; i < m_servers.size(); ++i) {
            if (m_servers[i].connection->config().name == name) {
                number = int(i) + 1;
                cfg = m_servers[i].connection->config();
            }
        }
        cfg.name = name;
        cfg.host = host;
        cfg.port = port;
        cfg.nick = nick;
        cfg.password = a[4].toString();
        // An empty RealName falls back to the nick.
        cfg.realname = a[5].toString().isEmpty() ? nick : a[5].toString();
        // section keeps what comes before the first '@', so "bob@host" gives "bob". When that
        // fails isValidUser, the nick is used.
        const QString user = a[6].toString().section(QLatin1Char('@'), 0, 0);
        cfg.user = isValidUser(user) ? user : nick;
        // Only bit 0 counts: flg 3 turns TLS on, and flg 2 turns it off.
        cfg.tls = (a[7].toInt() & 1) != 0;
        // The same rules as the settings file: a 1 MB host or a nick no
        // server takes is refused here too.
        if (problemWith(cfg))
            return i32(0);
        // A new setting is never opened automatically. Its number is the new server count.
        if (number == 0) {
            cfg.autoconnect = false;
            return i32(addServer(cfg));
        }
        // An existing setting keeps its number; its connection gets the new config.
        m_servers[size_t(number - 1)].connection->setConfig(cfg);
        return i32(number);
    }
    // Server 0 asks about the client window. Any other number breaks out and is answered per
    // server below.
    case op::IsWindowShown:
        if (a[0].toInt() == 0)
            return truth(m_clientShown);
        break;
    default: break;
    }

    // Every other operation names a server by its number first.
    IrcConnection* c = connectionAt(a[0].toInt());
    if (!c)
        return ok(false);
    // Same index as c, for the per-server window flag and variables.
    Server& s = m_servers[size_t(a[0].toInt() - 1)];
    switch (dispId) {
    case op::Connect: c->open(); return ok(true);
    case op::Disconnect: return ok(c->close());
    case op::ShowServerWindow:
    case op::HideServerWindow: s.windowShown = dispId == op::ShowServerWindow; return i32(0);
    case op::IsWindowShown: return truth(s.windowShown);
    // Two reserved names are read live from the connection, the lag as a decimal string of
    // milliseconds. Every other name comes from this server's variable map, through lookup.
    case op::GetVariable: {
        const QString name = a[1].toString();
        if (name == QLatin1String(words::InitNick)) {
            a[2] = c->nick();
            return ok(true);
        }
        if (name == QLatin1String(words::Lag)) {
            a[2] = QString::number(c->lagMs());
            return ok(true);
        }
        return lookup(s.variables, name, a[2]);
    }
    // Setting the reserved nick name asks the server for a nick change and stores nothing. Any
    // other name is stored in the map and replaces an earlier value.
    case op::SetVariable:
        if (a[1].toString() == QLatin1String(words::InitNick))
            return ok(isValidNick(a[2].toString()) && c->changeNick(a[2].toString()));
        s.variables.insert(a[1].toString(), a[2].toString());
        return ok(true);
    case op::Join: return ok(c->join(a[1].toString()));
    case op::Part: return ok(c->part(a[1].toString()));
    // A text that starts with one '/' is run as a command line, not sent as a message, even for
    // Notice.
    case op::PrivMessage:
    case op::Notice: {
        const QString target = a[1].toString(), text = a[2].toString();
        const bool notice = dispId == op::Notice;
        // "//text" sends "/text" as it stands; "/CMD ..." is a command line.
        if (text.startsWith(QLatin1String("//")))
            return ok(c->sendMessage(target, text.mid(1), notice));
        if (text.startsWith(QLatin1Char('/')))
            return ok(c->sendCommandLine(target, text));
        return ok(c->sendMessage(target, text, notice));
    }
    case op::Nick: return ok(isValidNick(a[1].toString()) && c->changeNick(a[1].toString()));
    case op::Away: return ok(c->setAway(a[1].toString()));
    case op::Back: return ok(c->setBack());
    // The console entry is listed first, ahead of the channels the connection reports.
    case op::ChannelList: {
        // The client's console window of each server comes first.
        return list(QStringList{QLatin1String(words::Console)} + c->channels(), a[1], a[2]);
    }
    // When users gives no list, the result is ok(false) and the out arguments are left alone.
    case op::ChannelUsers: {
        const std::optional<QStringList> users = c->users(a[1].toString());
        if (!users)
            return ok(false);
        return list(*users, a[2], a[3]);
    }
    // a[2] is always cleared. The result is true only for the two window commands, whose text must
    // match exactly.
    case op::ExecScript: {
        // No script engine: only the window commands, which need no window here.
        const QString script = a[1].toString();
        a[2] = QString();
        return ok(script == QLatin1String(words::RestoreWindowCommand) ||
                  script == QLatin1String(words::ActivateWindowCommand));
    }
    // The nick or mask must pass isMiddleParam. A non-zero a[2] turns ignoring on, and zero turns
    // it off.
    case op::Ignore:
        if (!isMiddleParam(a[1].toString()))
            return ok(false);
        c->setIgnored(a[1].toString(), a[2].toInt() != 0);
        return ok(true);
    default:
        // The script operations (31, 32, 36 to 42): there is no script engine.
        return i32(0);
    }
}

// %1 and %2 come from a default Timing, not from m_timing, because the method is static. A
// ctcpReplyIntervalMs of 2500 would show as 2.5 s.
QString KavoriIrc::help() {
    return QStringLiteral("Operations (Invoke(i dispId, av args) -> (v result, av args); n = the\n"
                          "setting's number from operation 9):\n"
                          "  1-6 (Put) switch MessageEvent, CTCPMessageEvent, IRCEvent, ScriptEvent,\n"
                          "      NumericMessageEvent, KavoriEvent on or off\n"
                          "  7 version   8 connect(n)   9 lookup(name)   12 disconnect(n) (QUIT;\n"
                          "      through WeeChat or ZNC it only leaves the proxy, which stays on)\n"
                          "  10, 11 show/hide and 13, 14 show/hide a server's window, 34 is it shown:\n"
                          "      kept as flags, there is no window\n"
                          "  15 count   16 name of n   26 names   30 add or change a setting\n"
                          "      (flg bit 0 = TLS; the part of Email before @ is the user name)\n"
                          "  17, 18 variables; $initnick is the nick in use, $lag the last lag in ms\n"
                          "  19 JOIN, 28 PART, 23 NICK, 24 AWAY, 25 back, 27 joined channels (first\n"
                          "      *Console*), 29 a channel's users (@op +voice ...), 35 ignore a nick\n"
                          "      or a mask nick!user@host with * and ?\n"
                          "  21 PRIVMSG, 22 NOTICE to a channel or nick; long texts are split. A text\n"
                          "      starting with / is a command line: /MODE, /ME, /JOIN, /PART, /NICK,\n"
                          "      /TOPIC, /KICK, /MSG, /NOTICE, /QUOTE (/RAW); // sends a text that\n"
                          "      starts with /. Unknown commands give 0.\n"
                          "  33 \"/nicon\" and \"/active\" succeed; 31, 32, 36-42 (scripts): 0, there\n"
                          "      is no script engine\n"
                          "Results are 0 when the server is not connected and registered, when a\n"
                          "text holds CR, LF or NUL, or when the send queue (%1 lines) is full:\n"
                          "then nothing is sent. A character the server's charset cannot hold is\n"
                          "sent as '?'.\n"
                          "\n"
                          "Events:\n"
                          "  MessageEvent(setting, channel, nick, user@host, type, text): type 0\n"
                          "      channel message, 1 private message, 2 channel notice, 3 private\n"
                          "      notice; a private message's channel is the sender's nick; the user's\n"
                          "      own lines come with an empty nick and address.\n"
                          "  CTCPMessageEvent: the same arguments, text \"VERSION\", \"PING 123\"...;\n"
                          "      type 0/1 a request, 2/3 a reply. VERSION, PING and TIME are answered,\n"
                          "      at most one answer per %2 s.\n"
                          "  NumericMessageEvent(setting, number, the parameters after the nick)\n"
                          "  KavoriEvent(setting, tp, data): connecting \"host:port\", connected\n"
                          "      host, registered nick, disconnected reason, reconnecting delay-ms\n"
                          "  IRCEvent(setting, kind, words), words separated by single spaces:\n"
                          "      4 NICK     old new\n"
                          "      5 JOIN     nick user@host channel\n"
                          "      8 TOPIC    nick user@host channel topic...\n"
                          "      9 NAMES    channel names... (353, with @ and + prefixes)\n"
                          "      10 PART    nick user@host channel reason...\n"
                          "      11 QUIT    nick user@host reason...\n"
                          "      12 MODE    setter target modes arguments...\n"
                          "      14 KICK    kicker channel victim reason...\n"
                          "      18 INVITE  nick user@host channel\n"
                          "      22 ACTION  nick user@host channel text... (private: channel = nick)\n"
                          "      24 ISON    nicks online... (303)\n"
                          "      25 WHOIS   nick user@host realname... (311)\n"
                          "      27 WHO     channel nick user@host server flags realname... (352)\n")
        .arg(Timing().maxQueuedLines)
        .arg(Timing().ctcpReplyIntervalMs / 1000.0);
}

} // namespace irc
