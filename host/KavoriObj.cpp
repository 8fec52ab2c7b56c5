/*
 * Wraps the IRC client's automation object. Each operation packs its arguments into a QVariantList
 * and invokes a dispatch id through object(). It then reads the result and any written-back
 * arguments with strict type checks that throw HostError. Most per-server operations first resolve
 * the setting name with FindServ and call the client only when that number is at least 1, putting
 * the number in front of the arguments. StartInit must succeed before any call: it creates the
 * object through the factory and registers this as its sink. Client events then arrive through the
 * sink methods and are re-emitted as signals.
 */
#include "KavoriObj.h"

#include "Operations.h"

#include <limits>

namespace host {
namespace {

// The error text names the variant's type, or "invalid" when the type has no name, as for an empty
// QVariant.
[[noreturn]] void wrongType(const QString& what, const QVariant& v) {
    throw HostError(QLatin1String(errors::WrongType),
                    QStringLiteral("%1 is of type %2, not a number")
                        .arg(what, QString::fromLatin1(v.metaType().name() ? v.metaType().name() : "invalid")));
}

// Reads an automation value as a number the way automation coerces it:
// every integer type and booleans (true = -1); anything else is no number.
qint64 readInteger(const QVariant& v, const QString& what) {
    // Signed types pass through toLongLong unchanged, so a UInt of 4000000000 stays 4000000000
    // here and is only rejected by the width check later. Doubles and strings reach the default
    // branch and throw; text is never parsed as a number.
    switch (v.metaType().id()) {
    case QMetaType::Bool: return v.toBool() ? -1 : 0;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong: return v.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong u = v.toULongLong();
        // Unsigned values above the qint64 maximum are clamped to that maximum so they cannot wrap
        // to a negative number. For example, 2^64-1 becomes 9223372036854775807, which readNumber
        // then reports as Overflow.
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return std::numeric_limits<qint64>::max();
        return qint64(u);
    }
    // wrongType never returns, so no value is needed after the switch.
    default: wrongType(what, v);
    }
}

template <typename T>
T readNumber(const QVariant& v, const QString& what) {
    const qint64 x = readInteger(v, what);
    // The range is that of T. For example, 70000 read as qint16 exceeds 32767 and throws Overflow
    // ("does not fit in 16 bits"), while -1 fits every width.
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
        throw HostError(QLatin1String(errors::Overflow),
                        QStringLiteral("%1 (%2) does not fit in %3 bits").arg(what).arg(x).arg(sizeof(T) * 8));
    return T(x);
}

// The default description "result" is used when the call's return value itself is read.
qint32 readInt32(const QVariant& v, const QString& what = QStringLiteral("result")) {
    return readNumber<qint32>(v, what);
}

qint16 readInt16(const QVariant& v, const QString& what = QStringLiteral("result")) {
    return readNumber<qint16>(v, what);
}

// The client may hand back fewer arguments than were sent; a missing index throws WrongType
// instead of reading past the list.
const QVariant& argAt(const QVariantList& args, int index) {
    if (index >= args.size())
        throw HostError(QLatin1String(errors::WrongType),
                        QStringLiteral("argument %1 missing after the call").arg(index));
    return args.at(index);
}

// Only an exact QString is accepted; a number written back in a text slot throws rather than being
// converted.
QString readString(const QVariantList& args, int index) {
    const QVariant& v = argAt(args, index);
    if (v.metaType().id() != QMetaType::QString)
        throw HostError(QLatin1String(errors::WrongType),
                        QStringLiteral("argument %1 came back as %2, not text")
                            .arg(index)
                            .arg(QString::fromLatin1(v.metaType().name() ? v.metaType().name() : "invalid")));
    return v.toString();
}

// These helpers fix the variant's type to exactly 32 or 16 bits, so the client receives that width
// rather than a plain int.
QVariant i32(qint32 v) { return QVariant::fromValue<qint32>(v); }
QVariant i16(qint16 v) { return QVariant::fromValue<qint16>(v); }
// Booleans that the client receives as a 32-bit number.
QVariant flag32(bool v) { return i32(v ? -1 : 0); }

} // namespace

