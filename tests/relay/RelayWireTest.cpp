// The relay with the real libpellum.so on the loopback port: the bytes that
// reach vaziv-sim, the messages of the connect flow, a silent server, no
// connection at all while disconnected, and a library that is missing or
// incomplete.

#include "LocaleText.h"
#include "LoopbackServer.h"
#include "NamedMarker.h"
#include "PellumLibrary.h"
#include "QtPrinters.h"
#include "RelayMessages.h"
#include "SimProcess.h"
#include "VazivLog.h"
#include "ZevaRelay.h"
#include "CaseName.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using tolvane::test::PrintTo;

using relay::ConnectChoice;
using relay::ZevaRelay;
using tolvane::test::LoopbackServer;
using tolvane::test::ServerScript;
using tolvane::test::SimProcess;

// The marker name that NoConnectionWhileDisconnected holds itself, so that a LoopbackServer alone
// plays the host and no vaziv-sim runs.
constexpr const char* kMarker = "TMemoManWndMutex";
using Clicks = std::function<void(ConnectChoice&)>;

// Click sequences for the connect dialog. Connecting with nothing changed reaches every script but
// the PE-LUNO-001 one, as BroadcastLeavesOutLuno shows.
const Clicks kConnectAll = [](ConnectChoice& c) { c.CmdConnect_Click(); };
// Option4 before connecting picks one script. In OneScriptKtw2 that is 12AB, the first of the
// three listed, sent with KTW/2.0.
const Clicks kConnectFirst = [](ConnectChoice& c) {
    c.Option4_Click();
    c.CmdConnect_Click();
};
// Closes the dialog without connecting. The relay has still sent its LIST request by then, as
// NoConnectionWhileDisconnected counts.
const Clicks kCancel = [](ConnectChoice& c) { c.CmdCancel_Click(); };

// The hooks record into the fixture's members. A test sets m_clicks after makeRelay and before
// ToggleZevaConnection, because showDialog reads it only when the dialog opens.
class WireTest : public testing::Test {
protected:
    // A relay on the given library (default: libpellum.so found by name).
    void makeRelay(std::unique_ptr<relay::PellumApi> library = {}) {
        relay::RelayHooks hooks;
        hooks.message = [this](const QString& text) { m_messages << text; };
        // Only the first caption is kept. The ZEVA切断 and ZEVA接続 values the tests expect show
        // whether the relay counts itself connected.
        hooks.captions = [this](const QString& command1, const QString&) { m_command1 = command1; };
        hooks.showDialog = [this](ConnectChoice& choice) {
            ++m_dialogs;
            // With no clicks set, the dialog gets no click at all.
            if (m_clicks)
                m_clicks(choice);
        };
        // An empty library pointer lets the relay pick its own library, as the comment on
        // makeRelay says.
        m_relay = std::make_unique<ZevaRelay>(std::move(hooks), std::move(library));
    }

    bool startVaziv(const QStringList& args) {
        // "--log" always comes first, so every run writes to the vaziv.log in this test's
        // temporary directory, which logged() reads back.
        if (!m_vaziv.start(QStringLiteral("vaziv-sim"), QStringList{"--log", logPath()} + args)) {
            // ADD_FAILURE records the reason but does not end the test; callers wrap the call in
            // ASSERT_TRUE to stop there.
            ADD_FAILURE() << m_vaziv.error().toStdString();
            return false;
        }
        return true;
    }

    QString logPath() const { return m_dir.filePath(QStringLiteral("vaziv.log")); }

    // Each record's bytes are one request as vaziv-sim received it, kept in the order read.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (const auto& r : vaziv::VazivLog::read(logPath().toStdString()))
            out.push_back(r.bytes);
        return out;
    }

    QTemporaryDir m_dir;
    SimProcess m_vaziv;
    std::unique_ptr<ZevaRelay> m_relay;
    Clicks m_clicks;
    QStringList m_messages;
    // A sentinel: it stays as it is unless the captions hook ran.
    QString m_command1 = QStringLiteral("(untouched)");
    int m_dialogs = 0;
};

// The LIST request each connect sends first; every expected log begins with it.
const std::string kList = "LIST ZEVA/1.2\r\n\r\n";

// ---------------------------------------------------------------- vaziv-sim

struct SendCase {
    const char* name;
    QStringList scripts;
    Clicks clicks;
    QString payload;
    QString connectedMessage;
    std::vector<std::string> posts; // as they reach the server
};

