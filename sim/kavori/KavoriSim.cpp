#include "KavoriSim.h"

#include "KavoriApplicationAdaptor.h"
#include "Operations.h"
#include "ValueText.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTimer>

namespace kavorisim {
namespace {

using namespace host;

// Argument types of each operation, as the client's type library declares
// them; properties 1..6 are read with no argument.
// The argument types the client takes for an operation; null for none.
const char* signatureOf(int dispId) {
    const Operation* o = findOperation(dispId);
    return o ? o->args : nullptr;
}

char typeLetter(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::QString: return 's';
    case QMetaType::Short: return 'n';
    case QMetaType::Int: return 'i';
    case QMetaType::Bool: return 'b';
    default: return '?';
    }
}

QString signatureOfArgs(const QVariantList& args) {
    QString sig;
    for (const QVariant& v : args)
        sig += QLatin1Char(typeLetter(v));
    return sig;
}

QVariant i32(int v) { return QVariant::fromValue<int>(v); }
QVariant ok(bool v) { return i32(v ? 1 : 0); }
QVariant truth(bool v) { return i32(v ? -1 : 0); }

} // namespace

KavoriSim::KavoriSim(QObject* parent) : QObject(parent), m_adaptor(new ApplicationAdaptor(this)) {}

KavoriSim::~KavoriSim() = default;

QString KavoriSim::version() { return QStringLiteral("kavori-sim 1.0"); }

int KavoriSim::indexOf(const QString& name) const {
    for (int i = 0; i < m_servers.size(); ++i)
        if (m_servers.at(i).name == name)
            return i;
    return -1;
}

ServerSetting* KavoriSim::serverAt(int number) {
    if (number < 1 || number > m_servers.size())
        return nullptr;
    return &m_servers[number - 1];
}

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

bool KavoriSim::removeServer(const QString& name) {
    const int i = indexOf(name);
    if (i < 0)
        return false;
    m_servers.removeAt(i);
    return true;
}

bool KavoriSim::addChannel(const QString& server, const QString& channel) {
    const int i = indexOf(server);
    if (i < 0 || m_servers.at(i).channels.contains(channel))
        return false;
    m_servers[i].channels.append(channel);
    return true;
}

bool KavoriSim::removeChannel(const QString& server, const QString& channel) {
    const int i = indexOf(server);
    return i >= 0 && m_servers[i].channels.removeAll(channel) > 0;
}

QString KavoriSim::channelList(const ServerSetting& s) const {
    QStringList all{QStringLiteral("*Console*")};
    all += s.channels;
    return all.join(QLatin1Char(' '));
}

bool KavoriSim::eventSwitch(int property) const {
    return property >= 1 && property <= 6 && m_switches[size_t(property - 1)];
}

bool KavoriSim::raiseKavoriEvent(const QString& settingNM, const QString& tp, const QVariant& vaData) {
    if (!eventSwitch(op::KavoriEventSwitch))
        return false;
    emit m_adaptor->KavoriEvent(settingNM, tp, QDBusVariant(vaData));
    return true;
}

bool KavoriSim::raiseMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                                  const QString& address, short messageType, const QString& text) {
    if (!eventSwitch(op::MessageEventSwitch))
        return false;
    emit m_adaptor->MessageEvent(settingNM, channel, nick, address, messageType, text);
    return true;
}

bool KavoriSim::raiseCTCPMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                                      const QString& address, short messageType, const QString& text) {
    if (!eventSwitch(op::CtcpEventSwitch))
        return false;
    emit m_adaptor->CTCPMessageEvent(settingNM, channel, nick, address, messageType, text);
    return true;
}

bool KavoriSim::raiseIRCEvent(const QString& settingNM, int kindCode, const QString& reValue) {
    if (!eventSwitch(op::IrcEventSwitch))
        return false;
    emit m_adaptor->IRCEvent(settingNM, kindCode, reValue);
    return true;
}

bool KavoriSim::raiseScriptEvent(const QString& settingNM, short eventType, const QString& serviceNM,
                                 const QString& funcNM, const QString& reValue) {
    if (!eventSwitch(op::ScriptEventSwitch))
        return false;
    emit m_adaptor->ScriptEvent(settingNM, eventType, serviceNM, funcNM, reValue);
    return true;
}

bool KavoriSim::raiseNumericMessageEvent(const QString& settingNM, int numeric, const QString& message) {
    if (!eventSwitch(op::NumericEventSwitch))
        return false;
    emit m_adaptor->NumericMessageEvent(settingNM, numeric, message);
    return true;
}

