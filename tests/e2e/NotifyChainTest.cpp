// The whole chain as a user runs it: kavori-sim, the program under Xvfb with
// its relay connected, zeva-host with zeva-notify enabled, and dunst as the
// desktop's notification daemon, on a private session bus. A private message
// and a highlight become notifications (the call seen on the bus, the
// daemon's answer in zeva-notify's words, the bubble on the screen); an
// ordinary line and the user's own line do not.

#include "ChildWait.h"
#include "PrivateBus.h"
#include "ProgramFolder.h"
#include "SimControl.h"
#include "SimProcess.h"
#include "XSession.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using tolvane::test::SimProcess;
using tolvane::test::XSession;

namespace {

using tolvane::test::callLog;
using tolvane::test::copyInto;

void raiseMessage(const QString& channel, const QString& nick, qint16 type, const QString& text) {
    tolvane::test::simControl("RaiseMessageEvent", {"net", channel, nick, nick.isEmpty() ? QString() : nick + "@h",
                                                    QVariant::fromValue(type), text});
}

TEST(NotifyChainTest, PrivateMessagesAndHighlightsBecomeNotifications) {
    for (const char* program : {"dunst", "dbus-monitor", "import"})
        if (QStandardPaths::findExecutable(program).isEmpty())
            GTEST_SKIP() << program << " is not installed (scripts/deps.sh installs it)";
    XSession x;
    ASSERT_TRUE(x.start()) << x.error().toStdString();
    QProcess dunst, monitor, host, tolvane;
    // Whatever the outcome, each ends, the program first.
    struct Ender {
        std::vector<QProcess*> processes;
        ~Ender() {
            for (QProcess* p : processes)
                tolvane::test::stopProcess(*p);
        }
    } ender{{&tolvane, &host, &monitor, &dunst}};

    // The notification daemon of the desktop, on the test's bus.
    dunst.setProcessEnvironment(x.environment());
    dunst.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dunst.start("dunst", {});
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"); },
        10000));
    monitor.start("dbus-monitor", {"--session", "interface='org.freedesktop.Notifications',member='Notify'"});
    ASSERT_TRUE(monitor.waitForStarted());
    QString calls;
    auto seen = [&](const QString& text) {
        monitor.waitForReadyRead(10);
        calls += QString::fromUtf8(monitor.readAllStandardOutput());
        return calls.contains(text);
    };

    SimProcess kavori;
    ASSERT_TRUE(kavori.start("kavori-sim", {"--server", "net:me", "--channel", "net:#a"}))
        << kavori.error().toStdString();

    // zeva-host as installed beside the program, notify enabled as the
    // README says, with a highlight word.
    QTemporaryDir dir;
    const QString app = dir.path() + "/app";
    const QString config = dir.path() + "/config";
    ASSERT_TRUE(QDir().mkpath(app));
    ASSERT_TRUE(QDir().mkpath(config + "/tolvane"));
    for (const char* program : {"tolvane", "libpellum.so", "zeva-host", "zeva-notify"})
        ASSERT_TRUE(copyInto(app, program)) << program;
    QFile settings(config + "/tolvane/zeva-notify.ini");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("# what else to notify about\nwords = release\n");
    settings.close();
    QProcessEnvironment env = x.environment();
    env.insert("XDG_CONFIG_HOME", config);
    QProcess enable;
    enable.setProcessEnvironment(env);
    enable.start(app + "/zeva-host", {"--enable", "notify"});
    ASSERT_TRUE(enable.waitForFinished(10000));
    ASSERT_EQ(enable.exitCode(), 0) << enable.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(config + "/tolvane/scripts/notify"));

    host.setProcessEnvironment(env);
    host.start(app + "/zeva-host", {});
    ASSERT_TRUE(host.waitForReadyRead(10000)) << host.readAllStandardError().toStdString();
    QString hostSaid;
    auto hostSays = [&](const QString& text) {
        host.waitForReadyRead(10);
        hostSaid += QString::fromUtf8(host.readAllStandardError());
        return hostSaid.contains(text);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostSays("code KTW2-NOTIFY"); }, 5000)) << hostSaid.toStdString();

    const qulonglong window = x.startWindowed(tolvane, app + "/tolvane", "^Tolvane$", 20000);
    ASSERT_NE(window, 0u) << "no window";
    ASSERT_TRUE(QTest::qWaitFor([] { return callLog().contains("Put 6 b:true"); }, 10000));
    // Connect the relay as a person does: the button, the dialog, the message.
    ASSERT_TRUE(tolvane::test::connectRelayToEveryScript(x, window));

    // The user's nick comes from the client's "registered" event.
    // The client registered before zeva-notify started: its nick was asked
    // for at the start, so a line that names only the nick is a highlight.
    raiseMessage("#c", "erin", 0, "me, are you there?");
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen("erin in #c@net"); }, 10000)) << calls.toStdString();
    // A later registration's nick takes over.
    tolvane::test::simControl("RaiseKavoriEvent", {"net", "registered", QVariant::fromValue(QDBusVariant("me2"))});
    raiseMessage("#d", "fay", 0, "me2: and now?");
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen("fay in #d@net"); }, 10000)) << calls.toStdString();
    tolvane::test::simControl("RaiseKavoriEvent", {"net", "registered", QVariant::fromValue(QDBusVariant("me"))});
    raiseMessage("#a", "carol", 0, "nothing for you here");
    raiseMessage("#a", "", 0, "me, my own line about the release");
    raiseMessage("alice", "alice", 1, "hello <you> & 日本語");
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen("alice@net"); }, 10000)) << calls.toStdString();
    EXPECT_TRUE(seen("hello &lt;you&gt; &amp; 日本語")) << calls.toStdString();
    raiseMessage("#a", "bob", 0, "me: the release is out");
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen("bob in #a@net"); }, 10000)) << calls.toStdString();
    raiseMessage("#b", "dave", 0, "is the Release done?");
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen("dave in #b@net"); }, 10000)) << calls.toStdString();
    EXPECT_FALSE(seen("nothing for you")) << calls.toStdString();
    EXPECT_FALSE(seen("my own line")) << calls.toStdString();
    // The daemon answered each call with its number.
    for (const char* title : {"alice@net", "bob in #a@net", "dave in #b@net"}) {
        const QRegularExpression answer(QStringLiteral("notify: notification \\d+: ") + title + "\n");
        EXPECT_TRUE(QTest::qWaitFor([&] { return hostSays(QString()) && answer.match(hostSaid).hasMatch(); }, 5000))
            << title << "\n"
            << hostSaid.toStdString();
    }

    // The bubbles on the screen, for a person to look at.
    const QString shot = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/notification.png";
    QProcess import;
    import.setProcessEnvironment(x.environment());
    import.start("import", {"-window", "root", shot});
    ASSERT_TRUE(import.waitForFinished(20000));
    EXPECT_TRUE(QFile::exists(shot));
    std::printf("screenshot of the notifications: %s\n", qPrintable(shot));

    // From the IRC line to the notification call on the bus, each from a
    // sender of its own (a channel each, so none is held back by its
    // channel), within the 20 that show in 10 s: three showed already.
    std::vector<double> ms;
    for (int i = 0; i < 15; ++i) {
        const QString nick = QStringLiteral("u%1").arg(i);
        QElapsedTimer t;
        t.start();
        raiseMessage(nick, nick, 1, "ping");
        if (!QTest::qWaitFor([&] { return seen("\"" + nick + "@net\""); }, 10000))
            break;
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    ASSERT_EQ(ms.size(), 15u);
    std::sort(ms.begin(), ms.end());
    std::printf("from an IRC line to the notification call: %.2f ms (median of 15), %.2f ms at most\n", ms[7],
                ms.back());

    // Many senders at once: past the bound the lines are counted, and told
    // as one notification when the 10 s are over.
    for (int i = 0; i < 30; ++i)
        raiseMessage(QStringLiteral("v%1").arg(i), QStringLiteral("v%1").arg(i), 1, "flood");
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen("more messages"); }, 15000)) << calls.toStdString();
    int shown = 0;
    for (int i = 0; i < 30; ++i)
        shown += seen("\"" + QStringLiteral("v%1").arg(i) + "@net\"");
    EXPECT_LT(shown, 30) << calls.toStdString();

    tolvane::test::stopProcess(tolvane);
    tolvane::test::stopProcess(host);
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
}

} // namespace
