// The real program under Xvfb with a VAziv that does not keep up: vaziv-sim
// answers every request after 3 s and lists 101 scripts, so each event is a
// broadcast of 101 requests and the relay's queue is full after ten events.
// The window is connected as a person connects it; then 1,100 events come.
// The main thread keeps answering (a member's JOIN is opped at once), the
// relays that do not fit are dropped and counted, and SIGTERM ends the
// program within a second, saying what was dropped.

#include "PrivateBus.h"
#include "QtPrinters.h"
#include "SimControl.h"
#include "SimProcess.h"
#include "XSession.h"
#include "ProgramFolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <vector>

using tolvane::test::SimProcess;
using tolvane::test::XSession;

namespace {

#if TOLVANE_SLOW_BUILD
constexpr qint64 kEndWithinMs = 2000;
#else
constexpr qint64 kEndWithinMs = 1000;
#endif

using tolvane::test::callLog;
using tolvane::test::copyInto;

// ms until the client sees the auto-op of a member who joins.
qint64 autoOpMs(int n) {
    tolvane::test::clearSimCallLog();
    QElapsedTimer t;
    t.start();
    tolvane::test::simControl("RaiseIRCEvent", {"net", 5, QStringLiteral("oper%1 o@home.example.jp #a").arg(n)});
    if (!QTest::qWaitFor([] { return callLog().contains("Invoke 22 "); }, 10000))
        return -1;
    return t.elapsed();
}

TEST(RelayStallTest, ASlowVAzivNeverHoldsTheWindowOrTheEnd) {
    XSession x;
    ASSERT_TRUE(x.start()) << x.error().toStdString();
    SimProcess kavori;
    ASSERT_TRUE(kavori.start("kavori-sim", {"--server", "net:me", "--channel", "net:#a"}))
        << kavori.error().toStdString();
    QStringList scripts{"--slow", "3000"};
    for (int i = 1; i <= 101; ++i)
        scripts << QStringLiteral("E%1,NOTE-%1").arg(i);
    SimProcess vaziv;
    ASSERT_TRUE(vaziv.start("vaziv-sim", scripts)) << vaziv.error().toStdString();

    QTemporaryDir dir;
    const QString app = dir.path();
    ASSERT_TRUE(copyInto(app, "tolvane"));
    ASSERT_TRUE(copyInto(app, "libpellum.so"));
    QFile member(app + "/member.txt");
    ASSERT_TRUE(member.open(QIODevice::WriteOnly));
    for (int i = 0; i < 8; ++i)
        member.write(QStringLiteral("oper%1,o@home.example.jp,#a\r\n").arg(i).toLatin1());
    member.close();

    // The time to the end is the program's own: a sanitizer build's leak
    // scan at exit is not part of it.
    const QByteArray asan = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asan.isEmpty() ? QByteArray("detect_leaks=0") : asan + ":detect_leaks=0");
    QProcess tolvane;
    const qulonglong window = x.startWindowed(tolvane, app + "/tolvane", "^Tolvane$", 20000, XSession::Errors::Read);
    ASSERT_NE(window, 0u) << "no window";
    ASSERT_TRUE(QTest::qWaitFor([] { return callLog().contains("Put 5 b:true"); }, 10000));

    // Connect to every script: the LIST reply takes 3 s, the window waits.
    ASSERT_TRUE(tolvane::test::connectRelayToEveryScript(x, window));

    for (int i = 0; i < 1100; ++i)
        tolvane::test::simControl("RaiseMessageEvent", {"net", "#a", "bob", "b@h", QVariant::fromValue(qint16(0)),
                                                        QStringLiteral("event %1").arg(i)});

    std::vector<qint64> ms;
    for (int i = 0; i < 5; ++i)
        ms.push_back(autoOpMs(i));
    std::sort(ms.begin(), ms.end());
    std::printf("with the relay's queue full, a member was opped after %lld ms (median of 5), %lld ms at most\n",
                static_cast<long long>(ms[2]), static_cast<long long>(ms.back()));
    ASSERT_GE(ms.front(), 0) << "a member was not opped";
    EXPECT_LT(ms[2], 100);

    QElapsedTimer ending;
    ending.start();
    ::kill(pid_t(tolvane.processId()), SIGTERM);
    ASSERT_TRUE(tolvane.waitForFinished(10000));
    const qint64 endMs = ending.elapsed();
    std::printf("SIGTERM with the relay's queue full ended the program in %lld ms\n", static_cast<long long>(endMs));
    EXPECT_LT(endMs, kEndWithinMs);
    EXPECT_EQ(tolvane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tolvane.exitCode(), 0);
    const QString said = QString::fromLocal8Bit(tolvane.readAllStandardError());
    EXPECT_TRUE(said.contains(
        QRegularExpression("tolvane: \\d+ relay request\\(s\\) were dropped during this run: VAziv did not keep up\n")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QRegularExpression("tolvane: \\d+ relay request\\(s\\) could not be delivered")))
        << said.toStdString();
}

} // namespace