// The scripts are vaziv-sim arguments of the form "ETAG,SCRIPT", and blanks around the comma are
// dropped: "12AB , RMX-KTSAMPLE" is posted to 12AB. Line breaks in a payload become spaces, so
// "a\r\nTargetETag: x\nb" goes out as "a  TargetETag: x b" and adds no header. Non-ASCII text goes
// out in the locale's charset.
std::vector<SendCase> sendCases() {
    // Three scripts with PE-LUNO-001 in the middle. In the broadcast case only 12AB and 56EF get a
    // POST.
    const QStringList three = {"12AB , RMX-KTSAMPLE", "34CD,PE-LUNO-001", "56EF,OTHER"};
    // clang-format off
    return {
        {"BroadcastLeavesOutLuno", three, kConnectAll, "MSG\tx", relay::ConnectedMessage("", ""),
         {"POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\n"
          "Message: KTW2:MSG\tx\r\n\r\n\r\n\r\n\r\n",
          "POST ZEVA/1.3\r\nTargetETag: 56EF\r\nTargetScript: OTHER\r\nProtocol: KTW/2.0\r\n"
          "Message: KTW2:MSG\tx\r\n\r\n\r\n\r\n\r\n"}},
        {"OneScriptKtw2", three, kConnectFirst, "MSG\ty", relay::ConnectedMessage("12AB", "RMX-KTSAMPLE"),
         {"POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\n"
          "Message: KTW2:MSG\ty\r\n\r\n\r\n\r\n\r\n"}},
        {"OneScriptKtw", {"9,OTHER"},
         [](ConnectChoice& c) {
             c.Option4_Click();
             // Option2 switches to the older form: ZEVA/1.1, a "KTW:" prefix and no Protocol
             // header.
             c.Option2_Click();
             c.CmdConnect_Click();
         },
         "MES;1;s;#c;n;hi", relay::ConnectedMessage("9", "OTHER"),
         {"POST ZEVA/1.1\r\nTargetETag: 9\r\nTargetScript: OTHER\r\nMessage: KTW:MES;1;s;#c;n;hi\r\n\r\n\r\n\r\n\r\n"}},
        {"LineBreaksInPayloadReplaced", {"12AB,RMX-KTSAMPLE"}, kConnectFirst, "a\r\nTargetETag: x\nb",
         relay::ConnectedMessage("12AB", "RMX-KTSAMPLE"),
         {"POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\n"
          "Message: KTW2:a  TargetETag: x b\r\n\r\n\r\n\r\n\r\n"}},
        {"JapaneseInLocaleCharset", {"12AB,RMX-KTSAMPLE"}, kConnectFirst, QStringLiteral("MSG\t日本語"),
         relay::ConnectedMessage("12AB", "RMX-KTSAMPLE"),
         {"POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\nMessage: KTW2:"
          + base::ToLocale(QStringLiteral("MSG\t日本語")).toStdString() + "\r\n\r\n\r\n\r\n\r\n"}},
    };
    // clang-format on
}

class VazivSendTest : public WireTest, public testing::WithParamInterface<SendCase> {};

