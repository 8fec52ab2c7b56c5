#pragma once
// The IRC client's automation contract in numbers and names: operation
// (dispatch) identifiers, the error names of the binding, the D-Bus address
// of the client's object, the table of IRC event kinds and the words the
// client gives a meaning of its own. Header-only so the stand-in and
// kavori-irc share it without linking the host.

#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVariant>
#include <QVariantList>

namespace host {

namespace op {
// Write-only boolean properties that switch the client's events on.
inline constexpr int MessageEventSwitch = 1;
inline constexpr int CtcpEventSwitch = 2;
inline constexpr int IrcEventSwitch = 3;
inline constexpr int ScriptEventSwitch = 4;
inline constexpr int NumericEventSwitch = 5;
inline constexpr int KavoriEventSwitch = 6;

inline constexpr int Version = 7;
inline constexpr int Connect = 8;
inline constexpr int FindServer = 9; // setting name -> server number
inline constexpr int ShowClient = 10;
inline constexpr int HideClient = 11;
inline constexpr int Disconnect = 12;
inline constexpr int ShowServerWindow = 13;
inline constexpr int HideServerWindow = 14;
inline constexpr int ServerCount = 15;
inline constexpr int ServerName = 16; // reports success as -1
inline constexpr int GetVariable = 17;
inline constexpr int SetVariable = 18;
inline constexpr int Join = 19;
inline constexpr int Unused = 20; // never called; the client rejects it
inline constexpr int PrivMessage = 21;
inline constexpr int Notice = 22;
inline constexpr int Nick = 23;
inline constexpr int Away = 24;
inline constexpr int Back = 25;
inline constexpr int ServerList = 26;
inline constexpr int ChannelList = 27;
inline constexpr int Part = 28;
inline constexpr int ChannelUsers = 29;
inline constexpr int ServerData = 30;
inline constexpr int RegScriptFunc = 31;
inline constexpr int DelScriptFunc = 32;
inline constexpr int ExecScript = 33;
inline constexpr int IsWindowShown = 34;
inline constexpr int Ignore = 35;
inline constexpr int DelScript = 36;
inline constexpr int RegScriptFile = 37;
inline constexpr int CheckServiceName = 38;
inline constexpr int ServiceNameOfFile = 39;
inline constexpr int ScriptFileOfService = 40;
inline constexpr int RegScript = 41;
inline constexpr int RegScriptInParts = 42;

inline constexpr int Last = 42;
} // namespace op

// Each operation once: its number, its name (as logs and tests call it) and
// the automation types of its arguments in order: s text, n 16-bit, i 32-bit,
// b boolean. The event switches are properties written with one boolean;
// Unused (20) is no operation of the client and is not listed.
struct Operation {
    int id;
    const char* name;
    const char* args;
};

inline constexpr Operation kOperations[] = {
    {op::MessageEventSwitch, "MessageEventSwitch", ""},
    {op::CtcpEventSwitch, "CtcpEventSwitch", ""},
    {op::IrcEventSwitch, "IrcEventSwitch", ""},
    {op::ScriptEventSwitch, "ScriptEventSwitch", ""},
    {op::NumericEventSwitch, "NumericEventSwitch", ""},
    {op::KavoriEventSwitch, "KavoriEventSwitch", ""},
    {op::Version, "Version", "s"},
    {op::Connect, "Connect", "i"},
    {op::FindServer, "FindServer", "s"},
    {op::ShowClient, "ShowClient", ""},
    {op::HideClient, "HideClient", ""},
    {op::Disconnect, "Disconnect", "i"},
    {op::ShowServerWindow, "ShowServerWindow", "i"},
    {op::HideServerWindow, "HideServerWindow", "i"},
    {op::ServerCount, "ServerCount", ""},
    {op::ServerName, "ServerName", "is"},
    {op::GetVariable, "GetVariable", "iss"},
    {op::SetVariable, "SetVariable", "iss"},
    {op::Join, "Join", "is"},
    {op::PrivMessage, "PrivMessage", "iss"},
    {op::Notice, "Notice", "iss"},
    {op::Nick, "Nick", "is"},
    {op::Away, "Away", "is"},
    {op::Back, "Back", "i"},
    {op::ServerList, "ServerList", "si"},
    {op::ChannelList, "ChannelList", "isi"},
    {op::Part, "Part", "is"},
    {op::ChannelUsers, "ChannelUsers", "issi"},
    {op::ServerData, "ServerData", "ssissssn"},
    {op::RegScriptFunc, "RegScriptFunc", "iss"},
    {op::DelScriptFunc, "DelScriptFunc", "is"},
    {op::ExecScript, "ExecScript", "iss"},
    {op::IsWindowShown, "IsWindowShown", "i"},
    {op::Ignore, "Ignore", "isi"},
    {op::DelScript, "DelScript", "is"},
    {op::RegScriptFile, "RegScriptFile", "issb"},
    {op::CheckServiceName, "CheckServiceName", "is"},
    {op::ServiceNameOfFile, "ServiceNameOfFile", "iss"},
    {op::ScriptFileOfService, "ScriptFileOfService", "iss"},
    {op::RegScript, "RegScript", "issi"},
    {op::RegScriptInParts, "RegScriptInParts", "iiissi"},
};

// The operation with this number; null for none.
inline constexpr const Operation* findOperation(int id) {
    for (const Operation& o : kOperations)
        if (o.id == id)
            return &o;
    return nullptr;
}

// The operation of this name; null for none.
inline const Operation* findOperation(QStringView name) {
    for (const Operation& o : kOperations)
        if (name == QLatin1String(o.name))
            return &o;
    return nullptr;
}

// Whether dispId is one of the six event switches (properties 1..6).
inline constexpr bool isEventSwitch(int dispId) {
    return dispId >= op::MessageEventSwitch && dispId <= op::KavoriEventSwitch;
}

// The automation type letter of a value, as in Operation::args; '?' for a
// type the client does not take.
inline char typeLetter(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::QString: return 's';
    case QMetaType::Short: return 'n';
    case QMetaType::Int: return 'i';
    case QMetaType::Bool: return 'b';
    default: return '?';
    }
}

