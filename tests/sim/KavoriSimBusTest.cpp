// KavoriObj over a private session bus against kavori-sim: the types on the
// wire, out arguments, the six events and their switches, errors injected by
// the client, a client that hangs or vanishes, and the stand-in's scenarios.

#include "DBusAutomation.h"
#include "KavoriObj.h"
#include "KavoriObjCases.h"
#include "Operations.h"
#include "PrivateBus.h"
#include "QtPrinters.h"
#include "SimProcess.h"
#include "SimControl.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <functional>

using host::HostError;
using host::KavoriObj;
using namespace host::test;
namespace op = host::op;
using tolvane::test::SimProcess;

namespace {

// Upper bound in milliseconds for every control-interface call and every QSignalSpy wait in this
// file, so a signal that never comes fails the test after five seconds instead of hanging it.
constexpr int kWaitMs = 5000;

// Gives each number an explicit width so it is marshalled as D-Bus int16 ("n") or int32 ("i"). A
// bare int in a QVariantList always goes as int32, which would break the cases that need a 16-bit
// argument.
QVariant i16(qint16 v) { return QVariant::fromValue<qint16>(v); }
QVariant i32(qint32 v) { return QVariant::fromValue<qint32>(v); }
// Wraps the value as a D-Bus variant ("v") for control methods that take a value of any type;
// var(i32(42)) arrives in KavoriEvt as "i:42".
QVariant var(const QVariant& v) { return QVariant::fromValue(QDBusVariant(v)); }

// A call on the stand-in's control interface; fails the test on an error.
QDBusMessage control(const QString& method, const QVariantList& args = {}) {
    // Uses EXPECT rather than ASSERT, so a failed control call is recorded but its reply is still
    // returned and the caller's own checks run as well.
    const QDBusMessage reply = tolvane::test::simControl(method, args, kWaitMs);
    EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage)
        << method.toStdString() << ": " << reply.errorMessage().toStdString();
    return reply;
}

// The stand-in's call log ("Invoke 9 s:..."), each operation number given
// as its name ("Invoke FindServer s:...").
QStringList callLog() {
    QStringList out;
    // The log comes back as the first reply argument, a string list; each entry has words
    // separated by single spaces, with the operation number as the second word, "Put" entries
    // included.
    for (const QString& line : control(QStringLiteral("CallLog")).arguments().value(0).toStringList()) {
        QStringList words = line.split(QLatin1Char(' '));
        // One-word entries are kept as they are. Splitting and rejoining on the same single space
        // leaves quoted text intact, so s:"/MODE #qt +o bob" comes back unchanged.
        if (words.size() > 1)
            words[1] = tolvane::test::operationName(words[1].toInt());
        out << words.join(QLatin1Char(' '));
    }
    return out;
}

// Setting the six flags alone sends nothing; the single SetEvent call afterwards writes all six
// switches to kavori-sim, as the SetEvent wire case shows.
void switchAll(KavoriObj& obj, bool on) {
    obj.EventKavori = obj.EventMessage = obj.EventCtcp = on;
    obj.EventIRC = obj.EventScript = obj.EventNumeric = on;
    obj.SetEvent();
}

// Servers are numbered from 1 in the order given, so libera is 1 and oftc is 2; the part after the
// colon becomes that server's $initnick. The channels make libera's list read "*Console* #tolvane
// #qt".
const QStringList kSimArgs{"--server",  "libera:alice",    "--server",  "oftc:bob",
                           "--channel", "libera:#tolvane", "--channel", "libera:#qt"};

// A fresh stand-in per test, with server settings libera (1) and oftc (2).
class BusTest : public ::testing::Test {
protected:
    // ASSERT in SetUp skips the test body if kavori-sim cannot start or StartInit fails. Each test
    // starts its own process, so call logs, overrides and switches never carry over from one test
    // to the next.
    void SetUp() override {
        ASSERT_TRUE(sim.start(QStringLiteral("kavori-sim"), kSimArgs)) << sim.error().toStdString();
        ASSERT_TRUE(obj.StartInit());
    }

    // Declared before obj, and members are destroyed in reverse order, so obj is torn down while
    // kavori-sim is still running.
    SimProcess sim;
    KavoriObj obj;
};

// ---------------------------------------------------------------------------
// Every method as the stand-in receives it. The stand-in rejects a call
// whose argument count or types differ from the client's, so a type slip
// shows up as KAVORI.Error.BadArguments.

class OnTheWireTest : public BusTest, public ::testing::WithParamInterface<CallCase> {};

// ClearLog first, so the log holds only this case's calls. outcome yields each result with a type
// prefix ("i:2", "b:true"), or the error name if the call throws.
TEST_P(OnTheWireTest, CallsAsTheClientReceivesThem) {
    const CallCase& c = GetParam();
    control(QStringLiteral("ClearLog"));
    EXPECT_EQ(outcome([&] { return c.run(obj); }), c.result);
    EXPECT_EQ(callLog(), c.calls);
}

