// KavoriObj against a recording in-process client: the exact client calls
// of every method, the result rules, the lookup, the events and the errors.

#include "KavoriObj.h"
#include "Operations.h"
#include "FakeAutomation.h"
#include "KavoriObjCases.h"
#include "QtPrinters.h"
#include "CaseName.h"

#include <QMetaMethod>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

using host::HostError;
using host::KavoriObj;
using namespace host::test;
using tolvane::test::fakeAutomation;
using tolvane::test::FakeAutomation;
using tolvane::test::FakeClient;
using tolvane::test::typed;

namespace {

using tolvane::test::PrintTo;

// These helpers fix the variant's type, so values are stored as qint32 or qint16 rather than as
// plain int; the rendered outcomes depend on it, e.g. i32(3) shows as "i:3" and i16(9) as "n:9".
QVariant i32(qint32 v) { return QVariant::fromValue<qint32>(v); }
QVariant i16(qint16 v) { return QVariant::fromValue<qint16>(v); }

// Holds the sink pointer while resetClient overwrites the whole fake.
struct AutomationSinkKeeper {
    host::AutomationSink* sink;
};

// A client with server setting "srv" as number 3, "neg" answered with -1,
// and out arguments written back for every operation that has them.
class KavoriObjTest : public ::testing::Test {
protected:
    // The fake is prepared before StartInit, so the object that the factory makes sees these
    // answers from its first call; every test below needs a started object, hence the assertion.
    void SetUp() override {
        resetClient();
        ASSERT_TRUE(obj.StartInit());
    }

    // Replaces all recorded calls, answers and failures with fresh ones, but keeps the sink that
    // KavoriObj attached during StartInit; without it, events could no longer be raised toward obj
    // after a reset.
    void resetClient() {
        AutomationSinkKeeper keep{client->sink};
        *client = FakeClient();
        client->sink = keep.sink;
        // FindServer answers: "srv" is server 3 and "neg" is -1; any other name falls to the
        // fake's default, which the IsShowWnd and lookup-miss cases treat as not found.
        client->lookups = {{QStringLiteral("srv"), i32(3)}, {QStringLiteral("neg"), i32(-1)}};
        client->results["ServerCount"] = i32(2);
        // For ServerName the result -1 is what lets GetServerList return the written name; see
        // ServerListTest, where 1 and 0 give an empty string.
        client->results["ServerName"] = i32(-1);
        // writes maps an operation to argument index and value; after the call the fake stores
        // that value in the argument, e.g. "v1.0" in argument 0 of Version.
        client->writes["Version"] = {{0, QStringLiteral("v1.0")}};
        client->writes["ServerName"] = {{1, QStringLiteral("second")}};
        client->writes["GetVariable"] = {{2, QStringLiteral("alice")}};
        // The list and its count, as two out arguments: the words "srvA srvB" and 2.
        client->writes["ServerList"] = {{0, QStringLiteral("srvA srvB")}, {1, i32(2)}};
        client->writes["ChannelList"] = {{1, QStringLiteral("*Console* #c")}, {2, i32(2)}};
        client->writes["ChannelUsers"] = {{2, QStringLiteral("alice bob")}, {3, i32(2)}};
        // Index 7 is SetServdata's eighth argument, the by-reference flag, so a flag passed as 5
        // returns as 9.
        client->writes["ServerData"] = {{7, i16(9)}};
        client->writes["ExecScript"] = {{2, QStringLiteral("done")}};
        client->writes["ServiceNameOfFile"] = {{2, QStringLiteral("svc")}};
        client->writes["ScriptFileOfService"] = {{2, QStringLiteral("/s.txt")}};
    }