void KavoriSim::failOperation(int dispId, int times) {
    if (times == 0)
        m_failures.remove(dispId);
    else
        m_failures.insert(dispId, times);
}

void KavoriSim::stallOperation(int dispId, int ms) {
    if (ms <= 0)
        m_stalls.remove(dispId);
    else
        m_stalls.insert(dispId, ms);
}

void KavoriSim::overrideResult(int dispId, const QVariant& result) { m_overrides.insert(dispId, result); }

void KavoriSim::log(const QString& line) {
    if (m_log.size() >= MaxLogLines)
        m_log.remove(0, m_log.size() - MaxLogLines + 1);
    m_log.append(line);
}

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
    QString line = QStringLiteral("Invoke %1").arg(dispId);
    for (const QVariant& v : args)
        line += QLatin1Char(' ') + renderValue(v);
    log(line);

    outArgs = args;
    const char* expected = signatureOf(dispId);
    if (!expected) {
        sendErrorReply(QLatin1String(errors::UnknownOperation), QStringLiteral("no operation %1").arg(dispId));
        return QDBusVariant(i32(0));
    }
    const QString got = signatureOfArgs(args);
    if (got != QLatin1String(expected)) {
        sendErrorReply(QLatin1String(errors::BadArguments),
                       QStringLiteral("operation %1 takes (%2), got (%3)").arg(dispId).arg(QLatin1String(expected), got));
        return QDBusVariant(i32(0));
    }
    if (takeFailure(dispId)) {
        sendErrorReply(QLatin1String(errors::Failed), QStringLiteral("operation %1 failed on request").arg(dispId));
        return QDBusVariant(i32(0));
    }

    QVariant result = run(dispId, outArgs);
    if (const auto it = m_overrides.constFind(dispId); it != m_overrides.constEnd())
        result = it.value();

    const auto stall = m_stalls.constFind(dispId);
    if (stall != m_stalls.constEnd() || m_stalls.contains(0)) {
        const int ms = stall != m_stalls.constEnd() ? stall.value() : m_stalls.value(0);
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
    if (dispId < op::MessageEventSwitch || dispId > op::KavoriEventSwitch) {
        sendErrorReply(QLatin1String(errors::UnknownOperation), QStringLiteral("no property %1").arg(dispId));
        return;
    }
    if (value.variant().metaType().id() != QMetaType::Bool) {
        sendErrorReply(QLatin1String(errors::BadArguments),
                       QStringLiteral("property %1 takes (b), got (%2)").arg(dispId).arg(QLatin1Char(typeLetter(value.variant()))));
        return;
    }
    if (takeFailure(dispId)) {
        sendErrorReply(QLatin1String(errors::Failed), QStringLiteral("property %1 failed on request").arg(dispId));
        return;
    }
    m_switches[size_t(dispId - 1)] = value.variant().toBool();
    emit switchesChanged();
}