// The factory is only stored here; no object exists until StartInit calls it.
KavoriObj::KavoriObj(AutomationFactory factory, QObject* parent) : QObject(parent), m_factory(std::move(factory)) {}

// Detaches as sink before m_obj releases the object, so the object holds no pointer back to this
// while it is destroyed.
KavoriObj::~KavoriObj() {
    if (m_obj)
        m_obj->setSink(nullptr);
}

// Every client call goes through here. It throws NoObject until StartInit has succeeded.
Automation& KavoriObj::object() {
    if (!m_obj)
        throw HostError(QLatin1String(errors::NoObject), QStringLiteral("not attached to the IRC client"));
    return *m_obj;
}

// The new object is created before the old one is touched, so a missing factory or a null result
// throws and leaves any existing attachment working. The old object is then detached, replaced and
// released, and the new one gets this as its sink. The method returns true whenever it does not
// throw.
bool KavoriObj::StartInit() {
    if (!m_factory)
        throw HostError(QLatin1String(errors::NoObject), QStringLiteral("no way to create the client's object"));
    std::unique_ptr<Automation> fresh = m_factory();
    if (!fresh)
        throw HostError(QLatin1String(errors::NoObject), QStringLiteral("the client's object was not created"));
    if (m_obj)
        m_obj->setSink(nullptr);
    m_obj = std::move(fresh); // releases the object held before
    m_obj->setSink(this);
    return true;
}

// Sends the six switches in this order as plain booleans (not through flag32). If a put throws
// midway, the switches already sent stay applied.
void KavoriObj::SetEvent() {
    Automation& o = object();
    o.put(op::KavoriEventSwitch, EventKavori);
    o.put(op::MessageEventSwitch, EventMessage);
    o.put(op::CtcpEventSwitch, EventCtcp);
    o.put(op::IrcEventSwitch, EventIRC);
    o.put(op::ScriptEventSwitch, EventScript);
    o.put(op::NumericEventSwitch, EventNumeric);
}

// Returns the client's number for the setting name; callers treat any value below 1 as not found.
qint32 KavoriObj::FindServ(const QString& Serv) {
    QVariantList args{Serv};
    return readInt32(object().invoke(op::FindServer, args));
}

// Looks the server up and, when found, calls dispId with the server number
// followed by args. args then holds what the client wrote back (without the
// server number). Returns nullopt when the lookup missed.
std::optional<qint32> KavoriObj::callServer(const QString& Serv, int dispId, QVariantList& args) {
    const qint32 n = FindServ(Serv);
    // On a miss nothing else is invoked, and args is left exactly as the caller passed it.
    if (n < 1)
        return std::nullopt;
    QVariantList call;
    call.reserve(args.size() + 1);
    // The second << appends the contents of args. For example, {Channel} with server 3 becomes {3,
    // Channel}.
    call << i32(n) << args;
    const QVariant result = object().invoke(dispId, call);
    // If the result has the wrong type this throws before args is replaced, so the caller's list
    // stays unchanged.
    const qint32 value = readInt32(result);
    // Removing the server number shifts the written-back values to the caller's own indexes. This
    // is why GetVariable reads its value at index 1, as it passed it.
    call.removeFirst();
    args = call;
    return value;
}

// args is taken by value because callers pass temporaries and ignore what is written back. The
// result is true only when the server was found and the client returned non-zero.
bool KavoriObj::callServerOk(const QString& Serv, int dispId, QVariantList args) {
    const std::optional<qint32> r = callServer(Serv, dispId, args);
    return r && *r != 0;
}