namespace errors {
inline constexpr const char* UnknownOperation = "KAVORI.Error.UnknownOperation";
inline constexpr const char* BadArguments = "KAVORI.Error.BadArguments";
inline constexpr const char* Failed = "KAVORI.Error.Failed";
// Raised on our side, never by the client.
inline constexpr const char* WrongType = "KAVORI.Error.WrongType";
inline constexpr const char* Overflow = "KAVORI.Error.Overflow";
inline constexpr const char* NoObject = "KAVORI.Error.NoObject";
} // namespace errors

// How the client answers: a 32-bit number; 1 or 0 (done or not) for most
// operations, -1 or 0 (automation's true and false) for those that ask.
namespace result {
inline QVariant i32(int v) { return QVariant::fromValue<int>(v); }
inline QVariant ok(bool v) { return i32(v ? 1 : 0); }
inline QVariant truth(bool v) { return i32(v ? -1 : 0); }

// A list goes back as its words joined by single spaces, and their count.
inline QVariant list(const QStringList& words, QVariant& text, QVariant& count) {
    text = words.join(QLatin1Char(' '));
    count = i32(int(words.size()));
    return ok(true);
}

// The value kept under key goes back in out; without one, out stays.
inline QVariant lookup(const QMap<QString, QString>& values, const QString& key, QVariant& out) {
    const auto it = values.constFind(key);
    if (it == values.constEnd())
        return ok(false);
    out = it.value();
    return ok(true);
}
} // namespace result

// Why the client refuses a call before running it: the error name and its
// message. error is null when the call may run.
struct Refusal {
    const char* error = nullptr;
    QString message;
};

// An operation the client does not have, or arguments of other types than
// the operation takes.
inline Refusal refusalOfInvoke(int dispId, const QVariantList& args) {
    const Operation* o = findOperation(dispId);
    if (!o)
        return {errors::UnknownOperation, QStringLiteral("no operation %1").arg(dispId)};
    QString got;
    for (const QVariant& v : args)
        got += QLatin1Char(typeLetter(v));
    if (got != QLatin1String(o->args))
        return {errors::BadArguments,
                QStringLiteral("operation %1 takes (%2), got (%3)").arg(dispId).arg(QLatin1String(o->args), got)};
    return {};
}

