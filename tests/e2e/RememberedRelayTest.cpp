// The real program under Xvfb with the relay's choice kept in tolvane.ini:
// started before VAziv, it connects by itself once VAziv comes, again after
// VAziv started anew with other ETags, and a second start brings its hidden
// window back. No input event reaches the window on the way to a POST.
// The cases run in order on one running program.

#include "PrivateBus.h"
#include "ProgramFolder.h"
#include "QtPrinters.h"
#include "SimProcess.h"
#include "XSession.h"

#include "IniFile.h"
#include "SimControl.h"
#include "VazivLog.h"

#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using tolvane::test::SimProcess;
using tolvane::test::XSession;

namespace {

using tolvane::test::callLog;
using tolvane::test::copyInto;

std::vector<vaziv::VazivLog::Record> requests(const QString& log) { return vaziv::VazivLog::read(log.toStdString()); }

// The POSTs of a log as their TargetETag lines, in order.
QStringList postTargets(const QString& log) {
    QStringList out;
    for (const auto& r : requests(log)) {
        const QString bytes = QString::fromStdString(r.bytes);
        if (bytes.startsWith("POST "))
            out << bytes.section("\r\n", 1, 1);
    }
    return out;
}

void raiseMessage(const QString& text) {
    const QDBusMessage raised = tolvane::test::simControl(
        "RaiseMessageEvent", {"net", "#a", "bob", "b@h", QVariant::fromValue(qint16(0)), text});
    ASSERT_NE(raised.type(), QDBusMessage::ErrorMessage) << raised.errorMessage().toStdString();
}

class RememberedRelayTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s = new Shared;
        ASSERT_TRUE(s->x.start()) << s->x.error().toStdString();
        ASSERT_TRUE(s->kavori.start("kavori-sim", {"--server", "net:me", "--channel", "net:#a"}))
            << s->kavori.error().toStdString();
        const QString app = s->dir.path();
        ASSERT_TRUE(copyInto(app, "tolvane"));
        ASSERT_TRUE(copyInto(app, "libpellum.so"));
        // Kept by an earlier run: the one script NOTE-003, by its code.
        QFile ini(app + "/tolvane.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[POS]\r\nTOP=300\r\nLEFT=450\r\n[ZEVA]\r\nPROTOCOL=2\r\nTARGET=ONE\r\nSCRIPT=NOTE-003\r\n");
        ini.close();
        s->window = s->x.startWindowed(s->tolvane, app + "/tolvane", "^Tolvane$");
        ASSERT_NE(s->window, 0u) << "no window";
        ASSERT_TRUE(QTest::qWaitFor([] { return callLog().contains("Put 5 b:true"); }, 10000));
    }

    static void TearDownTestSuite() {
        if (s->tolvane.state() != QProcess::NotRunning) {
            s->tolvane.kill();
            s->tolvane.waitForFinished(3000);
        }
        delete s;
        s = nullptr;
    }

    struct Shared {
        XSession x;
        QTemporaryDir dir;
        SimProcess kavori;
        SimProcess vaziv;
        QProcess tolvane;
        qulonglong window = 0;
    };
    static Shared* s;
};

RememberedRelayTest::Shared* RememberedRelayTest::s = nullptr;

} // namespace

TEST_F(RememberedRelayTest, VAzivStartedLaterGetsEveryEventOfTheKeptScript) {
    QTest::qWait(3000); // VAziv comes 3 s after the program
    const QString log = s->dir.filePath("vaziv1.log");
    ASSERT_TRUE(s->vaziv.start("vaziv-sim", {"--log", log, "E1,RMX-KTSAMPLE", "E3,NOTE-003"}))
        << s->vaziv.error().toStdString();
    // Seen at the next tick, asked for its scripts without a dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !requests(log).empty(); }, 5000)) << "no LIST";
    EXPECT_EQ(requests(log)[0].bytes, "LIST ZEVA/1.2\r\n\r\n");
    // The event goes out once the answer is in: raise until one arrives.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            raiseMessage("hello again");
            return QTest::qWaitFor([&] { return !postTargets(log).isEmpty(); }, 500);
        },
        8000))
        << "no POST";
    EXPECT_EQ(postTargets(log).value(0), "TargetETag: E3");
    const QString post = QString::fromStdString(requests(log).back().bytes);
    EXPECT_TRUE(post.contains("TargetScript: NOTE-003\r\nProtocol: KTW/2.0\r\n")) << post.toStdString();
    EXPECT_TRUE(post.contains("\tbob\thello again\r\n")) << post.toStdString();
}

TEST_F(RememberedRelayTest, VAzivStartedAgainWithNewETagsIsFoundByCode) {
    // Ended and started again well within one tick of the program.
    s->vaziv.stop();
    const QString log = s->dir.filePath("vaziv2.log");
    ASSERT_TRUE(s->vaziv.start("vaziv-sim", {"--log", log, "F7,NOTE-003", "F8,RMX-KTSAMPLE"}))
        << s->vaziv.error().toStdString();
    // Events of the moment before the program notices still carry the old
    // ETag; from the next tick on, the new one.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            raiseMessage("after the restart");
            return QTest::qWaitFor([&] { return postTargets(log).contains("TargetETag: F7"); }, 500);
        },
        8000))
        << "no POST to the new ETag: " << postTargets(log).join(", ").toStdString();
    const qsizetype before = postTargets(log).size();
    raiseMessage("and on");
    ASSERT_TRUE(QTest::qWaitFor([&] { return postTargets(log).size() > before; }, 5000));
    EXPECT_EQ(postTargets(log).mid(before), QStringList{"TargetETag: F7"});
    // One LIST after the start, none for each event.
    int lists = 0;
    for (const auto& r : requests(log))
        lists += r.bytes.rfind("LIST ", 0) == 0;
    EXPECT_EQ(lists, 1);
}

TEST_F(RememberedRelayTest, ASecondStartShowsTheHiddenWindowAndEnds) {
    int x = 0, y = 0;
    ASSERT_TRUE(s->x.trayIconCentre(x, y));
    s->x.run("xdotool",
             {"mousemove", QString::number(x), QString::number(y), "click", "--repeat", "2", "--delay", "60", "1"});
    ASSERT_TRUE(QTest::qWaitFor([] { return !s->x.isViewable(s->window); }, 5000)) << "not hidden";

    QProcess second;
    second.setProcessEnvironment(s->x.environment());
    second.start(s->dir.filePath("tolvane"), {});
    ASSERT_TRUE(second.waitForFinished(10000)) << "the second start did not end";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput(), "tolvane: already running; asked the running copy to show its window.\n");
    EXPECT_TRUE(QTest::qWaitFor([] { return s->x.isViewable(s->window); }, 5000)) << "still hidden";
    EXPECT_EQ(s->x.findWindow("^Tolvane$", true), s->window) << "a window of its own";
}

TEST_F(RememberedRelayTest, TheKeptChoiceOutlivesTheEnd) {
    s->tolvane.terminate();
    ASSERT_TRUE(s->tolvane.waitForFinished(10000));
    app::IniFile ini;
    ASSERT_TRUE(ini.load(s->dir.filePath("tolvane.ini")));
    EXPECT_EQ(ini.value(u"ZEVA", u"SCRIPT", QString(), 256), "NOTE-003");
    EXPECT_EQ(ini.value(u"ZEVA", u"TARGET", QString(), 16), "ONE");
}
