// The real program in a real X session: tolvane under Xvfb with an XEmbed
// tray, on a private bus, beside kavori-sim and vaziv-sim, driven with
// xdotool as a person would. The cases run in order on one running program.

#include "PrivateBus.h"
#include "QtPrinters.h"
#include "SimProcess.h"
#include "XSession.h"
#include "ProgramFolder.h"

#include "IniFile.h"
#include "VazivLog.h"
#include "SimControl.h"

#include <QCoreApplication>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using tolvane::test::SimProcess;
using tolvane::test::XSession;

namespace {

using tolvane::test::callLog;
using tolvane::test::copyInto;

// One set of simulators and one running program serve every case through the static s, so each
// case starts from the state the previous one left; the last case ends the program.
class EndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s = new Shared;
        ASSERT_TRUE(s->x.start()) << s->x.error().toStdString();
        ASSERT_TRUE(s->kavori.start("kavori-sim", {"--server", "net:me", "--channel", "net:#a"}))
            << s->kavori.error().toStdString();
        s->vazivLog = s->dir.filePath("vaziv.log");
        // vaziv-sim writes each request it receives to vazivLog, which VazivLog::read parses
        // later; three ETag,script pairs are passed.
        ASSERT_TRUE(
            s->vaziv.start("vaziv-sim", {"--log", s->vazivLog, "E1,RMX-KTSAMPLE", "E2,PE-LUNO-001", "E3,NOTE-003"}))
            << s->vaziv.error().toStdString();

        // The program runs from a folder of its own, with its data files.
        const QString app = s->dir.path();
        ASSERT_TRUE(copyInto(app, "tolvane"));
        ASSERT_TRUE(copyInto(app, "libpellum.so"));
        // member.txt holds one CRLF-ended line naming #a, read by the program from its own folder.
        QFile member(app + "/member.txt");
        ASSERT_TRUE(member.open(QIODevice::WriteOnly));
        member.write("oper,o@home.example.jp,#a\r\n");
        member.close();
        // The ini gives only TOP and LEFT; the last case expects both back unchanged, with WIDTH
        // added.
        QFile ini(app + "/tolvane.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[POS]\r\nTOP=300\r\nLEFT=450\r\n");
        ini.close();

        // startWindowed returns 0 when no window titled exactly Tolvane appears.
        s->window = s->x.startWindowed(s->tolvane, app + "/tolvane", "^Tolvane$");
        ASSERT_NE(s->window, 0u) << "no window";
        // Attached and switched on: the client has been told to raise events.
        ASSERT_TRUE(QTest::qWaitFor([] { return callLog().contains("Put 5 b:true"); }, 10000));
    }

    // Kills the program if no case ended it, then deletes s, which takes the session, the
    // simulators and the temporary folder with it.
    static void TearDownTestSuite() {
        if (s->tolvane.state() != QProcess::NotRunning) {
            s->tolvane.kill();
            s->tolvane.waitForFinished(3000);
        }
        delete s;
        s = nullptr;
    }

    // The 200 ms pause after focusing gives the window time before keys are sent.
    static void focusWindow() {
        s->x.run("xdotool", {"windowfocus", "--sync", QString::number(s->window)});
        QTest::qWait(200);
    }
    // Sends the given keys 60 ms apart.
    static void keys(const QStringList& k) { s->x.run("xdotool", QStringList{"key", "--delay", "60"} + k); }

    struct Shared {
        XSession x;
        QTemporaryDir dir;
        SimProcess kavori;
        SimProcess vaziv;
        QProcess tolvane;
        QString vazivLog;
        qulonglong window = 0;
    };
    static Shared* s;
};

EndToEndTest::Shared* EndToEndTest::s = nullptr;

} // namespace