TEST_P(VazivSendTest, RequestsOnTheWire) {
    const SendCase& c = GetParam();
    ASSERT_TRUE(startVaziv(c.scripts));
    makeRelay();
    m_clicks = c.clicks;

    m_relay->ToggleZevaConnection();
    // ASSERT, because relaying while disconnected sends nothing and the log check would fail for
    // another reason.
    ASSERT_TRUE(m_relay->state().ZevaConnected);
    EXPECT_EQ(m_messages, QStringList{c.connectedMessage});
    EXPECT_EQ(m_command1, QStringLiteral("ZEVA切断"));

    m_relay->RelayPayload(c.payload);
    // flush waits up to 10000 ms for the queued requests to go out. False means they had not gone
    // by then.
    ASSERT_TRUE(m_relay->flush(10000));

    std::vector<std::string> expected{kList};
    expected.insert(expected.end(), c.posts.begin(), c.posts.end());
    EXPECT_EQ(logged(), expected);
    // Relaying added no message: the single entry is still the one from connecting.
    EXPECT_EQ(m_messages.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, VazivSendTest, testing::ValuesIn(sendCases()),
                         [](const testing::TestParamInfo<SendCase>& i) { return std::string(i.param.name); });

struct ListCase {
    const char* name;
    bool runVaziv;
    QStringList args;
    QStringList messages;
};

// Every case ends disconnected with no dialog shown. The cases differ only in what the user is
// told, and an empty list or a closed or oversized reply tells nothing.
std::vector<ListCase> listCases() {
    // clang-format off
    return {
        {"VAzivNotRunning", false, {}, {relay::VAzivNotRunningMessage()}},
        {"MarkerButNoServer", true, {"--no-listen"}, {relay::SetupInstructionsMessage()}},
        {"NoScripts", true, {}, {}},
        // The library's time-out ends the LIST request; the user hears why.
        {"SilentServerSaysVAzivDidNotAnswer", true, {"--silent", "A,X"}, {relay::VAzivNoAnswerMessage()}},
        {"ServerClosesWithoutAnswer", true, {"--close", "A,X"}, {}},
        {"ReplyLongerThanTheBuffer", true, {"--reply-size", "200000"}, {}},
    };
    // clang-format on
}

class VazivListTest : public WireTest, public testing::WithParamInterface<ListCase> {};

TEST_P(VazivListTest, StaysDisconnected) {
    const ListCase& c = GetParam();
    // VAzivNotRunning starts nothing, so neither the sim nor its marker is there.
    if (c.runVaziv) {
        ASSERT_TRUE(startVaziv(c.args));
    }
    makeRelay();
    m_clicks = kConnectAll;

    m_relay->ToggleZevaConnection();

    EXPECT_EQ(m_messages, c.messages);
    EXPECT_FALSE(m_relay->state().ZevaConnected);
    EXPECT_EQ(m_dialogs, 0);
    // The sentinel shows that the captions hook never ran.
    EXPECT_EQ(m_command1, QStringLiteral("(untouched)"));
}

INSTANTIATE_TEST_SUITE_P(Replies, VazivListTest, testing::ValuesIn(listCases()),
                         [](const testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

// After connecting, the sim is restarted with --silent and the same script. The ETag picked at
// connect stays valid, but the POST gets no answer.
TEST_F(WireTest, SilentServerDoesNotHoldTheEvent) {
    ASSERT_TRUE(startVaziv({"12AB,RMX-KTSAMPLE"}));
    makeRelay();
    m_clicks = kConnectFirst;
    m_relay->ToggleZevaConnection();
    ASSERT_TRUE(m_relay->state().ZevaConnected);
    m_vaziv.stop();
    ASSERT_TRUE(startVaziv({"--silent", "12AB,RMX-KTSAMPLE"}));
    m_messages.clear();

    QElapsedTimer took;
    took.start();
    m_relay->RelayPayload(QStringLiteral("MSG\tz"));
    // Under 1000 ms, although the server never answers.
    EXPECT_LT(took.elapsed(), 1000) << "the handler only hands the request over";

    // The worker gives up after the library's time-out; the server got the
    // request, and the missing answer changes nothing.
    ASSERT_TRUE(m_relay->flush(20000));
    // One record only, the POST; the LIST of the first run is not in this log.
    ASSERT_EQ(logged().size(), 1u);
    // rfind with position 0 tests that the record starts with the POST line.
    EXPECT_EQ(logged()[0].rfind("POST ZEVA/1.3\r\n", 0), 0u);
    EXPECT_TRUE(m_relay->state().ZevaConnected);
    EXPECT_TRUE(m_messages.isEmpty());
}

// ---------------------------------------------------------------- no traffic

TEST_F(WireTest, NoConnectionWhileDisconnected) {
    // Holding the marker and starting the LoopbackServer gives a host with two scripts, A and B,
    // on every connection.
    marker::Holder vaziv;
    ASSERT_TRUE(vaziv.acquire(kMarker));
    LoopbackServer server;
    ASSERT_TRUE(server.start({ServerScript::Action::Reply, {"ETag: A,X\r\nETag: B,Y\r\nConnection: close\r\n"}}))
        << server.error();
    makeRelay();

    m_relay->RelayPayload(QStringLiteral("before any connect"));
    // Relaying before any connect opens no connection.
    EXPECT_EQ(server.connectionsBeforeProbe(), 0);

    m_clicks = kCancel;
    m_relay->ToggleZevaConnection();
    m_relay->RelayPayload(QStringLiteral("after a cancelled connect"));
    // The cancelled connect cost one connection, its LIST; the payload after it opened none.
    EXPECT_EQ(server.connectionsBeforeProbe(), 1) << "only the LIST request";

    m_clicks = kConnectAll;
    m_relay->ToggleZevaConnection();
    m_relay->RelayPayload(QStringLiteral("connected"));
    ASSERT_TRUE(m_relay->flush(10000));
    // The count is 4: the cancelled LIST (1), this connect's LIST (2), and one POST each to A and
    // B, since neither is PE-LUNO-001.
    EXPECT_EQ(server.connectionsBeforeProbe(), 4) << "LIST, then one POST per script";

    // Toggling while connected disconnects.
    m_relay->ToggleZevaConnection();
    EXPECT_FALSE(m_relay->state().ZevaConnected);
    m_relay->RelayPayload(QStringLiteral("after disconnecting"));
    ASSERT_TRUE(m_relay->flush(10000));
    // Still 4: relaying after disconnecting opens nothing.
    EXPECT_EQ(server.connectionsBeforeProbe(), 4);
    // The bytes of the four requests; the first is the LIST of the cancelled connect.
    const std::vector<std::string> requests = server.waitForRequests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests.front(), kList);
}

// ---------------------------------------------------------------- the library itself

QString binDir() { return qEnvironmentVariable("TOLVANE_BIN_DIR"); }

// The candidates are the paths given to PellumLibrary. reasonHas is a substring of the loader's
// reason in the message, and connectsFirst is set where GetList works but Send does not.
struct LibraryCase {
    const char* name;
    std::function<QStringList(const QTemporaryDir&)> candidates;
    QString messageStart;
    QString reasonHas;
    bool connectsFirst; // the list works, the first event finds no pellum_Send
};

// SendExportMissing uses a built library in TOLVANE_BIN_DIR that exports GetList only, so the LIST
// works and the first event fails.
std::vector<LibraryCase> libraryCases() {
    // clang-format off
    return {
        {"NoFileAnywhere",
         [](const QTemporaryDir& d) {
             // A path in the empty temporary directory and a name found nowhere. The message
             // carries the second name.
             return QStringList{d.filePath(QStringLiteral("libpellum.so")), QStringLiteral("libtolvane-none.so")};
         },
         QStringLiteral("libpellum.so を読み込めません。\r\n"), QStringLiteral("libtolvane-none.so"), false},
        {"FileBesideIsNoLibrary",
         [](const QTemporaryDir& d) {
             // A text file at the first candidate path; the loader's reason names it. A failed
             // open counts against the test without ending it.
             QFile f(d.filePath(QStringLiteral("libpellum.so")));
             EXPECT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("not a shared object\n");
             return QStringList{f.fileName(), QStringLiteral("libtolvane-none.so")};
         },
         QStringLiteral("libpellum.so を読み込めません。\r\n"), QStringLiteral("/libpellum.so"), false},
        {"SendExportMissing",
         [](const QTemporaryDir&) { return QStringList{binDir() + QStringLiteral("/librelay_getlist_only.so")}; },
         QStringLiteral("libpellum.so に pellum_Send が見つかりません。\r\n"), QStringLiteral("undefined symbol"), true},
    };
    // clang-format on
}

class LibraryTest : public WireTest, public testing::WithParamInterface<LibraryCase> {};

TEST_P(LibraryTest, SaysSoOnceAndStaysDisconnected) {
    const LibraryCase& c = GetParam();
    // The temporary directory must exist, because FileBesideIsNoLibrary writes into it.
    ASSERT_TRUE(m_dir.isValid());
    makeRelay(std::make_unique<relay::PellumLibrary>(c.candidates(m_dir)));
    m_clicks = kConnectFirst;

    m_relay->ToggleZevaConnection();
    EXPECT_EQ(m_relay->state().ZevaConnected, c.connectsFirst);
    // Where connecting works, its success message is dropped, so the only one left is the failure.
    if (c.connectsFirst)
        m_messages.removeFirst(); // the success message
    // Three events but one message in all: the failure is said once and the relay disconnects.
    for (int i = 0; i < 3; ++i)
        m_relay->RelayPayload(QStringLiteral("event %1").arg(i));

    ASSERT_EQ(m_messages.size(), 1) << m_messages.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(m_messages[0].startsWith(c.messageStart)) << m_messages[0].toStdString();
    EXPECT_TRUE(m_messages[0].contains(c.reasonHas)) << m_messages[0].toStdString();
    EXPECT_FALSE(m_relay->state().ZevaConnected);
    // Only where the relay connected first does the caption go back to the connect caption;
    // otherwise the hook never ran.
    EXPECT_EQ(m_command1, c.connectsFirst ? QStringLiteral("ZEVA接続") : QStringLiteral("(untouched)"));
}

INSTANTIATE_TEST_SUITE_P(Files, LibraryTest, testing::ValuesIn(libraryCases()),
                         [](const testing::TestParamInfo<LibraryCase>& i) { return std::string(i.param.name); });

} // namespace