qint32 KavoriObj::SetServdata(const QString& SetName, const QString& Server, qint16 port, const QString& Nick,
                              const QString& Password, const QString& RealName, const QString& Email, qint16& flg) {
    // The 16-bit port is sent as a 32-bit number, while flg is sent as 16 bits and read back from
    // index 7.
    QVariantList args{SetName, Server, i32(port), Nick, Password, RealName, Email, i16(flg)};
    const qint32 r = readInt32(object().invoke(op::ServerData, args));
    // flg is read and checked before it is assigned, so a reply of the wrong type throws with the
    // caller's flg untouched.
    const qint16 flgBack = readInt16(argAt(args, 7), QStringLiteral("flg"));
    flg = flgBack;
    // Any result below 1 is reported as 0; for example, -1 becomes 0.
    return r >= 1 ? r : 0;
}

// There are no extra arguments; false also covers a server name that was not found.
bool KavoriObj::Connect(const QString& Serv) { return callServerOk(Serv, op::Connect, {}); }

bool KavoriObj::Disconnect(const QString& Serv) { return callServerOk(Serv, op::Disconnect, {}); }

qint32 KavoriObj::GetServerCount() {
    QVariantList args;
    return readInt32(object().invoke(op::ServerCount, args));
}

// cnt is accepted from 0 to count inclusive. With 3 servers, 0 through 3 are sent to the client
// and 4 returns empty. A server count above 32767 throws Overflow when read as 16 bits.
QString KavoriObj::GetServerList(qint16 cnt) {
    Automation& o = object();
    QVariantList none;
    const qint16 count = readInt16(o.invoke(op::ServerCount, none), QStringLiteral("server count"));
    // The bound is computed as count + 1 in 16 bits.
    if (count == std::numeric_limits<qint16>::max())
        throw HostError(QLatin1String(errors::Overflow), QStringLiteral("server count + 1 does not fit in 16 bits"));
    if (cnt < 0 || cnt > count)
        return QString();
    QVariantList args{i32(cnt), QString()};
    const qint16 r = readInt16(o.invoke(op::ServerName, args));
    // Only a reply of -1 (automation true) counts as success; the name itself comes back in
    // argument 1.
    if (r != -1)
        return QString();
    return readString(args, 1);
}

// The client's result is ignored; only a failed call throws.
void KavoriObj::ShowWnd() {
    QVariantList args;
    object().invoke(op::ShowClient, args);
}

void KavoriObj::HideWnd() {
    QVariantList args;
    object().invoke(op::HideClient, args);
}

// object() is fetched first, so NoObject is thrown before any look-up. Unlike callServer, a missed
// look-up is not cut short: its number goes to the client as is, and an empty name sends 0.
bool KavoriObj::IsShowWnd(const QString& Serv) {
    Automation& o = object();
    const qint32 n = Serv.isEmpty() ? 0 : FindServ(Serv);
    QVariantList args{i32(n)};
    return readInt32(o.invoke(op::IsWindowShown, args)) != 0;
}

// val is written whenever the server was found and the value came back as text, even when the
// client's result is 0. On a miss val is untouched and false is returned.
bool KavoriObj::GetVariable(const QString& ServNM, const QString& sel, QString& val) {
    QVariantList args{sel, QString()};
    const std::optional<qint32> r = callServer(ServNM, op::GetVariable, args);
    if (!r)
        return false;
    const QString written = readString(args, 1);
    val = written;
    return *r != 0;
}

bool KavoriObj::SetVariable(const QString& ServNM, const QString& sel, const QString& val) {
    return callServerOk(ServNM, op::SetVariable, {sel, val});
}

// Does nothing on a missed look-up, and ignores the client's result.
void KavoriObj::windowOfServer(const QString& Serv, int dispId) {
    const qint32 n = FindServ(Serv);
    if (n < 1)
        return;
    QVariantList args{i32(n)};
    object().invoke(dispId, args);
}

void KavoriObj::ShowWndEx(const QString& Serv) { windowOfServer(Serv, op::ShowServerWindow); }

void KavoriObj::HideWndEx(const QString& Serv) { windowOfServer(Serv, op::HideServerWindow); }