// Runs one operation whose arguments have the right types; a writes back.
QVariant KavoriSim::run(int dispId, QVariantList& a) {
    if (dispId >= op::MessageEventSwitch && dispId <= op::KavoriEventSwitch)
        return QVariant(eventSwitch(dispId));

    switch (dispId) {
    case op::Version:
        a[0] = version();
        return i32(0);
    case op::FindServer:
        return i32(indexOf(a[0].toString()) + 1);
    case op::ShowClient:
    case op::HideClient:
        m_clientShown = dispId == op::ShowClient;
        return i32(0);
    case op::ServerCount:
        return i32(int(m_servers.size()));
    case op::ServerName: {
        ServerSetting* s = serverAt(a[0].toInt());
        if (!s)
            return truth(false);
        a[1] = s->name;
        return truth(true);
    }
    case op::ServerList: {
        QStringList names;
        for (const ServerSetting& s : std::as_const(m_servers))
            names << s.name;
        a[0] = names.join(QLatin1Char(' '));
        a[1] = i32(int(names.size()));
        return ok(true);
    }
    case op::ServerData: {
        const QString name = a[0].toString();
        if (!isValidName(name))
            return ok(false);
        addServer(name, a[3].toString());
        ServerSetting& s = m_servers[indexOf(name)];
        s.host = a[1].toString();
        s.port = a[2].toInt();
        return i32(indexOf(name) + 1);
    }
    case op::IsWindowShown:
        if (a[0].toInt() == 0)
            return truth(m_clientShown);
        break;
    default:
        break;
    }

    // Every other operation names a server by its number first.
    ServerSetting* s = serverAt(a[0].toInt());
    if (!s)
        return ok(false);
    switch (dispId) {
    case op::Connect:
        s->connected = true;
        return ok(true);
    case op::Disconnect: {
        const bool was = s->connected;
        s->connected = false;
        return ok(was);
    }
    case op::ShowServerWindow:
    case op::HideServerWindow:
        s->windowShown = dispId == op::ShowServerWindow;
        return i32(0);
    case op::IsWindowShown:
        return truth(s->windowShown);
    case op::GetVariable: {
        const QString name = a[1].toString();
        if (name == QLatin1String("$initnick")) {
            a[2] = s->nick;
            return ok(true);
        }
        const auto it = s->variables.constFind(name);
        if (it == s->variables.constEnd())
            return ok(false);
        a[2] = it.value();
        return ok(true);
    }
    case op::SetVariable:
        if (a[1].toString() == QLatin1String("$initnick"))
            s->nick = a[2].toString();
        else
            s->variables.insert(a[1].toString(), a[2].toString());
        return ok(true);
    case op::Join:
        if (!s->channels.contains(a[1].toString()))
            s->channels.append(a[1].toString());
        return ok(true);
    case op::Part:
        return ok(s->channels.removeAll(a[1].toString()) > 0);
    case op::PrivMessage: {
        // The client shows the user's own line as a chat event without a
        // nick; raised after the reply, as a real client would.
        const QString name = s->name, channel = a[1].toString(), text = a[2].toString();
        QMetaObject::invokeMethod(
            this, [this, name, channel, text] { raiseMessageEvent(name, channel, QString(), QString(), 0, text); },
            Qt::QueuedConnection);
        return ok(true);
    }
    case op::Notice:
        return ok(true);
    case op::Nick:
        s->nick = a[1].toString();
        return ok(true);
    case op::Away:
        s->away = true;
        s->awayMessage = a[1].toString();
        return ok(true);
    case op::Back: {
        const bool was = s->away;
        s->away = false;
        return ok(was);
    }
    case op::ChannelList:
        a[1] = channelList(*s);
        a[2] = i32(int(s->channels.size()) + 1);
        return ok(true);
    case op::ChannelUsers:
        if (!s->channels.contains(a[1].toString()))
            return ok(false);
        a[2] = s->nick;
        a[3] = i32(1);
        return ok(true);
    case op::RegScriptFunc:
        s->scriptFuncs.insert(a[2].toString(), a[1].toString());
        return ok(true);
    case op::DelScriptFunc:
        return ok(s->scriptFuncs.remove(a[1].toString()) > 0);
    case op::ExecScript:
        a[2] = QString();
        return ok(true);
    case op::Ignore:
        s->ignored.insert(a[1].toString(), a[2].toInt() != 0);
        return ok(true);
    case op::DelScript: {
        const QString service = a[1].toString();
        const bool had = s->scripts.remove(service) + s->scriptFiles.remove(service) > 0;
        return ok(had);
    }
    case op::RegScriptFile:
        s->scriptFiles.insert(a[2].toString(), a[1].toString());
        return ok(true);
    case op::CheckServiceName: {
        const QString service = a[1].toString();
        return truth(s->scripts.contains(service) || s->scriptFiles.contains(service));
    }
    case op::ServiceNameOfFile:
        for (auto it = s->scriptFiles.constBegin(); it != s->scriptFiles.constEnd(); ++it) {
            if (it.value() == a[1].toString()) {
                a[2] = it.key();
                return ok(true);
            }
        }
        return ok(false);
    case op::ScriptFileOfService: {
        const auto it = s->scriptFiles.constFind(a[1].toString());
        if (it == s->scriptFiles.constEnd())
            return ok(false);
        a[2] = it.value();
        return ok(true);
    }
    case op::RegScript:
        s->scripts.insert(a[2].toString(), a[1].toString());
        return ok(true);
    case op::RegScriptInParts: {
        const int part = a[1].toInt(), total = a[2].toInt();
        const QString service = a[4].toString();
        if (part < 1 || part > total)
            return ok(false);
        QString& sofar = s->partialScripts[service];
        if (part == 1)
            sofar.clear();
        sofar += a[3].toString();
        if (part == total)
            s->scripts.insert(service, s->partialScripts.take(service));
        return ok(true);
    }
    default:
        return i32(0);
    }
}

} // namespace kavorisim