// Only the event switches are written, and only with a boolean.
inline Refusal refusalOfPut(int dispId, const QVariant& value) {
    if (!isEventSwitch(dispId))
        return {errors::UnknownOperation, QStringLiteral("no property %1").arg(dispId)};
    if (value.metaType().id() != QMetaType::Bool)
        return {errors::BadArguments,
                QStringLiteral("property %1 takes (b), got (%2)").arg(dispId).arg(QLatin1Char(typeLetter(value)))};
    return {};
}

namespace bus {
inline constexpr const char* Service = "KAVORI.Application";
inline constexpr const char* Path = "/KAVORI/Application";
inline constexpr const char* Interface = "KAVORI.Application";
} // namespace bus

// The kinds of IRCEvent: each code once, with the name the event carries
// (MessageType of IRCEvt on our side). Every other code has no name.
namespace kind {
inline constexpr qint32 Nick = 4;
inline constexpr qint32 Join = 5;
inline constexpr qint32 Topic = 8;
inline constexpr qint32 Names = 9;
inline constexpr qint32 Part = 10;
inline constexpr qint32 Quit = 11;
inline constexpr qint32 Mode = 12;
inline constexpr qint32 Kick = 14;
inline constexpr qint32 Invite = 18;
inline constexpr qint32 Action = 22;
inline constexpr qint32 Ison = 24;
inline constexpr qint32 Whois = 25;
inline constexpr qint32 Who = 27;
} // namespace kind

struct IrcKind {
    qint32 code;
    const char* name;
};

inline constexpr IrcKind kIrcKinds[] = {
    {kind::Nick, "NICK_MESSAGE"},     {kind::Join, "JOIN_MESSAGE"}, {kind::Topic, "TOPIC_MESSAGE"},
    {kind::Names, "NAMES_MESSAGE"},   {kind::Part, "PART_MESSAGE"}, {kind::Quit, "QUIT_MESSAGE"},
    {kind::Mode, "MODE_MESSAGE"},     {kind::Kick, "KICK_MESSAGE"}, {kind::Invite, "INVITE_MESSAGE"},
    {kind::Action, "ACTION_MESSAGE"}, {kind::Ison, "ISON_MESSAGE"}, {kind::Whois, "WHOIS_MESSAGE"},
    {kind::Who, "WHO_MESSAGE"},
};

// The kind with this code; null for none.
inline constexpr const IrcKind* findIrcKind(qint32 code) {
    for (const IrcKind& k : kIrcKinds)
        if (k.code == code)
            return &k;
    return nullptr;
}

// The kind of this name; null for none.
inline const IrcKind* findIrcKind(QStringView name) {
    for (const IrcKind& k : kIrcKinds)
        if (name == QLatin1String(k.name))
            return &k;
    return nullptr;
}

// Kind name of an IRC event kind code; empty for every code without a name.
inline QString ircKindName(qint32 code) {
    const IrcKind* k = findIrcKind(code);
    return k ? QString::fromLatin1(k->name) : QString();
}

// Words the client gives a meaning of its own.
namespace words {
// GetVariable: the nick in use on a server, and its last lag in ms.
inline constexpr const char* InitNick = "$initnick";
inline constexpr const char* Lag = "$lag";
// The first entry of every channel list: the server's own window, no channel.
inline constexpr const char* Console = "*Console*";
// ExecScript's two window commands, which need no script: restore the
// client's window from its icon, and make it the active window.
inline constexpr const char* RestoreWindowCommand = "/nicon";
inline constexpr const char* ActivateWindowCommand = "/active";
} // namespace words

// The stand-in's second interface, for tests, the demo and benchmarks; no
// real client has it.
namespace control {
inline constexpr const char* Path = "/control";
inline constexpr const char* Interface = "KAVORI.Control";
} // namespace control

} // namespace host