bool KavoriObj::Join(const QString& Serv, const QString& Channel) { return callServerOk(Serv, op::Join, {Channel}); }

bool KavoriObj::Part(const QString& Serv, const QString& Channel) { return callServerOk(Serv, op::Part, {Channel}); }

bool KavoriObj::PrivMessage(const QString& Serv, const QString& Channel, const QString& Message) {
    return callServerOk(Serv, op::PrivMessage, {Channel, Message});
}

bool KavoriObj::NoticeMessage(const QString& Serv, const QString& Channel, const QString& Message) {
    return callServerOk(Serv, op::Notice, {Channel, Message});
}

bool KavoriObj::Nick(const QString& Serv, const QString& NickName) { return callServerOk(Serv, op::Nick, {NickName}); }

bool KavoriObj::Ignore(const QString& Serv, const QString& User, bool OnOff) {
    // OnOff is sent as 32-bit -1 or 0.
    return callServerOk(Serv, op::Ignore, {User, flag32(OnOff)});
}

bool KavoriObj::SetAway(const QString& Serv, const QString& AwayMessage) {
    return callServerOk(Serv, op::Away, {AwayMessage});
}

bool KavoriObj::DelAway(const QString& Serv) { return callServerOk(Serv, op::Back, {}); }

// The client's result is ignored; the version comes back in the only argument, which is sent
// empty.
QString KavoriObj::GetVersion() {
    QVariantList args{QString()};
    object().invoke(op::Version, args);
    return readString(args, 0);
}

// The current UserList and count are also sent in. Both outputs are read and checked before either
// is assigned, so a type error leaves both caller variables unchanged.
bool KavoriObj::GetChanUserList(const QString& Serv, const QString& Channel, QString& UserList, qint32& count) {
    QVariantList args{Channel, UserList, i32(count)};
    const std::optional<qint32> r = callServer(Serv, op::ChannelUsers, args);
    if (!r)
        return false;
    const QString list = readString(args, 1);
    const qint32 n = readInt32(argAt(args, 2), QStringLiteral("count"));
    UserList = list;
    count = n;
    return *r != 0;
}

// Returns the space-separated item at 1-based position count, or empty when there is no such item.
// For "a b c", count 2 takes "a" and then "b", so i-1 is 2 and "b" is returned. Count 3 reaches
// "c" with no space left and returns "c". Count 4 breaks at "c" with i-1 equal to 3, so it returns
// empty. Count 0 or below never enters the loop. Double spaces yield empty items: "a  b" at
// position 2 is "".
QString KavoriObj::GetItemFromList(const QString& List, qint16 count) {
    QString rest = List;
    QString word;
    int i = 1;
    while (i <= count) {
        const qsizetype space = rest.indexOf(QLatin1Char(' '));
        if (space < 0) {
            word = rest;
            ++i;
            break;
        }
        word = rest.left(space);
        rest = rest.mid(space + 1);
        ++i;
    }
    return i - 1 == count ? word : QString();
}

// The list comes back at index 0 and the count at index 1, after the server number has been
// stripped.
bool KavoriObj::GetChanList(const QString& Serv, QString& ChanList, qint32& count) {
    QVariantList args{ChanList, i32(count)};
    const std::optional<qint32> r = callServer(Serv, op::ChannelList, args);
    if (!r)
        return false;
    const QString list = readString(args, 0);
    const qint32 n = readInt32(argAt(args, 1), QStringLiteral("count"));
    ChanList = list;
    count = n;
    return *r != 0;
}

// No server look-up is done here: the call goes straight to the client, so the outputs sit at
// indexes 0 and 1 as sent.
bool KavoriObj::GetServList(QString& ServList, qint32& count) {
    QVariantList args{ServList, i32(count)};
    const qint32 r = readInt32(object().invoke(op::ServerList, args));
    const QString list = readString(args, 0);
    const qint32 n = readInt32(argAt(args, 1), QStringLiteral("count"));
    ServList = list;
    count = n;
    return r != 0;
}