    // Shared between the test and the Automation that fakeAutomation makes, so both see the same
    // calls and answers; obj is declared after client, so it is built after client and destroyed
    // before it.
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    KavoriObj obj{fakeAutomation(client)};
};

// ---------------------------------------------------------------------------
// Every method: the client calls it makes, with argument types, and what it
// gives back (result first, then out arguments).

class MethodCallsTest : public KavoriObjTest, public ::testing::WithParamInterface<CallCase> {};

// outcome renders what the lambda returns as type-tagged strings, or the error name when it
// throws; the cases check, for example, that Ignore sends true as i:-1 and false as i:0, that
// RegScript sends its save flag as i:-1 while RegScriptFile sends it as b:true, and that most
// server methods call FindServer first and pass on the number it returns.
TEST_P(MethodCallsTest, MakeExactlyTheseClientCalls) {
    const CallCase& c = GetParam();
    const QStringList result = outcome([&] { return c.run(obj); });
    EXPECT_EQ(client->calls, c.calls);
    EXPECT_EQ(result, c.result);
}

// clang-format off
const CallCase kMethodCases[] = {
    {"FindServ_found", [](KavoriObj& o) { return QVariantList{o.FindServ("srv")}; }, {"FindServer s:srv"}, {"i:3"}},
    {"FindServ_returns_negative_as_it_comes", [](KavoriObj& o) { return QVariantList{o.FindServ("neg")}; },
     {"FindServer s:neg"}, {"i:-1"}},
    {"SetServdata_port_widened_flg_by_reference",
     [](KavoriObj& o) {
         // The port goes out as the 32-bit "i:6667", and the flag goes out as "n:5" and comes back
         // as 9, the value written to index 7.
         qint16 flg = 5;
         const qint32 r = o.SetServdata("set", "irc.example", 6667, "nick", "pw", "real", "mail", flg);
         return QVariantList{r, i16(flg)};
     },
     {"ServerData s:set s:irc.example i:6667 s:nick s:pw s:real s:mail n:5"}, {"i:1", "n:9"}},
    {"SetServdata_negative_port_stays_negative",
     [](KavoriObj& o) {
         // A port of -1 is passed as i:-1, neither rejected nor clamped.
         qint16 flg = 0;
         return QVariantList{o.SetServdata("s", "h", -1, "", "", "", "", flg)};
     },
     {"ServerData s:s s:h i:-1 s: s: s: s: n:0"}, {"i:1"}},
    {"Connect", [](KavoriObj& o) { return QVariantList{o.Connect("srv")}; }, {"FindServer s:srv", "Connect i:3"}, {"b:true"}},
    {"Disconnect", [](KavoriObj& o) { return QVariantList{o.Disconnect("srv")}; }, {"FindServer s:srv", "Disconnect i:3"},
     {"b:true"}},
    {"GetServerCount", [](KavoriObj& o) { return QVariantList{o.GetServerCount()}; }, {"ServerCount"}, {"i:2"}},
    {"GetServerList", [](KavoriObj& o) { return QVariantList{o.GetServerList(1)}; }, {"ServerCount", "ServerName i:1 s:"},
     {"s:second"}},
    {"ShowWnd", [](KavoriObj& o) { o.ShowWnd(); return QVariantList{}; }, {"ShowClient"}, {}},
    {"HideWnd", [](KavoriObj& o) { o.HideWnd(); return QVariantList{}; }, {"HideClient"}, {}},
    {"IsShowWnd_named", [](KavoriObj& o) { return QVariantList{o.IsShowWnd("srv")}; }, {"FindServer s:srv", "IsWindowShown i:3"},
     {"b:true"}},
    {"IsShowWnd_empty_name_asks_about_0_without_lookup",
     [](KavoriObj& o) { return QVariantList{o.IsShowWnd("")}; }, {"IsWindowShown i:0"}, {"b:true"}},
    {"IsShowWnd_unknown_name_asks_about_0", [](KavoriObj& o) { return QVariantList{o.IsShowWnd("nosuch")}; },
     {"FindServer s:nosuch", "IsWindowShown i:0"}, {"b:true"}},
    {"IsShowWnd_lookup_below_1_is_passed_on", [](KavoriObj& o) { return QVariantList{o.IsShowWnd("neg")}; },
     {"FindServer s:neg", "IsWindowShown i:-1"}, {"b:true"}},
    {"GetVariable_hands_a_new_empty_string",
     [](KavoriObj& o) {
         // The caller's "old" is not sent: the call shows "s:", a new empty string. The value
         // written to index 2, "alice", replaces val.
         QString val = "old";
         const bool r = o.GetVariable("srv", "$initnick", val);
         return QVariantList{r, val};
     },
     {"FindServer s:srv", "GetVariable i:3 s:$initnick s:"}, {"b:true", "s:alice"}},
    {"SetVariable", [](KavoriObj& o) { return QVariantList{o.SetVariable("srv", "x", "1")}; },
     {"FindServer s:srv", "SetVariable i:3 s:x s:1"}, {"b:true"}},
    {"ShowWndEx", [](KavoriObj& o) { o.ShowWndEx("srv"); return QVariantList{}; }, {"FindServer s:srv", "ShowServerWindow i:3"}, {}},
    {"HideWndEx", [](KavoriObj& o) { o.HideWndEx("srv"); return QVariantList{}; }, {"FindServer s:srv", "HideServerWindow i:3"}, {}},
    {"Join", [](KavoriObj& o) { return QVariantList{o.Join("srv", "#c")}; }, {"FindServer s:srv", "Join i:3 s:#c"},
     {"b:true"}},
    {"Part", [](KavoriObj& o) { return QVariantList{o.Part("srv", "#c")}; }, {"FindServer s:srv", "Part i:3 s:#c"},
     {"b:true"}},
    {"PrivMessage_text_as_is", [](KavoriObj& o) { return QVariantList{o.PrivMessage("srv", "#c", " hi ")}; },
     {"FindServer s:srv", "PrivMessage i:3 s:#c s: hi "}, {"b:true"}},
    {"NoticeMessage",
     [](KavoriObj& o) { return QVariantList{o.NoticeMessage("srv", "#c", "/MODE #c +o bob")}; },
     {"FindServer s:srv", "Notice i:3 s:#c s:/MODE #c +o bob"}, {"b:true"}},
    {"Nick", [](KavoriObj& o) { return QVariantList{o.Nick("srv", "nn")}; }, {"FindServer s:srv", "Nick i:3 s:nn"},
     {"b:true"}},
    {"Ignore_on_is_minus_1", [](KavoriObj& o) { return QVariantList{o.Ignore("srv", "u", true)}; },
     {"FindServer s:srv", "Ignore i:3 s:u i:-1"}, {"b:true"}},
    {"Ignore_off_is_0", [](KavoriObj& o) { return QVariantList{o.Ignore("srv", "u", false)}; },
     {"FindServer s:srv", "Ignore i:3 s:u i:0"}, {"b:true"}},
    {"SetAway", [](KavoriObj& o) { return QVariantList{o.SetAway("srv", "gone")}; },
     {"FindServer s:srv", "Away i:3 s:gone"}, {"b:true"}},
    {"DelAway", [](KavoriObj& o) { return QVariantList{o.DelAway("srv")}; }, {"FindServer s:srv", "Back i:3"}, {"b:true"}},
    {"GetVersion", [](KavoriObj& o) { return QVariantList{o.GetVersion()}; }, {"Version s:"}, {"s:v1.0"}},
    {"GetChanUserList_passes_the_callers_values",
     [](KavoriObj& o) {
         // Unlike GetVariable, these pass the caller's current values ("in", 7) and replace them
         // with the written ones ("alice bob", 2).
         QString users = "in";
         qint32 count = 7;
         const bool r = o.GetChanUserList("srv", "#c", users, count);
         return QVariantList{r, users, count};
     },
     {"FindServer s:srv", "ChannelUsers i:3 s:#c s:in i:7"}, {"b:true", "s:alice bob", "i:2"}},
    {"GetChanList_passes_the_callers_values",
     [](KavoriObj& o) {
         QString list = "prev";
         qint32 count = 4;
         const bool r = o.GetChanList("srv", list, count);
         return QVariantList{r, list, count};
     },
     {"FindServer s:srv", "ChannelList i:3 s:prev i:4"}, {"b:true", "s:*Console* #c", "i:2"}},
    {"GetServList_without_lookup",
     [](KavoriObj& o) {
         // GetServList works on all servers, so no FindServer call comes before ServerList.
         QString list = "x";
         qint32 count = 5;
         const bool r = o.GetServList(list, count);
         return QVariantList{r, list, count};
     },
     {"ServerList s:x i:5"}, {"b:true", "s:srvA srvB", "i:2"}},
    {"ChkServiceName", [](KavoriObj& o) { return QVariantList{o.ChkServiceName("srv", "svc")}; },
     {"FindServer s:srv", "CheckServiceName i:3 s:svc"}, {"b:true"}},
    {"GetScriptFile",
     [](KavoriObj& o) {
         // GetScriptFile and GetServiceName also send the caller's current string and take the
         // written one back.
         QString path = "old";
         const bool r = o.GetScriptFile("srv", "svc", path);
         return QVariantList{r, path};
     },
     {"FindServer s:srv", "ScriptFileOfService i:3 s:svc s:old"}, {"b:true", "s:/s.txt"}},
    {"GetServiceName",
     [](KavoriObj& o) {
         QString service = "old";
         const bool r = o.GetServiceName("srv", "/s.txt", service);
         return QVariantList{r, service};
     },
     {"FindServer s:srv", "ServiceNameOfFile i:3 s:/s.txt s:old"}, {"b:true", "s:svc"}},
    {"RegScript_save_flag_as_32_bit", [](KavoriObj& o) { return QVariantList{o.RegScript("srv", "scr", "svc", true)}; },
     {"FindServer s:srv", "RegScript i:3 s:scr s:svc i:-1"}, {"b:true"}},
    {"RegScriptEx", [](KavoriObj& o) { return QVariantList{o.RegScriptEx("srv", 1, 2, "scr", "svc", false)}; },
     {"FindServer s:srv", "RegScriptInParts i:3 i:1 i:2 s:scr s:svc i:0"}, {"b:true"}},
    {"RegScriptFile_save_flag_as_boolean",
     [](KavoriObj& o) { return QVariantList{o.RegScriptFile("srv", "f.txt", "svc", true)}; },
     {"FindServer s:srv", "RegScriptFile i:3 s:f.txt s:svc b:true"}, {"b:true"}},
    {"DelScript", [](KavoriObj& o) { return QVariantList{o.DelScript("srv", "svc")}; }, {"FindServer s:srv", "DelScript i:3 s:svc"},
     {"b:true"}},
    {"RegScriptFunc", [](KavoriObj& o) { return QVariantList{o.RegScriptFunc("srv", "scr", "svc")}; },
     {"FindServer s:srv", "RegScriptFunc i:3 s:scr s:svc"}, {"b:true"}},
    {"DelScriptFunc", [](KavoriObj& o) { return QVariantList{o.DelScriptFunc("srv", "svc")}; },
     {"FindServer s:srv", "DelScriptFunc i:3 s:svc"}, {"b:true"}},
    {"ExecScript",
     [](KavoriObj& o) {
         // "/nicon" goes out as the script text; "done", written to index 2, becomes the result
         // string.
         QString result = "old";
         const bool r = o.ExecScript("srv", "/nicon", result);
         return QVariantList{r, result};
     },
     {"FindServer s:srv", "ExecScript i:3 s:/nicon s:old"}, {"b:true", "s:done"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(KavoriObj, MethodCallsTest, ::testing::ValuesIn(kMethodCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A server name the lookup does not find: one call, false or nothing, and
// out arguments as they were.

struct LookupMissCase {
    // Case name, used for the test name; the call, given the server name to look up; the outcome
    // expected for every name the test tries.
    const char* name;
    std::function<QVariantList(KavoriObj&, const QString&)> run;
    QStringList result;
};

class LookupMissTest : public KavoriObjTest, public ::testing::WithParamInterface<LookupMissCase> {};

// "nosuch" finds nothing, "neg" is answered with -1 and "" is still looked up, so each of these
// methods treats any lookup below 1 as a miss and stops after FindServer. IsShowWnd is missing
// from this table because it passes such numbers on.
TEST_P(LookupMissTest, MakesOnlyTheLookupAndLeavesOutArguments) {
    const LookupMissCase& c = GetParam();
    for (const char* serv : {"nosuch", "neg", ""}) {
        SCOPED_TRACE(serv);
        // Only this pass's calls are compared, since the three passes share one fake.
        client->calls.clear();
        EXPECT_EQ(outcome([&] { return c.run(obj, serv); }), c.result);
        EXPECT_EQ(client->calls, QStringList{QStringLiteral("FindServer s:") + serv});
    }
}

// Seeds the out string with "keep", so the test can tell whether the method wrote to it on a miss.
QVariantList keepString(const std::function<bool(QString&)>& f) {
    QString out = "keep";
    const bool r = f(out);
    return {r, out};
}

// Seeds both out arguments, "keep" and 42, for methods that return a list and its count.
QVariantList keepList(const std::function<bool(QString&, qint32&)>& f) {
    QString out = "keep";
    qint32 count = 42;
    const bool r = f(out, count);
    return {r, out, count};
}

// clang-format off
const LookupMissCase kLookupMissCases[] = {
    {"Connect", [](KavoriObj& o, const QString& s) { return QVariantList{o.Connect(s)}; }, {"b:false"}},
    {"Disconnect", [](KavoriObj& o, const QString& s) { return QVariantList{o.Disconnect(s)}; }, {"b:false"}},
    {"GetVariable",
     [](KavoriObj& o, const QString& s) { return keepString([&](QString& v) { return o.GetVariable(s, "x", v); }); },
     {"b:false", "s:keep"}},
    {"SetVariable", [](KavoriObj& o, const QString& s) { return QVariantList{o.SetVariable(s, "x", "1")}; },
     {"b:false"}},
    {"ShowWndEx", [](KavoriObj& o, const QString& s) { o.ShowWndEx(s); return QVariantList{}; }, {}},
    {"HideWndEx", [](KavoriObj& o, const QString& s) { o.HideWndEx(s); return QVariantList{}; }, {}},
    {"Join", [](KavoriObj& o, const QString& s) { return QVariantList{o.Join(s, "#c")}; }, {"b:false"}},
    {"Part", [](KavoriObj& o, const QString& s) { return QVariantList{o.Part(s, "#c")}; }, {"b:false"}},
    {"PrivMessage", [](KavoriObj& o, const QString& s) { return QVariantList{o.PrivMessage(s, "#c", "m")}; },
     {"b:false"}},
    {"NoticeMessage", [](KavoriObj& o, const QString& s) { return QVariantList{o.NoticeMessage(s, "#c", "m")}; },
     {"b:false"}},
    {"Nick", [](KavoriObj& o, const QString& s) { return QVariantList{o.Nick(s, "n")}; }, {"b:false"}},
    {"Ignore", [](KavoriObj& o, const QString& s) { return QVariantList{o.Ignore(s, "u", true)}; }, {"b:false"}},
    {"SetAway", [](KavoriObj& o, const QString& s) { return QVariantList{o.SetAway(s, "a")}; }, {"b:false"}},
    {"DelAway", [](KavoriObj& o, const QString& s) { return QVariantList{o.DelAway(s)}; }, {"b:false"}},
    {"GetChanUserList",
     [](KavoriObj& o, const QString& s) {
         // The channel name "#c" is fixed; only the server name comes from the test.
         return keepList([&](QString& l, qint32& n) { return o.GetChanUserList(s, "#c", l, n); });
     },
     {"b:false", "s:keep", "i:42"}},
    {"GetChanList",
     [](KavoriObj& o, const QString& s) {
         return keepList([&](QString& l, qint32& n) { return o.GetChanList(s, l, n); });
     },
     {"b:false", "s:keep", "i:42"}},
    {"ChkServiceName", [](KavoriObj& o, const QString& s) { return QVariantList{o.ChkServiceName(s, "svc")}; },
     {"b:false"}},
    {"GetScriptFile",
     [](KavoriObj& o, const QString& s) {
         return keepString([&](QString& v) { return o.GetScriptFile(s, "svc", v); });
     },
     {"b:false", "s:keep"}},
    {"GetServiceName",
     [](KavoriObj& o, const QString& s) {
         return keepString([&](QString& v) { return o.GetServiceName(s, "f", v); });
     },
     {"b:false", "s:keep"}},
    {"RegScript", [](KavoriObj& o, const QString& s) { return QVariantList{o.RegScript(s, "x", "svc", true)}; },
     {"b:false"}},
    {"RegScriptEx",
     [](KavoriObj& o, const QString& s) { return QVariantList{o.RegScriptEx(s, 1, 1, "x", "svc", true)}; },
     {"b:false"}},
    {"RegScriptFile",
     [](KavoriObj& o, const QString& s) { return QVariantList{o.RegScriptFile(s, "f", "svc", true)}; },
     {"b:false"}},
    {"DelScript", [](KavoriObj& o, const QString& s) { return QVariantList{o.DelScript(s, "svc")}; }, {"b:false"}},
    {"RegScriptFunc", [](KavoriObj& o, const QString& s) { return QVariantList{o.RegScriptFunc(s, "x", "svc")}; },
     {"b:false"}},
    {"DelScriptFunc", [](KavoriObj& o, const QString& s) { return QVariantList{o.DelScriptFunc(s, "svc")}; },
     {"b:false"}},
    {"ExecScript",
     [](KavoriObj& o, const QString& s) {
         return keepString([&](QString& v) { return o.ExecScript(s, "/x", v); });
     },
     {"b:false", "s:keep"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(KavoriObj, LookupMissTest, ::testing::ValuesIn(kLookupMissCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Results are read as 32-bit numbers the way automation coerces them; the
// lookup's result goes through the same reading.

struct ResultCase {
    const char* name;
    // Names the operation in results, or "FindServer" to replace the lookup answer for "srv".
    const char* op; // whose result is replaced
    QVariant result;
    QStringList outcome; // of PrivMessage("srv", ...)
};

class ResultReadingTest : public KavoriObjTest, public ::testing::WithParamInterface<ResultCase> {};

// Any nonzero 32-bit number, a short, or a boolean counts as true, and 0 or false as false; 64-bit
// values beyond 32 bits and the unsigned 0x80000000 fail with Overflow, and text, double or an
// empty variant fail with WrongType. A boolean true from the lookup reads as -1, which is a miss,
// so PrivMessage gives false.
TEST_P(ResultReadingTest, PrivMessage) {
    const ResultCase& c = GetParam();
    // The lookup answer lives in lookups, by server name, not in results, by operation.
    if (c.op == std::string("FindServer"))
        client->lookups[QStringLiteral("srv")] = c.result;
    else
        client->results[QLatin1String(c.op)] = c.result;
    EXPECT_EQ(outcome([&] { return QVariantList{obj.PrivMessage("srv", "#c", "m")}; }), c.outcome);
}

// clang-format off
const ResultCase kResultCases[] = {
    {"zero_is_false", "PrivMessage", i32(0), {"b:false"}},
    {"one_is_true", "PrivMessage", i32(1), {"b:true"}},
    {"minus_one_is_true", "PrivMessage", i32(-1), {"b:true"}},
    {"int_min_is_true", "PrivMessage", i32(std::numeric_limits<qint32>::min()), {"b:true"}},
    {"short_zero_is_false", "PrivMessage", i16(0), {"b:false"}},
    {"short_minus_one_is_true", "PrivMessage", i16(-1), {"b:true"}},
    {"bool_true_is_true", "PrivMessage", QVariant(true), {"b:true"}},
    {"bool_false_is_false", "PrivMessage", QVariant(false), {"b:false"}},
    {"longlong_in_range", "PrivMessage", QVariant::fromValue<qlonglong>(7), {"b:true"}},
    {"longlong_beyond_32_bit_overflows", "PrivMessage", QVariant::fromValue<qlonglong>(1LL << 40), {"KAVORI.Error.Overflow"}},
    {"uint_beyond_int32_overflows", "PrivMessage", QVariant::fromValue<quint32>(0x80000000u), {"KAVORI.Error.Overflow"}},
    {"text_is_wrong_type", "PrivMessage", QVariant(QStringLiteral("1")), {"KAVORI.Error.WrongType"}},
    {"double_is_wrong_type", "PrivMessage", QVariant(1.0), {"KAVORI.Error.WrongType"}},
    {"empty_value_is_wrong_type", "PrivMessage", QVariant(), {"KAVORI.Error.WrongType"}},
    {"lookup_as_short", "FindServer", i16(3), {"b:true"}},
    {"lookup_bool_true_is_minus_1_not_found", "FindServer", QVariant(true), {"b:false"}},
    {"lookup_text_is_wrong_type", "FindServer", QVariant(QStringLiteral("3")), {"KAVORI.Error.WrongType"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(KavoriObj, ResultReadingTest, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SetServdata's result is clamped to 0 when below 1: -5 gives 0, and true, read as -1, gives 0
// too; 7 and a short 2 come back unchanged, and text is still a type error.
TEST_F(KavoriObjTest, SetServdataReturnsOnlyNumbersOfOneOrMore) {
    // clang-format off
    const struct {
        QVariant client;
        QString expected;
    } rows[] = {
        {i32(0), "i:0"},  {i32(-5), "i:0"}, {i32(1), "i:1"},
        {i32(7), "i:7"},  {i16(2), "i:2"},  {QVariant(true), "i:0"},
        {QVariant(QStringLiteral("7")), "KAVORI.Error.WrongType"},
    };
    // clang-format on
    for (const auto& row : rows) {
        // typed() renders the row's value with its type, so a failing row names, for example, a
        // short from an int.
        SCOPED_TRACE(typed(row.client).toStdString());
        client->results["ServerData"] = row.client;
        EXPECT_EQ(outcome([&] {
                      // The flag is a fresh local for each row, since SetServdata may write to it.
                      qint16 flg = 0;
                      return QVariantList{obj.SetServdata("s", "h", 1, "n", "p", "r", "e", flg)};
                  }),
                  QStringList{row.expected});
    }
}

// ---------------------------------------------------------------------------
// GetServerList: accepted numbers 0..count, 16-bit readings and overflow.

struct ServerListCase {
    const char* name;
    // The answer ServerCount gives.
    QVariant count; // result of 15
    // The number passed to GetServerList, a 16-bit value.
    qint16 cnt;
    // The answer ServerName gives; only -1 or true let the written "second" through.
    QVariant nameResult; // result of 16
    QStringList calls;
    QString outcome;
};

class ServerListTest : public KavoriObjTest, public ::testing::WithParamInterface<ServerListCase> {};

// GetServerList asks ServerCount first and asks for a name only when cnt lies in 0..count; outside
// it the result is empty without a second call. The count is read as 16-bit and count plus one
// must fit: 32766 passes, 32767 overflows, because 32767 + 1 = 32768 does not fit; -32769 fails on
// its own, and a name result of 40000 fails the 16-bit reading too.
TEST_P(ServerListTest, BoundsAndOverflow) {
    const ServerListCase& c = GetParam();
    client->results["ServerCount"] = c.count;
    client->results["ServerName"] = c.nameResult;
    EXPECT_EQ(outcome([&] { return QVariantList{obj.GetServerList(c.cnt)}; }), QStringList{c.outcome});
    EXPECT_EQ(client->calls, c.calls);
}

// clang-format off
const ServerListCase kServerListCases[] = {
    {"count_2_asks_for_0", i32(2), 0, i32(-1), {"ServerCount", "ServerName i:0 s:"}, "s:second"},
    {"count_2_asks_for_2", i32(2), 2, i32(-1), {"ServerCount", "ServerName i:2 s:"}, "s:second"},
    {"count_2_refuses_3", i32(2), 3, i32(-1), {"ServerCount"}, "s:"},
    {"count_2_refuses_minus_1", i32(2), -1, i32(-1), {"ServerCount"}, "s:"},
    {"count_0_asks_for_0", i32(0), 0, i32(-1), {"ServerCount", "ServerName i:0 s:"}, "s:second"},
    {"name_result_true_as_boolean", i32(2), 1, QVariant(true), {"ServerCount", "ServerName i:1 s:"}, "s:second"},
    {"name_result_1_is_not_true", i32(2), 1, i32(1), {"ServerCount", "ServerName i:1 s:"}, "s:"},
    {"name_result_0", i32(2), 1, i32(0), {"ServerCount", "ServerName i:1 s:"}, "s:"},
    {"count_32766_still_fits", i32(32766), 32766, i32(-1), {"ServerCount", "ServerName i:32766 s:"}, "s:second"},
    {"count_32767_plus_one_overflows", i32(32767), 1, i32(-1), {"ServerCount"}, "KAVORI.Error.Overflow"},
    {"count_32768_overflows", i32(32768), 1, i32(-1), {"ServerCount"}, "KAVORI.Error.Overflow"},
    {"count_minus_32769_overflows", i32(-32769), 1, i32(-1), {"ServerCount"}, "KAVORI.Error.Overflow"},
    {"name_result_40000_overflows", i32(2), 1, i32(40000), {"ServerCount", "ServerName i:1 s:"}, "KAVORI.Error.Overflow"},
    {"count_as_text", QVariant(QStringLiteral("2")), 1, i32(-1), {"ServerCount"}, "KAVORI.Error.WrongType"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(KavoriObj, ServerListTest, ::testing::ValuesIn(kServerListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(GetItemFromListTest, WordsBetweenSingleSpaces) {
    // clang-format off
    const struct {
        // The list text, the 1-based word number asked for, and the word expected.
        const char* name;
        QString list;
        qint16 count;
        QString word;
    } rows[] = {
        {"first_of_three", "a b c", 1, "a"},
        {"last_of_three", "a b c", 3, "c"},
        {"past_the_end", "a b c", 4, ""},
        {"count_0", "a b c", 0, ""},
        {"count_negative", "a b c", -1, ""},
        {"two_spaces_enclose_an_empty_word", "a  b", 2, ""},
        {"word_after_the_empty_one", "a  b", 3, "b"},
        {"empty_list", "", 1, ""},
        {"leading_space_makes_first_word_empty", " a", 1, ""},
        {"word_after_leading_space", " a", 2, "a"},
        {"trailing_space_makes_last_word_empty", "a ", 2, ""},
        {"no_space_is_one_word", "abc", 1, "abc"},
        {"no_space_has_no_second_word", "abc", 2, ""},
        {"tab_is_no_separator", "a\tb", 1, "a\tb"},
        {"japanese_words", QStringLiteral("あい うえ"), 2, QStringLiteral("うえ")},
    };
    // clang-format on
    for (const auto& row : rows) {
        // Words are split at each single space, so two spaces enclose an empty word, and leading
        // or trailing spaces add an empty first or last word; numbers below 1 or past the end give
        // an empty string, and tabs do not separate.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(KavoriObj::GetItemFromList(row.list, row.count), row.word);
    }
}

// ---------------------------------------------------------------------------
// Events: forwarded once, unchanged, unfiltered; IRC kind codes named.

TEST_F(KavoriObjTest, EventsAreForwardedUnchangedWhateverTheSwitches) {
    // clang-format off
    const struct {
        // The signal's name, a call on the sink that should raise it, and the signal's arguments
        // rendered with their types.
        const char* signal;
        std::function<void(host::AutomationSink&)> raise;
        QStringList args;
    } rows[] = {
        {"KavoriEvt", [](auto& s) { s.onKavoriEvent("srv", "tp", QVariant::fromValue<qint32>(42)); },
         {"s:srv", "s:tp", "i:42"}},
        {"KavoriEvt", [](auto& s) { s.onKavoriEvent("srv", "tp", QStringLiteral("text")); },
         {"s:srv", "s:tp", "s:text"}},
        {"MsgEvt", [](auto& s) { s.onMessageEvent("srv", "#c", "bob", "b@h", -3, "hi there"); },
         {"s:srv", "s:#c", "s:bob", "s:b@h", "n:-3", "s:hi there"}},
        {"MsgEvt", [](auto& s) { s.onMessageEvent("srv", "#c", "", "", 0, ""); },
         {"s:srv", "s:#c", "s:", "s:", "n:0", "s:"}},
        {"CTCPEvt", [](auto& s) { s.onCTCPMessageEvent("srv", "#c", "bob", "b@h", 32767, "VERSION"); },
         {"s:srv", "s:#c", "s:bob", "s:b@h", "n:32767", "s:VERSION"}},
        {"IRCEvt", [](auto& s) { s.onIRCEvent("srv", 5, "bob b@h #c"); },
         {"s:srv", "s:JOIN_MESSAGE", "s:bob b@h #c"}},
        {"ScriptEvt", [](auto& s) { s.onScriptEvent("srv", -32768, "svc", "fn", "rv"); },
         {"s:srv", "n:-32768", "s:svc", "s:fn", "s:rv"}},
        {"NumericEvt", [](auto& s) { s.onNumericMessageEvent("srv", 353, "names"); },
         {"s:srv", "i:353", "s:names"}},
    };
    // clang-format on
    ASSERT_NE(client->sink, nullptr);
    // The rows check that the arguments keep their types and values, 16-bit ones included up to
    // -32768 and 32767, and that IRCEvt carries the name of kind code 5 instead of the number.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.signal);
        // A new spy for each row keeps counts from earlier rows out of this one; signalNamed finds
        // the signal by its name.
        QSignalSpy spy(&obj, signalNamed(row.signal));
        ASSERT_TRUE(spy.isValid());
        row.raise(*client->sink);
        // Exactly one emission: an event is raised once and is not filtered by the event switches,
        // none of which this test sets.
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(typedArgs(spy.at(0)), row.args);
    }
}

// Thirteen codes have names; every other code, including 0, negatives and the largest qint32,
// gives an empty name but still raises the signal.
TEST_F(KavoriObjTest, IrcKindCodesBecomeKindNames) {
    // clang-format off
    const struct {
        qint32 code;
        const char* name;
    } rows[] = {
        {4, "NICK_MESSAGE"},   {5, "JOIN_MESSAGE"},    {8, "TOPIC_MESSAGE"},  {9, "NAMES_MESSAGE"},
        {10, "PART_MESSAGE"},  {11, "QUIT_MESSAGE"},   {12, "MODE_MESSAGE"},  {14, "KICK_MESSAGE"},
        {18, "INVITE_MESSAGE"}, {22, "ACTION_MESSAGE"}, {24, "ISON_MESSAGE"},  {25, "WHOIS_MESSAGE"},
        {27, "WHO_MESSAGE"},   {6, ""},                {100, ""},             {-1, ""},
        {0, ""},               {-5, ""},               {std::numeric_limits<qint32>::max(), ""},
    };
    // clang-format on
    QSignalSpy spy(&obj, &KavoriObj::IRCEvt);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // Cleared for each code, so at(0) is always this code's emission.
        spy.clear();
        client->sink->onIRCEvent("srv", row.code, "x");
        ASSERT_EQ(spy.count(), 1); // raised also for codes without a name
        EXPECT_EQ(spy.at(0).at(1).toString(), QString::fromLatin1(row.name));
    }
}

// SetEvent writes all six switches as properties, always in this order and whatever their values,
// taking them from the six Event fields set just before.
TEST_F(KavoriObjTest, SetEventWritesTheSwitchesInItsOrder) {
    // clang-format off
    const struct {
        bool kavori, message, ctcp, irc, script, numeric;
        QStringList puts;
    } rows[] = {
        {false, false, false, false, false, false,
         {"put KavoriEventSwitch b:false", "put MessageEventSwitch b:false", "put CtcpEventSwitch b:false",
          "put IrcEventSwitch b:false", "put ScriptEventSwitch b:false", "put NumericEventSwitch b:false"}},
        {true, true, true, true, true, true,
         {"put KavoriEventSwitch b:true", "put MessageEventSwitch b:true", "put CtcpEventSwitch b:true",
          "put IrcEventSwitch b:true", "put ScriptEventSwitch b:true", "put NumericEventSwitch b:true"}},
        {true, false, true, false, false, true,
         {"put KavoriEventSwitch b:true", "put MessageEventSwitch b:false", "put CtcpEventSwitch b:true",
          "put IrcEventSwitch b:false", "put ScriptEventSwitch b:false", "put NumericEventSwitch b:true"}},
        {false, true, false, false, true, false,
         {"put KavoriEventSwitch b:false", "put MessageEventSwitch b:true", "put CtcpEventSwitch b:false",
          "put IrcEventSwitch b:false", "put ScriptEventSwitch b:true", "put NumericEventSwitch b:false"}},
    };
    // clang-format on
    for (const auto& row : rows) {
        // The calls are cleared, so only this row's six puts are compared.
        client->calls.clear();
        obj.EventKavori = row.kavori;
        obj.EventMessage = row.message;
        obj.EventCtcp = row.ctcp;
        obj.EventIRC = row.irc;
        obj.EventScript = row.script;
        obj.EventNumeric = row.numeric;
        obj.SetEvent();
        EXPECT_EQ(client->calls, row.puts);
    }
}

// ---------------------------------------------------------------------------
// Failures pass to the caller as HostError and change nothing.

TEST_F(KavoriObjTest, ClientErrorsPropagateWithTheirName) {
    // clang-format off
    const struct {
        // The case name; the operation or property the fake fails; the error name it fails with;
        // the call; the calls expected up to the failure.
        const char* name;
        const char* failing; // operation or property
        QString error;
        std::function<QVariantList(KavoriObj&)> run;
        QStringList calls;
    } rows[] = {
        {"operation_rejected", "PrivMessage", "KAVORI.Error.Failed",
         [](KavoriObj& o) { return QVariantList{o.PrivMessage("srv", "#c", "m")}; }, {"FindServer s:srv", "PrivMessage i:3 s:#c s:m"}},
        {"lookup_fails_stops_there", "FindServer", "org.freedesktop.DBus.Error.ServiceUnknown",
         [](KavoriObj& o) { return QVariantList{o.Join("srv", "#c")}; }, {"FindServer s:srv"}},
        {"put_fails_stops_the_rest", "KavoriEventSwitch", "org.freedesktop.DBus.Error.NoReply",
         [](KavoriObj& o) { o.SetEvent(); return QVariantList{}; }, {"put KavoriEventSwitch b:false"}},
        {"method_without_result", "ShowClient", "KAVORI.Error.Failed",
         [](KavoriObj& o) { o.ShowWnd(); return QVariantList{}; }, {"ShowClient"}},
        {"server_count_of_server_list", "ServerCount", "KAVORI.Error.Failed",
         [](KavoriObj& o) { return QVariantList{o.GetServerList(0)}; }, {"ServerCount"}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only this row's calls are compared, and the failure set replaces the previous row's.
        client->calls.clear();
        client->failures = {{QLatin1String(row.failing), row.error}};
        EXPECT_EQ(outcome([&] { return row.run(obj); }), QStringList{row.error});
        // The first failing call ends the method: a failed lookup stops Join before it is called,
        // and a failed first put leaves the five other switches unwritten.
        EXPECT_EQ(client->calls, row.calls);
    }
}

// Each row breaks one part of GetChanUserList; the outcome is the error, and neither out argument
// changes, so both are taken only once the result and both written values have been read
// correctly.
TEST_F(KavoriObjTest, FailedCallLeavesOutArgumentsAsTheyWere) {
    // clang-format off
    const struct {
        const char* name;
        std::function<void(FakeClient&)> fault;
        QString error;
    } rows[] = {
        {"operation_rejected", [](FakeClient& c) { c.failures["ChannelUsers"] = "KAVORI.Error.Failed"; }, "KAVORI.Error.Failed"},
        {"list_written_as_number", [](FakeClient& c) { c.writes["ChannelUsers"] = {{2, i32(5)}, {3, i32(2)}}; },
         "KAVORI.Error.WrongType"},
        // The list arrives fine, the count does not: the list must not be
        // taken either.
        {"count_written_as_text",
         [](FakeClient& c) { c.writes["ChannelUsers"] = {{2, QStringLiteral("a b")}, {3, QStringLiteral("2")}}; },
         "KAVORI.Error.WrongType"},
        {"result_of_wrong_type", [](FakeClient& c) { c.results["ChannelUsers"] = QStringLiteral("1"); },
         "KAVORI.Error.WrongType"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fault is added on top of the state that SetUp or the previous row's reset left.
        row.fault(*client);
        QString users = "keep";
        qint32 count = 42;
        EXPECT_EQ(outcome([&] { return QVariantList{obj.GetChanUserList("srv", "#c", users, count)}; }),
                  QStringList{row.error});
        EXPECT_EQ(users, "keep");
        EXPECT_EQ(count, 42);
        // Restores the standard answers, so one row's fault does not carry into the next.
        resetClient();
    }
}

// Before StartInit there is no object; every method throws NoObject and none of them calls the
// factory. The static GetItemFromList needs no object and still works.
TEST(KavoriObjLifecycleTest, MethodsBeforeStartInitThrowWithoutCallingTheFactory) {
    int created = 0;
    // The factory counts its calls; it returns null, which would show if it were ever used.
    KavoriObj obj([&created]() -> std::unique_ptr<host::Automation> {
        ++created;
        return nullptr;
    });
    // clang-format off
    const std::function<void()> calls[] = {
        [&] { obj.SetEvent(); },
        [&] { obj.FindServ("srv"); },
        [&] { obj.PrivMessage("srv", "#c", "m"); },
        [&] { obj.IsShowWnd(""); },
        [&] { obj.GetServerList(0); },
        [&] {
            QString l;
            qint32 n = 0;
            obj.GetServList(l, n);
        },
        [&] { obj.ShowWnd(); },
    };
    // clang-format on
    for (const auto& call : calls) {
        try {
            call();
            // Reached only if the call did not throw.
            ADD_FAILURE() << "no error";
        } catch (const HostError& e) {
            EXPECT_EQ(e.name(), QLatin1String(host::errors::NoObject));
        }
    }
    EXPECT_EQ(created, 0);
    EXPECT_EQ(KavoriObj::GetItemFromList("a b", 2), "b");
}

TEST(KavoriObjLifecycleTest, StartInitReplacesAndReleasesTheObjectHeldBefore) {
    auto first = std::make_shared<FakeClient>();
    auto second = std::make_shared<FakeClient>();
    bool failCreation = false;
    int made = 0;
    // The first creation gives a client over first and later ones a client over second; while
    // failCreation is set, creation throws as a missing bus service would.
    KavoriObj obj([&]() -> std::unique_ptr<host::Automation> {
        if (failCreation)
            throw HostError("org.freedesktop.DBus.Error.ServiceUnknown", "no client");
        return std::make_unique<FakeAutomation>(made++ == 0 ? first : second);
    });
    ASSERT_TRUE(obj.StartInit());
    ASSERT_NE(first->sink, nullptr);

    // A failed creation keeps the object held before.
    failCreation = true;
    // A failed StartInit keeps the object held before: ShowWnd still reaches first, and first is
    // not released.
    EXPECT_THROW(obj.StartInit(), HostError);
    obj.ShowWnd();
    EXPECT_EQ(first->calls, QStringList{"ShowClient"});
    EXPECT_FALSE(first->released);

    failCreation = false;
    // A successful StartInit releases first and detaches its sink before the calls go to second.
    ASSERT_TRUE(obj.StartInit());
    EXPECT_TRUE(first->released);
    EXPECT_EQ(first->sink, nullptr);
    obj.HideWnd();
    EXPECT_EQ(second->calls, QStringList{"HideClient"});

    QSignalSpy spy(&obj, &KavoriObj::NumericEvt);
    // Events from the new client's sink reach obj's signals.
    second->sink->onNumericMessageEvent("srv", 1, "m");
    EXPECT_EQ(spy.count(), 1);
}

// Leaving the scope destroys obj, which sets the client's sink back to null and releases the
// client.
TEST(KavoriObjLifecycleTest, DestructionDetachesTheSink) {
    auto state = std::make_shared<FakeClient>();
    {
        KavoriObj obj(fakeAutomation(state));
        obj.StartInit();
        ASSERT_NE(state->sink, nullptr);
    }
    EXPECT_EQ(state->sink, nullptr);
    EXPECT_TRUE(state->released);
}

} // namespace
