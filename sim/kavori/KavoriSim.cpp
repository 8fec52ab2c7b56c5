/*
 * Keeps the client's state in memory and answers the automation object's calls that arrive through
 * the adaptor's Invoke and Put. Invoke logs each call and refuses badly typed arguments. It then
 * applies injected failures, runs the operation from one of two static tables, and finally applies
 * any result override and stall. Put follows the same log, refusal and failure steps before it
 * writes an event switch. The control interface and the scenario change the same server list and
 * raise events through raiseEvent, which emits on the adaptor only while the matching switch is
 * on. Calls address server settings by 1-based number, and the state methods address them by name.
 */
#include "KavoriSim.h"

#include "KavoriApplicationAdaptor.h"
#include "Constants.h"
#include "Operations.h"
#include "ValueText.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTimer>

namespace kavorisim {
namespace {

using namespace host;
using namespace host::result;

} // namespace

// raiseEvent emits the client's signals through this adaptor.
KavoriSim::KavoriSim(QObject* parent) : QObject(parent), m_adaptor(new ApplicationAdaptor(this)) {}

KavoriSim::~KavoriSim() = default;

QString KavoriSim::version() { return QString::fromLatin1(tolvane::kKavoriSimVersion); }

// Linear search by exact, case-sensitive name. It answers the 0-based index, or -1 when the name
// is absent, and callers add one to get the client's 1-based number.
int KavoriSim::indexOf(const QString& name) const {
    for (int i = 0; i < m_servers.size(); ++i)
        if (m_servers.at(i).name == name)
            return i;
    return -1;
}

// Numbers are 1-based, as the client counts them. With two settings, 2 gives m_servers[1], while 0
// or 3 give null, which the operations answer with a false result.
ServerSetting* KavoriSim::serverAt(int number) {
    if (number < 1 || number > m_servers.size())
        return nullptr;
    return &m_servers[number - 1];
}

// A known name keeps its place, channels and other fields and only takes the new nick, answering
// false. A new name is appended, so its number is the old count plus one.
bool KavoriSim::addServer(const QString& name, const QString& nick) {
    const int i = indexOf(name);
    if (i >= 0) {
        m_servers[i].nick = nick;
        return false;
    }
    ServerSetting s;
    s.name = name;
    s.nick = nick;
    m_servers.append(s);
    return true;
}

// Removing a setting shifts the later settings down, so their numbers drop by one.
bool KavoriSim::removeServer(const QString& name) {
    const int i = indexOf(name);
    if (i < 0)
        return false;
    m_servers.removeAt(i);
    return true;
}

// Channels keep their order of addition; the console entry is never stored here, because
// channelList puts it in front.
bool KavoriSim::addChannel(const QString& server, const QString& channel) {
    const int i = indexOf(server);
    if (i < 0 || m_servers.at(i).channels.contains(channel))
        return false;
    m_servers[i].channels.append(channel);
    return true;
}

// removeAll drops every copy, so the answer is true when at least one was listed, and false for an
// unknown server.
bool KavoriSim::removeChannel(const QString& server, const QString& channel) {
    const int i = indexOf(server);
    return i >= 0 && m_servers[i].channels.removeAll(channel) > 0;
}

// The console word comes first, followed by the stored channels in order, e.g. console, #a, #b.
QStringList KavoriSim::channelList(const ServerSetting& s) const {
    return QStringList{QString::fromLatin1(host::words::Console)} + s.channels;
}

// The range check comes first because m_switches is indexed by property - 1; a property outside
// the switches reads as off instead of being used as an index.
bool KavoriSim::eventSwitch(int property) const { return isEventSwitch(property) && m_switches[size_t(property - 1)]; }

bool KavoriSim::raiseEvent(int property, const QVariantList& a) {
    if (!eventSwitch(property))
        return false;
    // a.value(i) gives an empty QVariant for a missing index, so a short list raises the event
    // with empty text and zero numbers instead of reading out of range.
    const auto text = [&a](int i) { return a.value(i).toString(); };
    switch (property) {
    case op::KavoriEventSwitch: emit m_adaptor->KavoriEvent(text(0), text(1), QDBusVariant(a.value(2))); break;
    case op::MessageEventSwitch:
        emit m_adaptor->MessageEvent(text(0), text(1), text(2), text(3), a.value(4).value<short>(), text(5));
        break;
    case op::CtcpEventSwitch:
        emit m_adaptor->CTCPMessageEvent(text(0), text(1), text(2), text(3), a.value(4).value<short>(), text(5));
        break;
    case op::IrcEventSwitch: emit m_adaptor->IRCEvent(text(0), a.value(1).toInt(), text(2)); break;
    case op::ScriptEventSwitch:
        emit m_adaptor->ScriptEvent(text(0), a.value(1).value<short>(), text(2), text(3), text(4));
        break;
    case op::NumericEventSwitch: emit m_adaptor->NumericMessageEvent(text(0), a.value(1).toInt(), text(2)); break;
    }
    return true;
}

// A count of 0 drops the entry, and any other count replaces an earlier one for the same dispId.
// takeFailure never removes a negative count.
void KavoriSim::failOperation(int dispId, int times) {
    if (times == 0)
        m_failures.remove(dispId);
    else
        m_failures.insert(dispId, times);
}

// Zero or a negative delay removes the stall, so the call is answered at once again.
void KavoriSim::stallOperation(int dispId, int ms) {
    if (ms <= 0)
        m_stalls.remove(dispId);
    else
        m_stalls.insert(dispId, ms);
}

// Replaces any earlier override for the same dispId; it stays in force until clearOverrides.
void KavoriSim::overrideResult(int dispId, const QVariant& result) { m_overrides.insert(dispId, result); }

// Trims the oldest lines first so that exactly MaxLogLines remain after the append: at 100000
// lines one is dropped, and the new line makes 100000 again.
void KavoriSim::log(const QString& line) {
    if (m_log.size() >= MaxLogLines)
        m_log.remove(0, m_log.size() - MaxLogLines + 1);
    m_log.append(line);
}

// The operation's own entry is consumed before the entry for 0 (every operation), so each failing
// call spends only one count. A positive count is decremented and erased at zero: times 2 fails
// two calls and lets the third through. A negative count never changes, so it fails every call.
bool KavoriSim::takeFailure(int dispId) {
    for (int key : {dispId, 0}) {
        auto it = m_failures.find(key);
        if (it == m_failures.end())
            continue;
        if (it.value() > 0 && --it.value() == 0)
            m_failures.erase(it);
        return true;
    }
    return false;
}

QDBusVariant KavoriSim::Invoke(int dispId, const QVariantList& args, QVariantList& outArgs) {
    // The line is logged before the refusal and failure checks, so refused and failed calls still
    // appear in CallLog.
    QString line = QStringLiteral("Invoke %1").arg(dispId);
    for (const QVariant& v : args)
        line += QLatin1Char(' ') + renderValue(v);
    log(line);

    // Out arguments start as copies of the inputs. Operations overwrite only the slots they
    // answer, and the rest go back unchanged.
    outArgs = args;
    if (const Refusal r = refusalOfInvoke(dispId, args); r.error) {
        // Once an error reply has been sent, Qt D-Bus does not send the returned value, so the
        // zero here is never seen by the caller.
        sendErrorReply(QLatin1String(r.error), r.message);
        return QDBusVariant(i32(0));
    }
    // Injected failures apply only to calls whose arguments passed the refusal check, and a failed
    // call changes no state.
    if (takeFailure(dispId)) {
        sendErrorReply(QLatin1String(errors::Failed), QStringLiteral("operation %1 failed on request").arg(dispId));
        return QDBusVariant(i32(0));
    }

    // The operation always runs, so its state changes and out arguments stand even when an
    // override replaces the result.
    QVariant result = run(dispId, outArgs);
    if (const auto it = m_overrides.constFind(dispId); it != m_overrides.constEnd())
        result = it.value();

    // A stall set for the dispId itself takes precedence over the one set for 0.
    const auto stall = m_stalls.constFind(dispId);
    if (stall != m_stalls.constEnd() || m_stalls.contains(0)) {
        const int ms = stall != m_stalls.constEnd() ? stall.value() : m_stalls.value(0);
        // With a delayed reply, Qt D-Bus does not send the value returned below. The reply is
        // built now from the current result and out arguments, and the timer sends it later over
        // the same connection, so the state has already changed by the time the caller sees the
        // answer.
        setDelayedReply(true);
        const QDBusMessage reply =
            message().createReply({QVariant::fromValue(QDBusVariant(result)), QVariant::fromValue(outArgs)});
        QDBusConnection conn = connection();
        QTimer::singleShot(ms, this, [conn, reply]() mutable { conn.send(reply); });
    }
    return QDBusVariant(result);
}

void KavoriSim::Put(int dispId, const QDBusVariant& value) {
    log(QStringLiteral("Put %1 %2").arg(dispId).arg(renderValue(value.variant())));
    if (const Refusal r = refusalOfPut(dispId, value.variant()); r.error) {
        sendErrorReply(QLatin1String(r.error), r.message);
        return;
    }
    if (takeFailure(dispId)) {
        sendErrorReply(QLatin1String(errors::Failed), QStringLiteral("property %1 failed on request").arg(dispId));
        return;
    }
    // This line is reached only after refusalOfPut accepted the call. Property n is stored at
    // index n - 1, and switchesChanged lets a waiting scenario step re-check its switch.
    m_switches[size_t(dispId - 1)] = value.variant().toBool();
    emit switchesChanged();
}

// Runs one operation whose arguments have the right types; a writes back.
QVariant KavoriSim::run(int dispId, QVariantList& a) {
    // Reading one of the six switch properties through Invoke answers its current value.
    if (isEventSwitch(dispId))
        return QVariant(eventSwitch(dispId));
    // Client operations come first and need no server number.
    if (const ClientOperation run = clientOperations().value(dispId))
        return run(*this, a);
    const ServerOperation run = serverOperations().value(dispId);
    // Server operations carry the setting's 1-based number in the first argument. A number that
    // names no setting answers false without running anything, and a dispId found in neither table
    // answers zero.
    ServerSetting* s = serverAt(a[0].toInt());
    if (!s)
        return ok(false);
    return run ? run(*this, *s, a) : i32(0);
}

const QHash<int, KavoriSim::ClientOperation>& KavoriSim::clientOperations() {
    // Each entry reads its inputs from a and writes its answers back into the same list, which
    // Invoke returns as out arguments. FindServer answers the 1-based number, so an unknown name
    // gives 0.
    static const QHash<int, ClientOperation> table{
        {op::Version,
         [](KavoriSim&, QVariantList& a) {
             // The version string goes back in the first out argument, and the result itself is
             // zero.
             a[0] = version();
             return i32(0);
         }},
        {op::FindServer, [](KavoriSim& k, QVariantList& a) { return i32(k.indexOf(a[0].toString()) + 1); }},
        {op::ShowClient,
         [](KavoriSim& k, QVariantList&) {
             k.m_clientShown = true;
             return i32(0);
         }},
        {op::HideClient,
         [](KavoriSim& k, QVariantList&) {
             k.m_clientShown = false;
             return i32(0);
         }},
        {op::ServerCount, [](KavoriSim& k, QVariantList&) { return i32(int(k.m_servers.size())); }},
        {op::ServerName,
         [](KavoriSim& k, QVariantList& a) {
             // A bad number answers false and leaves a[1] as it was passed in.
             ServerSetting* s = k.serverAt(a[0].toInt());
             if (!s)
                 return truth(false);
             a[1] = s->name;
             return truth(true);
         }},
        {op::ServerList,
         [](KavoriSim& k, QVariantList& a) {
             QStringList names;
             for (const ServerSetting& s : std::as_const(k.m_servers))
                 names << s.name;
             // Names come in setting order, so position n in the list is setting number n.
             return list(names, a[0], a[1]);
         }},
        {op::ServerData,
         [](KavoriSim& k, QVariantList& a) {
             const QString name = a[0].toString();
             // An empty name or one with a space is refused before anything changes.
             if (!isValidName(name))
                 return ok(false);
             // An existing setting keeps its channels and scripts and only takes the new nick,
             // host and port. The answer is its 1-based number either way, e.g. 3 for the third
             // setting.
             k.addServer(name, a[3].toString());
             ServerSetting& s = k.m_servers[k.indexOf(name)];
             s.host = a[1].toString();
             s.port = a[2].toInt();
             return i32(k.indexOf(name) + 1);
         }},
        // Number 0 asks about the client's own window.
        {op::IsWindowShown,
         [](KavoriSim& k, QVariantList& a) {
             if (a[0].toInt() == 0)
                 return truth(k.m_clientShown);
             // Other numbers read that setting's window flag, and an unknown number answers false.
             const ServerSetting* s = k.serverAt(a[0].toInt());
             return s ? truth(s->windowShown) : ok(false);
         }},
    };
    return table;
}

const QHash<int, KavoriSim::ServerOperation>& KavoriSim::serverOperations() {
    // Each entry gets the setting named by the number in a[0]; its own arguments start at a[1].
    static const QHash<int, ServerOperation> table{
        {op::Connect,
         [](KavoriSim&, ServerSetting& s, QVariantList&) {
             s.connected = true;
             return ok(true);
         }},
        {op::Disconnect,
         [](KavoriSim&, ServerSetting& s, QVariantList&) {
             // Answers whether the setting was connected, so a second Disconnect answers false.
             const bool was = s.connected;
             s.connected = false;
             return ok(was);
         }},
        {op::ShowServerWindow,
         [](KavoriSim&, ServerSetting& s, QVariantList&) {
             s.windowShown = true;
             return i32(0);
         }},
        {op::HideServerWindow,
         [](KavoriSim&, ServerSetting& s, QVariantList&) {
             s.windowShown = false;
             return i32(0);
         }},
        {op::GetVariable,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             const QString name = a[1].toString();
             // The InitNick variable is the setting's nick field, so it follows Nick, AddServer
             // and SetVariable alike. Other names come from the variables map.
             if (name == QLatin1String(host::words::InitNick)) {
                 a[2] = s.nick;
                 return ok(true);
             }
             return lookup(s.variables, name, a[2]);
         }},
        {op::SetVariable,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // Writing InitNick changes the nick that GetVariable and ChannelUsers report.
             if (a[1].toString() == QLatin1String(host::words::InitNick))
                 s.nick = a[2].toString();
             else
                 s.variables.insert(a[1].toString(), a[2].toString());
             return ok(true);
         }},
        {op::Join,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // Joining a channel that is already listed changes nothing and still answers true.
             if (!s.channels.contains(a[1].toString()))
                 s.channels.append(a[1].toString());
             return ok(true);
         }},
        {op::Part,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) { return ok(s.channels.removeAll(a[1].toString()) > 0); }},
        // The client shows the user's own line as a chat event without a
        // nick; raised after the reply, as a real client would.
        {op::PrivMessage,
         [](KavoriSim& k, ServerSetting& s, QVariantList& a) {
             // Fields follow MessageEvent order: setting name, channel, empty nick and address,
             // message type 0, then the text. The event is raised only if the MessageEvent switch
             // is on when the queued call runs.
             const QVariantList event{
                 s.name, a[1].toString(), QString(), QString(), QVariant::fromValue<short>(0), a[2].toString()};
             QMetaObject::invokeMethod(
                 &k, [&k, event] { k.raiseEvent(op::MessageEventSwitch, event); }, Qt::QueuedConnection);
             return ok(true);
         }},
        {op::Notice, [](KavoriSim&, ServerSetting&, QVariantList&) { return ok(true); }},
        {op::Nick,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             s.nick = a[1].toString();
             return ok(true);
         }},
        {op::Away,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // Away stores the message; Back clears only the flag and leaves awayMessage as it
             // was.
             s.away = true;
             s.awayMessage = a[1].toString();
             return ok(true);
         }},
        {op::Back,
         [](KavoriSim&, ServerSetting& s, QVariantList&) {
             // Answers whether the user was away.
             const bool was = s.away;
             s.away = false;
             return ok(was);
         }},
        {op::ChannelList,
         [](KavoriSim& k, ServerSetting& s, QVariantList& a) { return list(k.channelList(s), a[1], a[2]); }},
        {op::ChannelUsers,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // Only a listed channel answers, and its users are just the own nick, with a count of
             // 1.
             if (!s.channels.contains(a[1].toString()))
                 return ok(false);
             a[2] = s.nick;
             a[3] = i32(1);
             return ok(true);
         }},
        {op::RegScriptFunc,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // Keyed by a[2], with a[1] as the value.
             s.scriptFuncs.insert(a[2].toString(), a[1].toString());
             return ok(true);
         }},
        {op::DelScriptFunc,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) { return ok(s.scriptFuncs.remove(a[1].toString()) > 0); }},
        {op::ExecScript,
         [](KavoriSim&, ServerSetting&, QVariantList& a) {
             // Executes nothing: it clears the result slot and answers true.
             a[2] = QString();
             return ok(true);
         }},
        {op::Ignore,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // Any nonzero flag ignores the name, while zero stores false instead of removing the
             // entry.
             s.ignored.insert(a[1].toString(), a[2].toInt() != 0);
             return ok(true);
         }},
        {op::DelScript,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // One service name clears both the script text and the file, answering true when
             // either of them held it.
             const QString service = a[1].toString();
             return ok(s.scripts.remove(service) + s.scriptFiles.remove(service) > 0);
         }},
        {op::RegScriptFile,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             s.scriptFiles.insert(a[2].toString(), a[1].toString());
             return ok(true);
         }},
        {op::CheckServiceName,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             const QString service = a[1].toString();
             // A service counts as known when it has either a script text or a script file.
             return truth(s.scripts.contains(service) || s.scriptFiles.contains(service));
         }},
        {op::ServiceNameOfFile,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // Scans in key order, so when two services share a file, the alphabetically first
             // service name answers.
             for (auto it = s.scriptFiles.constBegin(); it != s.scriptFiles.constEnd(); ++it) {
                 if (it.value() == a[1].toString()) {
                     a[2] = it.key();
                     return ok(true);
                 }
             }
             return ok(false);
         }},
        {op::ScriptFileOfService,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) { return lookup(s.scriptFiles, a[1].toString(), a[2]); }},
        {op::RegScript,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             s.scripts.insert(a[2].toString(), a[1].toString());
             return ok(true);
         }},
        {op::RegScriptInParts,
         [](KavoriSim&, ServerSetting& s, QVariantList& a) {
             // Parts are appended in arrival order, with no sequence check beyond the range. Part
             // 1 restarts the buffer, and part total moves the buffer into scripts. For example,
             // total 3 sending "ab", "cd" and "ef" stores "abcdef" and drops the partial entry.
             const int part = a[1].toInt(), total = a[2].toInt();
             const QString service = a[4].toString();
             // Part 0, or a part past total, answers false and leaves the buffer untouched.
             if (part < 1 || part > total)
                 return ok(false);
             QString& sofar = s.partialScripts[service];
             if (part == 1)
                 sofar.clear();
             sofar += a[3].toString();
             if (part == total)
                 s.scripts.insert(service, s.partialScripts.take(service));
             return ok(true);
         }},
    };
    return table;
}

} // namespace kavorisim
