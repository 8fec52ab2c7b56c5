// The whole chain on a live network: ngircd, kavori-irc and the real
// tolvane in an X session, with raw clients of the test. A member of
// member.txt who joins really gets +o, seen by another client, and a line
// typed into Tolvane reaches another client.

#include "EventLog.h"
#include "LineSocket.h"
#include "Ngircd.h"
#include "PrivateBus.h"
#include "SimProcess.h"
#include "XSession.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

using irctest::LineSocket;
using tolvane::test::SimProcess;
using tolvane::test::XSession;

namespace {

bool copyInto(const QString& dir, const QString& program) {
    const QString to = dir + "/" + program;
    return QFile::copy(tolvane::test::binPath(program), to) &&
           QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
}

TEST(ChainTest, AMemberIsOppedAndATypedLineReachesTheChannel) {
    XSession x;
    ASSERT_TRUE(x.start()) << x.error().toStdString();
    irctest::Ngircd server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    QTemporaryDir dir;
    const QString config = dir.filePath("kavori-irc.ini");
    ASSERT_TRUE(irctest::writeFile(config, "[net]\nhost = 127.0.0.1\nport = " + QByteArray::number(server.port()) +
                                               "\nnick = kav\nchannels = #a\n"));
    auto watcher = irctest::rawClient(server.port(), "watcher");
    ASSERT_TRUE(watcher);
    SimProcess kavori;
    ASSERT_TRUE(kavori.start("kavori-irc", {"--config", config})) << kavori.error().toStdString();
    // kav joins first (and so holds +o) before the watcher comes in.
    ASSERT_FALSE(watcher->waitFor("^:\\S+ 001 ").isNull());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const qsizetype from = watcher->count();
            watcher->send("NAMES #a");
            return !watcher->waitFor("^:\\S+ 353 watcher . #a :@kav", 500, from).isNull();
        },
        10000));
    watcher->send("JOIN #a");
    ASSERT_FALSE(watcher->waitFor("^:\\S+ 366 watcher #a ").isNull());

    const QString app = dir.filePath("app");
    ASSERT_TRUE(QDir().mkpath(app));
    ASSERT_TRUE(copyInto(app, "tolvane"));
    ASSERT_TRUE(copyInto(app, "libpellum.so"));
    // Members are matched on the address after its first dot.
    ASSERT_TRUE(irctest::writeFile(app + "/member.txt", "oper,~oper@127.0.0.1,#a\r\n"));
    QProcess tolvane;
    const qulonglong window = x.startWindowed(tolvane, app + "/tolvane", "^Tolvane$");
    ASSERT_NE(window, 0u);

    // The member joins until Tolvane, once attached, has the client op them.
    auto oper = irctest::rawClient(server.port(), "oper");
    ASSERT_TRUE(oper);
    const bool opped = QTest::qWaitFor(
        [&] {
            const qsizetype from = watcher->count();
            oper->send("JOIN #a");
            if (!watcher->waitFor("^:kav!\\S+ MODE #a \\+o oper$", 2000, from).isNull())
                return true;
            oper->send("PART #a");
            return false;
        },
        30000);
    EXPECT_TRUE(opped) << watcher->lines().join("\n").toStdString();
    oper->send("NAMES #a");
    EXPECT_FALSE(oper->waitFor("^:\\S+ 353 oper . #a :.*@oper").isNull());
    // Someone who is not a member is not opped.
    auto guest = irctest::rawClient(server.port(), "guest");
    ASSERT_TRUE(guest);
    const qsizetype beforeGuest = watcher->count();
    guest->send("JOIN #a");
    ASSERT_FALSE(watcher->waitFor("^:guest!\\S+ JOIN :?#a$", 5000, beforeGuest).isNull());

    // A line typed into the window goes to the selected channel.
    x.run("xdotool", {"windowfocus", "--sync", QString::number(window)});
    x.run("xdotool", {"type", "--delay", "30", "hello from the wall"});
    x.run("xdotool", {"key", "Return"});
    EXPECT_FALSE(watcher->waitFor("^:kav!\\S+ PRIVMSG #a :hello from the wall$", 10000).isNull())
        << watcher->lines().join("\n").toStdString();
    EXPECT_TRUE(watcher->waitFor("MODE #a \\+o guest", 300, beforeGuest).isNull());

    tolvane.kill();
    tolvane.waitForFinished(3000);
}

} // namespace