bool KavoriObj::ChkServiceName(const QString& Serv, const QString& ServiceName) {
    return callServerOk(Serv, op::CheckServiceName, {ServiceName});
}

// out is also sent as input, and is only overwritten when the server was found and text came back.
bool KavoriObj::callServerOut(const QString& Serv, int dispId, const QString& in, QString& out) {
    QVariantList args{in, out};
    const std::optional<qint32> r = callServer(Serv, dispId, args);
    if (!r)
        return false;
    out = readString(args, 1);
    return *r != 0;
}

bool KavoriObj::GetScriptFile(const QString& Serv, const QString& ServiceName, QString& FilePath) {
    return callServerOut(Serv, op::ScriptFileOfService, ServiceName, FilePath);
}

bool KavoriObj::GetServiceName(const QString& Serv, const QString& FilePath, QString& ServiceName) {
    return callServerOut(Serv, op::ServiceNameOfFile, FilePath, ServiceName);
}

bool KavoriObj::RegScript(const QString& Serv, const QString& Script, const QString& ServiceNM, bool SaveFlg) {
    return callServerOk(Serv, op::RegScript, {Script, ServiceNM, flag32(SaveFlg)});
}

bool KavoriObj::RegScriptEx(const QString& Serv, qint32 count, qint32 total, const QString& Script,
                            const QString& ServiceNM, bool SaveFlg) {
    // count and total precede the script as 32-bit numbers; their relation to each other is not
    // checked here.
    return callServerOk(Serv, op::RegScriptInParts, {i32(count), i32(total), Script, ServiceNM, flag32(SaveFlg)});
}

bool KavoriObj::RegScriptFile(const QString& Serv, const QString& ScriptFile, const QString& ServiceNM, bool SaveFlg) {
    return callServerOk(Serv, op::RegScriptFile, {ScriptFile, ServiceNM, QVariant(SaveFlg)});
}

bool KavoriObj::DelScript(const QString& Serv, const QString& ServiceNM) {
    return callServerOk(Serv, op::DelScript, {ServiceNM});
}

bool KavoriObj::RegScriptFunc(const QString& Serv, const QString& Script, const QString& ServiceNM) {
    return callServerOk(Serv, op::RegScriptFunc, {Script, ServiceNM});
}

bool KavoriObj::DelScriptFunc(const QString& Serv, const QString& ServiceNM) {
    return callServerOk(Serv, op::DelScriptFunc, {ServiceNM});
}

bool KavoriObj::ExecScript(const QString& Serv, const QString& Script, QString& Result) {
    return callServerOut(Serv, op::ExecScript, Script, Result);
}

// Events: forwarded once each, unfiltered; the switches only reach the client
// through SetEvent.

void KavoriObj::onKavoriEvent(const QString& settingNM, const QString& tp, const QVariant& vaData) {
    emit KavoriEvt(settingNM, tp, vaData);
}

void KavoriObj::onMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                               const QString& address, qint16 messageType, const QString& text) {
    emit MsgEvt(settingNM, channel, nick, address, messageType, text);
}

void KavoriObj::onCTCPMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                                   const QString& address, qint16 messageType, const QString& text) {
    emit CTCPEvt(settingNM, channel, nick, address, messageType, text);
}

void KavoriObj::onIRCEvent(const QString& settingNM, qint32 kindCode, const QString& reValue) {
    // This is the only event whose values are translated: the numeric kind is passed on as its
    // name from ircKindName. Every other event forwards its values as received.
    emit IRCEvt(settingNM, ircKindName(kindCode), reValue);
}

void KavoriObj::onScriptEvent(const QString& settingNM, qint16 eventType, const QString& serviceNM,
                              const QString& funcNM, const QString& reValue) {
    emit ScriptEvt(settingNM, eventType, serviceNM, funcNM, reValue);
}

void KavoriObj::onNumericMessageEvent(const QString& settingNM, qint32 numeric, const QString& message) {
    emit NumericEvt(settingNM, numeric, message);
}

} // namespace host