TEST_F(EndToEndTest, EnterSendsTheTypedLineToTheChannel) {
    focusWindow(); // the input line has the focus first
    s->x.run("xdotool", {"type", "--delay", "30", " hello from the wall "});
    keys({"Return"});
    ASSERT_TRUE(QTest::qWaitFor([] { return callLog().contains("Invoke 21 "); }, 5000)) << callLog().toStdString();
    // The expected log keeps the leading and trailing spaces of the typed text.
    EXPECT_TRUE(callLog().contains(R"(Invoke 21 i:1 s:"#a" s:" hello from the wall ")")) << callLog().toStdString();
}

TEST_F(EndToEndTest, AMemberWhoJoinsIsOpped) {
    // The expected MODE line names the joining nick, +o, in #a.
    tolvane::test::simControl("RaiseIRCEvent", {"net", 5, "operator o@work.example.jp #a"});
    ASSERT_TRUE(QTest::qWaitFor([] { return callLog().contains("Invoke 22 "); }, 5000)) << callLog().toStdString();
    EXPECT_TRUE(callLog().contains(R"(Invoke 22 i:1 s:"#a" s:"/MODE #a +o operator")")) << callLog().toStdString();
}

TEST_F(EndToEndTest, TheRelayConnectedInTheWindowPostsEveryEvent) {
    // Command1 is enabled once the window has seen VAziv's marker.
    focusWindow();
    keys({"Tab", "Tab", "Tab", "space"}); // input line -> open -> channel list -> Command1
    // The connection dialog: the default choice is every KTW2 script.
    qulonglong dialog = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = s->x.findWindow("^スクリプトへの接続$", true)) != 0; }, 5000));
    s->x.run("xdotool", {"windowfocus", "--sync", QString::number(dialog)});
    keys({"Return"}); // 接続
    // The success message, then back to the wall.
    qulonglong box = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = s->x.otherWindow("^Tolvane$", s->window)) != 0; }, 5000));
    s->x.run("xdotool", {"windowfocus", "--sync", QString::number(box)});
    keys({"Return"});
    // Exactly one request follows the connection, the LIST that this check compares.
    ASSERT_TRUE(QTest::qWaitFor([] { return vaziv::VazivLog::read(s->vazivLog.toStdString()).size() == 1; }, 5000));
    EXPECT_EQ(vaziv::VazivLog::read(s->vazivLog.toStdString())[0].bytes, "LIST ZEVA/1.2\r\n\r\n");

    // Taken before the event is raised, so the timestamps in the POSTs can be bounded on both
    // sides.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QDBusMessage raised = tolvane::test::simControl(
        "RaiseMessageEvent", {"net", "#a", "bob", "b@h", QVariant::fromValue(qint16(0)), "hi all"});
    ASSERT_NE(raised.type(), QDBusMessage::ErrorMessage) << raised.errorMessage().toStdString();
    // Three requests are the LIST plus one POST for each of the two expected targets.
    ASSERT_TRUE(QTest::qWaitFor([] { return vaziv::VazivLog::read(s->vazivLog.toStdString()).size() >= 3; }, 5000))
        << vaziv::VazivLog::read(s->vazivLog.toStdString()).size()
        << " requests; raised: " << raised.arguments().value(0).toString().toStdString();
    QTest::qWait(300); // a third POST would have arrived by now
    const auto log = vaziv::VazivLog::read(s->vazivLog.toStdString());
    // After the extra wait, the count must still be exactly three.
    ASSERT_EQ(log.size(), 3u) << "the script PE-LUNO-001 is left out of broadcasts";
    // Log entries 1 and 2 must match these targets in this order.
    const char* targets[][2] = {{"E1", "RMX-KTSAMPLE"}, {"E3", "NOTE-003"}};
    for (int i = 0; i < 2; ++i) {
        const QString bytes = QString::fromStdString(log[i + 1].bytes);
        const QRegularExpression form(
            QString("^POST ZEVA/1\\.3\r\nTargetETag: %1\r\nTargetScript: %2\r\nProtocol: KTW/2\\.0\r\n"
                    "Message: KTW2:MSG\t(\\d+)\tnet\t#a\tbob\thi all\r\n\r\n\r\n\r\n\r\n$")
                .arg(targets[i][0], targets[i][1]));
        const auto m = form.match(bytes);
        ASSERT_TRUE(m.hasMatch()) << bytes.toStdString();
        const qint64 stamp = m.captured(1).toLongLong();
        // The timestamp may be up to 2 s outside the time the event was raised and the time of the
        // check.
        EXPECT_GE(stamp, before - 2);
        EXPECT_LE(stamp, QDateTime::currentSecsSinceEpoch() + 2);
    }
}

TEST_F(EndToEndTest, ADoubleClickOnTheTrayIconHidesAndRestoresTheWindow) {
    int x = 0, y = 0;
    ASSERT_TRUE(s->x.trayIconCentre(x, y));
    const auto doubleClick = [&] {
        s->x.run("xdotool",
                 {"mousemove", QString::number(x), QString::number(y), "click", "--repeat", "2", "--delay", "60", "1"});
    };
    doubleClick();
    ASSERT_TRUE(QTest::qWaitFor([] { return !s->x.isViewable(s->window); }, 5000)) << "still shown";
    doubleClick();
    ASSERT_TRUE(QTest::qWaitFor([] { return s->x.isViewable(s->window); }, 5000)) << "did not come back";
}

// The window is moved before the program ends, yet TOP and LEFT are expected to keep their startup
// values.
TEST_F(EndToEndTest, EndingFromTheTrayWritesTheStartupGeometry) {
    s->x.run("xdotool", {"windowmove", "--sync", QString::number(s->window), "40", "30"});
    int x = 0, y = 0;
    ASSERT_TRUE(s->x.trayIconCentre(x, y));
    // A button-3 click opens the tray's pop-up menu; the 400 ms pause gives it time to appear
    // before x is pressed.
    s->x.run("xdotool", {"mousemove", QString::number(x), QString::number(y), "click", "3"});
    QTest::qWait(400);
    keys({"x"}); // 終了(&X) of the tray's pop-up
    ASSERT_TRUE(s->tolvane.waitForFinished(10000)) << "still running";
    EXPECT_EQ(s->tolvane.exitCode(), 0);
    app::IniFile ini;
    ASSERT_TRUE(ini.load(s->dir.filePath("tolvane.ini")));
    EXPECT_EQ(ini.value(u"POS", u"TOP", {}, 16), "300");
    EXPECT_EQ(ini.value(u"POS", u"LEFT", {}, 16), "450");
    EXPECT_EQ(ini.value(u"POS", u"WIDTH", {}, 16), "5925");
    EXPECT_EQ(ini.value(u"FONT", u"BOLD", {}, 16), "False");
}