// clang-format off
const CallCase kWireCases[] = {
    {"FindServ", [](KavoriObj& o) { return QVariantList{o.FindServ("oftc")}; }, {R"(Invoke FindServer s:"oftc")"}, {"i:2"}},
    {"FindServ_unknown", [](KavoriObj& o) { return QVariantList{o.FindServ("nosuch")}; }, {R"(Invoke FindServer s:"nosuch")"},
     {"i:0"}},
    {"SetServdata",
     [](KavoriObj& o) {
         // The flag is passed by reference. The log shows it goes out as int16 (n:-2), and it
         // comes back unchanged. The new server is numbered 3, after libera (1) and oftc (2).
         qint16 flg = -2;
         const qint32 r = o.SetServdata("new", "irc.example", 6697, "carol", "pw", "Carol", "c@example", flg);
         return QVariantList{r, i16(flg)};
     },
     {R"(Invoke ServerData s:"new" s:"irc.example" i:6697 s:"carol" s:"pw" s:"Carol" s:"c@example" n:-2)"}, {"i:3", "n:-2"}},
    {"Connect", [](KavoriObj& o) { return QVariantList{o.Connect("oftc")}; },
     {R"(Invoke FindServer s:"oftc")", "Invoke Connect i:2"}, {"b:true"}},
    {"Disconnect_when_not_connected", [](KavoriObj& o) { return QVariantList{o.Disconnect("libera")}; },
     {R"(Invoke FindServer s:"libera")", "Invoke Disconnect i:1"}, {"b:false"}},
    {"GetServerCount", [](KavoriObj& o) { return QVariantList{o.GetServerCount()}; }, {"Invoke ServerCount"}, {"i:2"}},
    {"GetServerList", [](KavoriObj& o) { return QVariantList{o.GetServerList(2)}; },
     {"Invoke ServerCount", R"(Invoke ServerName i:2 s:"")"}, {"s:oftc"}},
    {"GetServerList_0_is_asked_for", [](KavoriObj& o) { return QVariantList{o.GetServerList(0)}; },
     {"Invoke ServerCount", R"(Invoke ServerName i:0 s:"")"}, {"s:"}},
    {"ShowWnd_then_IsShowWnd",
     [](KavoriObj& o) {
         // An empty server name is not looked up: no FindServer call appears, and IsShowWnd sends
         // server 0.
         o.ShowWnd();
         return QVariantList{o.IsShowWnd("")};
     },
     {"Invoke ShowClient", "Invoke IsWindowShown i:0"}, {"b:true"}},
    {"HideWnd", [](KavoriObj& o) { o.HideWnd(); return QVariantList{}; }, {"Invoke HideClient"}, {}},
    {"ShowWndEx_then_IsShowWnd",
     [](KavoriObj& o) {
         // Each call that names a server does its own FindServer first, which is why the lookup
         // appears twice in the log.
         o.ShowWndEx("oftc");
         return QVariantList{o.IsShowWnd("oftc")};
     },
     {R"(Invoke FindServer s:"oftc")", "Invoke ShowServerWindow i:2", R"(Invoke FindServer s:"oftc")",
      "Invoke IsWindowShown i:2"},
     {"b:true"}},
    {"HideWndEx", [](KavoriObj& o) { o.HideWndEx("oftc"); return QVariantList{}; },
     {R"(Invoke FindServer s:"oftc")", "Invoke HideServerWindow i:2"}, {}},
    {"GetVariable_initnick",
     [](KavoriObj& o) {
         // The preset "old" is not sent: GetVariable puts an empty string on the wire. ExecScript
         // and GetChanUserList, further down, send the caller's value. The answer "bob" is oftc's
         // nick from kSimArgs.
         QString nick = "old";
         const bool r = o.GetVariable("oftc", "$initnick", nick);
         return QVariantList{r, nick};
     },
     {R"(Invoke FindServer s:"oftc")", R"(Invoke GetVariable i:2 s:"$initnick" s:"")"}, {"b:true", "s:bob"}},
    {"SetVariable_then_GetVariable",
     [](KavoriObj& o) {
         // A round trip: the value set through SetVariable is read back through GetVariable on the
         // same server.
         QString val;
         o.SetVariable("libera", "mood", "calm");
         const bool r = o.GetVariable("libera", "mood", val);
         return QVariantList{r, val};
     },
     {R"(Invoke FindServer s:"libera")", R"(Invoke SetVariable i:1 s:"mood" s:"calm")", R"(Invoke FindServer s:"libera")",
      R"(Invoke GetVariable i:1 s:"mood" s:"")"},
     {"b:true", "s:calm"}},
    {"Join", [](KavoriObj& o) { return QVariantList{o.Join("libera", "#new")}; },
     {R"(Invoke FindServer s:"libera")", R"(Invoke Join i:1 s:"#new")"}, {"b:true"}},
    {"Part", [](KavoriObj& o) { return QVariantList{o.Part("libera", "#qt")}; },
     {R"(Invoke FindServer s:"libera")", R"(Invoke Part i:1 s:"#qt")"}, {"b:true"}},
    {"PrivMessage_japanese_text", [](KavoriObj& o) { return QVariantList{o.PrivMessage("libera", "#tolvane", "こんにちは")}; },
     {R"(Invoke FindServer s:"libera")", R"(Invoke PrivMessage i:1 s:"#tolvane" s:"こんにちは")"}, {"b:true"}},
    {"NoticeMessage",
     [](KavoriObj& o) { return QVariantList{o.NoticeMessage("libera", "#qt", "/MODE #qt +o bob")}; },
     {R"(Invoke FindServer s:"libera")", R"(Invoke Notice i:1 s:"#qt" s:"/MODE #qt +o bob")"}, {"b:true"}},
    {"Nick", [](KavoriObj& o) { return QVariantList{o.Nick("oftc", "bobby")}; },
     {R"(Invoke FindServer s:"oftc")", R"(Invoke Nick i:2 s:"bobby")"}, {"b:true"}},
    {"Ignore", [](KavoriObj& o) { return QVariantList{o.Ignore("oftc", "eve", true)}; },
     {R"(Invoke FindServer s:"oftc")", R"(Invoke Ignore i:2 s:"eve" i:-1)"}, {"b:true"}},
    {"SetAway_then_DelAway",
     [](KavoriObj& o) { return QVariantList{o.SetAway("oftc", "lunch"), o.DelAway("oftc")}; },
     {R"(Invoke FindServer s:"oftc")", R"(Invoke Away i:2 s:"lunch")", R"(Invoke FindServer s:"oftc")", "Invoke Back i:2"},
     {"b:true", "b:true"}},
    {"GetVersion", [](KavoriObj& o) { return QVariantList{o.GetVersion()}; }, {R"(Invoke Version s:"")"},
     {"s:kavori-sim 1.0"}},
    {"GetChanUserList",
     [](KavoriObj& o) {
         // Both out arguments go out with their current values (s:"x" i:9) and are replaced by the
         // client's answer.
         QString users = "x";
         qint32 count = 9;
         const bool r = o.GetChanUserList("libera", "#tolvane", users, count);
         return QVariantList{r, users, count};
     },
     {R"(Invoke FindServer s:"libera")", R"(Invoke ChannelUsers i:1 s:"#tolvane" s:"x" i:9)"}, {"b:true", "s:alice", "i:1"}},
    {"GetChanList",
     [](KavoriObj& o) {
         // The list starts with *Console* ahead of the two channels from kSimArgs, so the count is
         // 3, not 2.
         QString list;
         qint32 count = 0;
         const bool r = o.GetChanList("libera", list, count);
         return QVariantList{r, list, count};
     },
     {R"(Invoke FindServer s:"libera")", R"(Invoke ChannelList i:1 s:"" i:0)"}, {"b:true", "s:*Console* #tolvane #qt", "i:3"}},
    {"GetServList",
     [](KavoriObj& o) {
         // Not tied to a server, so no FindServer call is made. The names come back
         // space-separated in server-number order.
         QString list;
         qint32 count = 0;
         const bool r = o.GetServList(list, count);
         return QVariantList{r, list, count};
     },
     {R"(Invoke ServerList s:"" i:0)"}, {"b:true", "s:libera oftc", "i:2"}},
    {"RegScriptFile_then_lookups",
     [](KavoriObj& o) {
         QString file, service;
         // This false goes out as a D-Bus boolean (b:false). The true flags of RegScript,
         // RegScriptEx and Ignore go out as int32 -1 instead.
         const bool reg = o.RegScriptFile("oftc", "/s/greet.js", "greet", false);
         const bool known = o.ChkServiceName("oftc", "greet");
         o.GetScriptFile("oftc", "greet", file);
         o.GetServiceName("oftc", "/s/greet.js", service);
         return QVariantList{reg, known, file, service};
     },
     {R"(Invoke FindServer s:"oftc")", R"(Invoke RegScriptFile i:2 s:"/s/greet.js" s:"greet" b:false)", R"(Invoke FindServer s:"oftc")",
      R"(Invoke CheckServiceName i:2 s:"greet")", R"(Invoke FindServer s:"oftc")", R"(Invoke ScriptFileOfService i:2 s:"greet" s:"")",
      R"(Invoke FindServer s:"oftc")", R"(Invoke ServiceNameOfFile i:2 s:"/s/greet.js" s:"")"},
     {"b:true", "b:true", "s:/s/greet.js", "s:greet"}},
    {"RegScript_then_DelScript",
     [](KavoriObj& o) { return QVariantList{o.RegScript("oftc", "x()", "svc", true), o.DelScript("oftc", "svc")}; },
     {R"(Invoke FindServer s:"oftc")", R"~(Invoke RegScript i:2 s:"x()" s:"svc" i:-1)~", R"(Invoke FindServer s:"oftc")",
      R"(Invoke DelScript i:2 s:"svc")"},
     {"b:true", "b:true"}},
    {"RegScriptEx", [](KavoriObj& o) { return QVariantList{o.RegScriptEx("oftc", 1, 2, "part", "svc", true)}; },
     {R"(Invoke FindServer s:"oftc")", R"(Invoke RegScriptInParts i:2 i:1 i:2 s:"part" s:"svc" i:-1)"}, {"b:true"}},
    {"RegScriptFunc_then_DelScriptFunc",
     [](KavoriObj& o) {
         // Takes no flag argument, unlike RegScript, so its log entry ends at the service name.
         return QVariantList{o.RegScriptFunc("oftc", "f()", "svc"), o.DelScriptFunc("oftc", "svc")};
     },
     {R"(Invoke FindServer s:"oftc")", R"~(Invoke RegScriptFunc i:2 s:"f()" s:"svc")~", R"(Invoke FindServer s:"oftc")",
      R"(Invoke DelScriptFunc i:2 s:"svc")"},
     {"b:true", "b:true"}},
    {"ExecScript",
     [](KavoriObj& o) {
         // The caller's "old" is sent, and the reply replaces it with an empty string.
         QString result = "old";
         const bool r = o.ExecScript("libera", "/nicon", result);
         return QVariantList{r, result};
     },
     {R"(Invoke FindServer s:"libera")", R"(Invoke ExecScript i:1 s:"/nicon" s:"old")"}, {"b:true", "s:"}},
    {"SetEvent",
     [](KavoriObj& o) {
         // Only two flags are set on a fresh object. SetEvent still writes all six, in the fixed
         // order Kavori, Message, Ctcp, IRC, Script, Numeric, with the untouched ones false.
         o.EventKavori = true;
         o.EventIRC = true;
         o.SetEvent();
         return QVariantList{};
     },
     {"Put KavoriEventSwitch b:true", "Put MessageEventSwitch b:false", "Put CtcpEventSwitch b:false",
      "Put IrcEventSwitch b:true", "Put ScriptEventSwitch b:false", "Put NumericEventSwitch b:false"},
     {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(KavoriSim, OnTheWireTest, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Events.

struct EventCase {
    // Used by SCOPED_TRACE and by eventNamed to look the case up.
    const char* name;
    const char* raise; // control method
    // Sent as-is to the control method, so the widths given with i16/i32 are the ones kavori-sim
    // receives.
    QVariantList args;
    // Looked up by name through signalNamed, not by member pointer.
    const char* signal; // of KavoriObj
    // The expected signal arguments with their types; irc_join shows kind 5 arriving as
    // "JOIN_MESSAGE", and kind 100 as an empty string.
    QStringList received;
};

// clang-format off
const EventCase kEvents[] = {
    {"kavori_number", "RaiseKavoriEvent", {"libera", "connected", var(i32(42))}, "KavoriEvt",
     {"s:libera", "s:connected", "i:42"}},
    {"kavori_text", "RaiseKavoriEvent", {"libera", "tp", var(QStringLiteral("text"))}, "KavoriEvt",
     {"s:libera", "s:tp", "s:text"}},
    {"message", "RaiseMessageEvent", {"libera", "#tolvane", "bob", "bob@host", i16(-3), "hi there"}, "MsgEvt",
     {"s:libera", "s:#tolvane", "s:bob", "s:bob@host", "n:-3", "s:hi there"}},
    {"ctcp", "RaiseCTCPMessageEvent", {"libera", "#tolvane", "bob", "bob@host", i16(32767), "VERSION"}, "CTCPEvt",
     {"s:libera", "s:#tolvane", "s:bob", "s:bob@host", "n:32767", "s:VERSION"}},
    {"irc_join", "RaiseIRCEvent", {"libera", i32(5), "bob bob@host #tolvane"}, "IRCEvt",
     {"s:libera", "s:JOIN_MESSAGE", "s:bob bob@host #tolvane"}},
    {"irc_unnamed_kind", "RaiseIRCEvent", {"libera", i32(100), "x"}, "IRCEvt", {"s:libera", "s:", "s:x"}},
    {"script", "RaiseScriptEvent", {"libera", i16(-32768), "svc", "fn", "rv"}, "ScriptEvt",
     {"s:libera", "n:-32768", "s:svc", "s:fn", "s:rv"}},
    {"numeric", "RaiseNumericMessageEvent", {"libera", i32(353), "= #tolvane :alice bob"}, "NumericEvt",
     {"s:libera", "i:353", "s:= #tolvane :alice bob"}},
};
// clang-format on

const EventCase& eventNamed(const char* name) {
    // A linear scan. A name that is not in kEvents throws logic_error, which fails the test
    // instead of returning a dangling reference.
    for (const EventCase& e : kEvents)
        if (std::string(e.name) == name)
            return e;
    throw std::logic_error(name);
}

TEST_F(BusTest, TheSixEventsArriveAsSignalsOfKavoriObj) {
    switchAll(obj, true);
    for (const EventCase& e : kEvents) {
        SCOPED_TRACE(e.name);
        // A new spy for each event, so spy.at(0) is always this event's signal. isValid catches a
        // signal name that KavoriObj does not have.
        QSignalSpy spy(&obj, signalNamed(e.signal));
        ASSERT_TRUE(spy.isValid());
        // The raise call answers true when kavori-sim sent the event; with every switch on, each
        // event must answer true.
        EXPECT_EQ(control(QLatin1String(e.raise), e.args).arguments().value(0), QVariant(true));
        // The signal may already have been delivered during the blocking control call. wait() only
        // waits for a new emission, so it would time out, which is why count is checked first.
        ASSERT_TRUE(spy.count() == 1 || spy.wait(kWaitMs));
        // Types are compared too: a message type of -3 must arrive as "n:-3", and "i:-3" would
        // fail.
        EXPECT_EQ(typedArgs(spy.at(0)), e.received);
    }
}

// Events raised while a switch is off never arrive. A message event raised
// last marks the point by which all earlier ones would have arrived.
TEST_F(BusTest, OnlySwitchedOnEventsAreRaised) {
    // clang-format off
    const struct {
        const char* name;
        // Indexed in KavoriObj's own flag order.
        std::array<bool, 6> on; // Kavori, Message, Ctcp, IRC, Script, Numeric
        // As reported by kavori-sim, in its own order: in all_off_but_message only on[1] (Message)
        // is set, yet it shows at index 0.
        QList<bool> clientSwitches; // properties 1..6
    } rows[] = {
        {"all_off_but_message", {false, true, false, false, false, false}, {true, false, false, false, false, false}},
        {"kavori_irc_message", {true, true, false, true, false, false}, {true, false, true, false, false, true}},
        {"all_on", {true, true, true, true, true, true}, {true, true, true, true, true, true}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        obj.EventKavori = row.on[0];
        obj.EventMessage = row.on[1];
        obj.EventCtcp = row.on[2];
        obj.EventIRC = row.on[3];
        obj.EventScript = row.on[4];
        obj.EventNumeric = row.on[5];
        obj.SetEvent();
        // The reply argument arrives as a QDBusArgument and needs qdbus_cast to become a list.
        // This checks that SetEvent wrote exactly the row's switches.
        EXPECT_EQ(qdbus_cast<QList<bool>>(control(QStringLiteral("EventSwitches")).arguments().value(0)),
                  row.clientSwitches);

        // The spies are created after SetEvent, so only events raised in this row are counted; msg
        // counts the marker alone.
        QSignalSpy kavori(&obj, &KavoriObj::KavoriEvt), ctcp(&obj, &KavoriObj::CTCPEvt), irc(&obj, &KavoriObj::IRCEvt),
            script(&obj, &KavoriObj::ScriptEvt), numeric(&obj, &KavoriObj::NumericEvt), msg(&obj, &KavoriObj::MsgEvt);
        // Message is left out because it is the marker; every row switches it on, so the marker
        // always arrives.
        const std::pair<const char*, bool> raised[] = {{"kavori_number", row.on[0]},
                                                       {"ctcp", row.on[2]},
                                                       {"irc_join", row.on[3]},
                                                       {"script", row.on[4]},
                                                       {"numeric", row.on[5]}};
        for (const auto& [name, expected] : raised) {
            const EventCase& e = eventNamed(name);
            // The reply tells whether kavori-sim actually sent the event, so it must match that
            // event's switch.
            EXPECT_EQ(control(QLatin1String(e.raise), e.args).arguments().value(0), QVariant(expected)) << name;
        }
        // Signals from one connection are delivered in order, so once this one arrives, any event
        // sent before it has already arrived.
        control(QStringLiteral("RaiseMessageEvent"), {"libera", "#tolvane", "bob", "", i16(0), "marker"});
        ASSERT_TRUE(msg.count() == 1 || msg.wait(kWaitMs));
        EXPECT_EQ(kavori.count(), row.on[0] ? 1 : 0);
        EXPECT_EQ(ctcp.count(), row.on[2] ? 1 : 0);
        EXPECT_EQ(irc.count(), row.on[3] ? 1 : 0);
        EXPECT_EQ(script.count(), row.on[4] ? 1 : 0);
        EXPECT_EQ(numeric.count(), row.on[5] ? 1 : 0);
    }
}

// A line sent through PrivMessage returns as MsgEvt with an empty nick and the text verbatim,
// leading and trailing spaces kept.
TEST_F(BusTest, OwnMessageComesBackWithoutNick) {
    switchAll(obj, true);
    QSignalSpy msg(&obj, &KavoriObj::MsgEvt);
    ASSERT_TRUE(obj.PrivMessage("libera", "#qt", " typed line "));
    ASSERT_TRUE(msg.wait(kWaitMs));
    const QStringList args = typedArgs(msg.at(0));
    EXPECT_EQ(args.value(0), "s:libera");
    EXPECT_EQ(args.value(1), "s:#qt");
    EXPECT_EQ(args.value(2), "s:");
    EXPECT_EQ(args.value(5), "s: typed line ");

    // Its nick comes from the client.
    QString nick;
    // The nick must be fetched separately; for libera it is alice from kSimArgs.
    ASSERT_TRUE(obj.GetVariable("libera", "$initnick", nick));
    EXPECT_EQ(nick, "alice");
}

TEST_F(BusTest, SignalsOfAnotherSenderAreIgnored) {
    switchAll(obj, true);
    QSignalSpy msg(&obj, &KavoriObj::MsgEvt);
    {
        // A separate named connection has a different unique name from kavori-sim, and its name
        // lets it be disconnected below.
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
        ASSERT_TRUE(other.isConnected());
        QDBusMessage fake = QDBusMessage::createSignal(
            QLatin1String(host::bus::Path), QLatin1String(host::bus::Interface), QStringLiteral("MessageEvent"));
        // Argument types and count match a real MessageEvent, so only the sender tells the forged
        // signal apart.
        fake << QString("libera") << QString("#tolvane") << QString("eve") << QString("") << qint16(0)
             << QString("forged");
        ASSERT_TRUE(other.send(fake));
        // A round trip on the same connection: the bus has routed the signal.
        QDBusMessage ping = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        // Blocks for up to kWaitMs waiting on the bus daemon's reply.
        EXPECT_NE(other.call(ping, QDBus::Block, kWaitMs).type(), QDBusMessage::ErrorMessage);
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    }
    control(QStringLiteral("RaiseMessageEvent"), {"libera", "#tolvane", "bob", "", i16(0), "real"});
    ASSERT_TRUE(msg.wait(kWaitMs));
    // Delivers anything still queued, such as a late forged signal, before the exact count of 1 is
    // checked.
    QCoreApplication::processEvents();
    ASSERT_EQ(msg.count(), 1);
    EXPECT_EQ(msg.at(0).at(5).toString(), "real");
}

// ---------------------------------------------------------------------------
// Errors.

TEST_F(BusTest, ClientErrorsArriveAsHostError) {
    // clang-format off
    const struct {
        const char* name;
        // Runs before the call to set up the failure or the altered result through the control
        // interface.
        std::function<void()> inject;
        std::function<QVariantList(KavoriObj&)> run;
        // The HostError name that outcome must report as the only entry.
        QString error;
    } rows[] = {
        {"injected_failure", [] { control("FailOperation", {i32(op::PrivMessage), i32(1)}); },
         [](KavoriObj& o) { return QVariantList{o.PrivMessage("libera", "#qt", "m")}; }, "KAVORI.Error.Failed"},
        {"failure_of_every_operation_hits_puts", [] { control("FailOperation", {i32(0), i32(-1)}); },
         [](KavoriObj& o) { o.SetEvent(); return QVariantList{}; }, "KAVORI.Error.Failed"},
        {"result_of_wrong_type", [] { control("OverrideResult", {i32(op::FindServer), var(QStringLiteral("1"))}); },
         [](KavoriObj& o) { return QVariantList{o.Join("libera", "#x")}; }, "KAVORI.Error.WrongType"},
        {"server_count_beyond_16_bit", [] { control("OverrideResult", {i32(op::ServerCount), var(i32(40000))}); },
         [](KavoriObj& o) { return QVariantList{o.GetServerList(1)}; }, "KAVORI.Error.Overflow"},
        {"result_as_double", [] { control("OverrideResult", {i32(op::ServerList), var(1.0)}); },
         [](KavoriObj& o) {
             QString l;
             qint32 n = 0;
             return QVariantList{o.GetServList(l, n)};
         },
         "KAVORI.Error.WrongType"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows run on one kavori-sim in sequence. The cleanup two lines down resets injected
        // failures and overrides, so one row cannot leak into the next. In
        // server_count_beyond_16_bit, 40000 exceeds 32767 and GetServerList, which asks
        // ServerCount first, reports Overflow.
        row.inject();
        EXPECT_EQ(outcome([&] { return row.run(obj); }), QStringList{row.error});
        // Resets failure injection whichever operation the row named, including the {0, -1} row.
        control(QStringLiteral("FailOperation"), {i32(0), i32(0)});
        control(QStringLiteral("ClearOverrides"));
    }
    // A failure injected for one call is gone afterwards.
    control(QStringLiteral("FailOperation"), {i32(op::PrivMessage), i32(1)});
    // The failure injected with count 1 makes exactly this one call throw; the next identical call
    // succeeds.
    EXPECT_THROW(obj.PrivMessage("libera", "#qt", "m"), HostError);
    EXPECT_TRUE(obj.PrivMessage("libera", "#qt", "m"));
}

TEST_F(BusTest, MalformedCallsAreRejectedByTheClient) {
    // Talks to kavori-sim without KavoriObj's typing, so malformed calls reach it and kavori-sim's
    // own checks are what is tested.
    host::DBusAutomation raw;
    // clang-format off
    const struct {
        const char* name;
        std::function<void()> call;
        QString error;
    } rows[] = {
        {"unused_operation", [&] { QVariantList a; raw.invoke(op::Unused, a); }, "KAVORI.Error.UnknownOperation"},
        {"past_the_last_operation", [&] { QVariantList a; raw.invoke(op::Last + 1, a); }, "KAVORI.Error.UnknownOperation"},
        {"missing_argument", [&] { QVariantList a{i32(1), QStringLiteral("#c")}; raw.invoke(op::PrivMessage, a); },
         "KAVORI.Error.BadArguments"},
        {"16_bit_where_32_bit_belongs",
         [&] { QVariantList a{i16(1), QStringLiteral("#c"), QStringLiteral("m")}; raw.invoke(op::PrivMessage, a); },
         "KAVORI.Error.BadArguments"},
        {"number_as_text", [&] { QVariantList a{i32(1)}; raw.invoke(op::FindServer, a); }, "KAVORI.Error.BadArguments"},
        {"switch_written_as_number", [&] { raw.put(op::MessageEventSwitch, i32(-1)); }, "KAVORI.Error.BadArguments"},
        {"version_is_no_property", [&] { raw.put(op::Version, true); }, "KAVORI.Error.UnknownOperation"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only HostError is caught, so any other exception escapes and fails the test. A call that
        // returns normally is recorded as "accepted".
        try {
            row.call();
            ADD_FAILURE() << "accepted";
        } catch (const HostError& e) {
            // PrivMessage takes int32 server, text, text (see the wire cases), so two arguments or
            // a 16-bit server number are BadArguments. Version is invoked, not put, so writing it
            // is UnknownOperation.
            EXPECT_EQ(e.name(), row.error);
        }
    }
}

TEST_F(BusTest, VanishedClientMakesCallsFailUntilAttachedAgain) {
    switchAll(obj, true);
    // Waiting for the process to finish ensures the bus name is released before the next call.
    sim.process().kill();
    ASSERT_TRUE(sim.process().waitForFinished(kWaitMs));

    try {
        // Which error name comes back is not fixed; the test only requires a non-empty one.
        obj.FindServ("libera");
        ADD_FAILURE() << "call to a vanished client succeeded";
    } catch (const HostError& e) {
        EXPECT_FALSE(e.name().isEmpty());
    }

    // A new client under the same name is a different object: the old
    // binding stays dead until StartInit attaches to the new one.
    SimProcess next;
    ASSERT_TRUE(next.start(QStringLiteral("kavori-sim"), kSimArgs)) << next.error().toStdString();
    // Owning the same well-known name is not enough: the binding still points at the dead process.
    EXPECT_THROW(obj.FindServ("libera"), HostError);
    ASSERT_TRUE(obj.StartInit());
    // The new process got the same arguments, so oftc is again server 2.
    EXPECT_EQ(obj.FindServ("oftc"), 2);
    // The new process has not received any switches, so they are sent again before the message is
    // raised.
    switchAll(obj, true);
    QSignalSpy msg(&obj, &KavoriObj::MsgEvt);
    control(QStringLiteral("RaiseMessageEvent"), {"libera", "#tolvane", "bob", "", i16(0), "again"});
    ASSERT_TRUE(msg.wait(kWaitMs));
}

TEST_F(BusTest, HungClientTimesOut) {
    // This object's calls time out after 300 ms, far less than the 60000 ms stall below.
    KavoriObj impatient(host::dbusAutomationFactory(300));
    ASSERT_TRUE(impatient.StartInit());
    control(QStringLiteral("StallOperation"), {i32(op::FindServer), i32(60000)});
    try {
        impatient.FindServ("libera");
        ADD_FAILURE() << "no time-out";
    } catch (const HostError& e) {
        // Qt's error name for a call that got no reply within the timeout.
        EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.NoReply");
    }
    // Removes the stall, after which the same object answers normally with libera's number, 1.
    control(QStringLiteral("StallOperation"), {i32(op::FindServer), i32(0)});
    EXPECT_EQ(impatient.FindServ("libera"), 1);
}

TEST(KavoriSimAbsentTest, StartInitWithoutClientThrows) {
    // No fixture here, so no kavori-sim owns the name and attaching fails with ServiceUnknown.
    KavoriObj obj;
    try {
        obj.StartInit();
        ADD_FAILURE() << "attached to nothing";
    } catch (const HostError& e) {
        EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.ServiceUnknown");
    }
    // A failed StartInit leaves the object unbound: later calls throw instead of reaching
    // anything.
    EXPECT_THROW(obj.FindServ("libera"), HostError);
}

// ---------------------------------------------------------------------------
// The stand-in itself: one owner of the name, scenarios.

TEST_F(BusTest, SecondStandInRefusesTheTakenName) {
    SimProcess second;
    // The fixture's kavori-sim already owns the name, so start must fail and report why.
    EXPECT_FALSE(second.start(QStringLiteral("kavori-sim"), {}));
    EXPECT_TRUE(second.error().contains("already owned")) << second.error().toStdString();
}

class ScenarioTest : public ::testing::Test {
protected:
    QString writeScenario(const QString& text) {
        // Each call overwrites the same scenario.txt. The ScenarioTest rows rely on this, because
        // each previous process has already refused its file.
        const QString path = dir.filePath(QStringLiteral("scenario.txt"));
        QFile f(path);
        // EXPECT rather than ASSERT, so the path is still returned if open fails. QFile flushes
        // and closes when f goes out of scope, before the process reads the file.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(ScenarioTest, TimedStepsRunOnceTheClientListens) {
    // Fields are tab-separated, a delay first. wait-switch holds the steps until
    // NumericMessageEvent is switched on, and SetEvent writes Numeric last. A CRLF line end is
    // accepted: the IRC text arrives without a trailing carriage return.
    const QString path = writeScenario("# waits for the program to switch its events on (numeric ones last)\n"
                                       "0\twait-switch\tNumericMessageEvent\n"
                                       "0\tserver-add\tnet\tdave\n"
                                       "0\tchannel-add\tnet\t#x\n"
                                       "10\tMessageEvent\tnet\t#x\tbob\tbob@host\t2\ttext with  spaces\n"
                                       "0\tIRCEvent\tnet\tJOIN_MESSAGE\tbob bob@host #x\r\n"
                                       "0\tKavoriEvent\tnet\tstate\tb:true\n"
                                       "0\texit\n");
    SimProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral("kavori-sim"), {"--scenario", path})) << sim.error().toStdString();
    KavoriObj obj;
    ASSERT_TRUE(obj.StartInit());
    // The spies are created before switchAll, because the steps may fire as soon as the switches
    // are written.
    QSignalSpy msg(&obj, &KavoriObj::MsgEvt), irc(&obj, &KavoriObj::IRCEvt), kavori(&obj, &KavoriObj::KavoriEvt);
    switchAll(obj, true);
    // KavoriEvent is the last event step, so once it has arrived the message and IRC events have
    // too, and their exact counts can be asserted.
    ASSERT_TRUE(kavori.count() == 1 || kavori.wait(kWaitMs));
    ASSERT_EQ(msg.count(), 1);
    ASSERT_EQ(irc.count(), 1);
    EXPECT_EQ(typedArgs(msg.at(0)),
              (QStringList{"s:net", "s:#x", "s:bob", "s:bob@host", "n:2", "s:text with  spaces"}));
    EXPECT_EQ(typedArgs(irc.at(0)), (QStringList{"s:net", "s:JOIN_MESSAGE", "s:bob bob@host #x"}));
    EXPECT_EQ(typedArgs(kavori.at(0)), (QStringList{"s:net", "s:state", "b:true"}));
    // It may have ended already: waiting then answers false.
    ASSERT_TRUE(sim.process().state() == QProcess::NotRunning || sim.process().waitForFinished(kWaitMs));
    // The exit step ends kavori-sim with status 0.
    EXPECT_EQ(sim.process().exitCode(), 0);
}

// Lines count from 1 and include comments and blank lines, so in unknown_kind_name the bad line is
// 3. In missing_field the fields after the command are net, #x, bob, an empty one and 0: five. A
// negative delay gets the same message as a non-number.
TEST_F(ScenarioTest, MistakesAreReportedWithTheirLineBeforeServing) {
    // clang-format off
    const struct {
        const char* name;
        QString text;
        const char* message;
    } rows[] = {
        {"unknown_command", "0\tserver-add\ta\tb\n5\tshout\tx\n", "line 2: unknown command 'shout'"},
        {"missing_field", "0\tMessageEvent\tnet\t#x\tbob\t\t0\n", "line 1: MessageEvent takes 6 fields, got 5"},
        {"message_type_beyond_16_bit", "0\tMessageEvent\tnet\t#x\tbob\t\t40000\thi\n", "line 1: MessageEvent: bad"},
        {"negative_delay", "-5\texit\n", "line 1: the first field must be a delay"},
        {"delay_not_a_number", "soon\texit\n", "line 1: the first field must be a delay"},
        {"unknown_kind_name", "# c\n\n0\tIRCEvent\tnet\tHUG_MESSAGE\tx\n", "line 3: IRCEvent: bad kind"},
        {"bad_typed_value", "0\tKavoriEvent\tnet\ttp\ti:many\n", "line 1: KavoriEvent: bad value"},
        {"server_name_with_space", "0\tserver-add\tmy net\tdave\n", "line 1: server-add: bad server setting name"},
        {"unknown_switch", "0\twait-switch\tChatEvent\n", "line 1: wait-switch: bad event name"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SimProcess sim;
        // Scenario mistakes are found before kavori-sim serves, so start itself fails and its
        // error text carries the message.
        EXPECT_FALSE(sim.start(QStringLiteral("kavori-sim"), {"--scenario", writeScenario(row.text)}));
        EXPECT_TRUE(sim.error().contains(QLatin1String(row.message))) << sim.error().toStdString();
    }
}

} // namespace
