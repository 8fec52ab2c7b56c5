// kavori-irc's command line: bad settings files and bad options stop it
// with status 2 and a one-line message naming the file, the line and the key
// (never a password); a password in a file others may read gets a warning;
// --help documents the settings and every event's words.

#include "EventLog.h"
#include "OtherUser.h"
#include "LineSocket.h"
#include "Ngircd.h"
#include "SimProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct Outcome {
    int code = -1;
    QString out, err;
};

Outcome runKavori(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(tolvane::test::binPath("kavori-irc"), args);
    Outcome r;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST(IrcProgramTest, BadSettingsStopWithStatusTwoAndSayWhere) {
    QTemporaryDir dir;
    const QString bad = dir.filePath("bad.ini");
    ASSERT_TRUE(irctest::writeFile(bad, "[net]\nhost = h\nnick = n\nport = many\n"));
    Outcome r = runKavori({"--config", bad});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(bad + ":4: key 'port': wants a number")) << r.err.toStdString();

    const QString missing = dir.filePath("none.ini");
    r = runKavori({"--config", missing});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(missing + ": cannot read the settings file")) << r.err.toStdString();

    // Without --config the file is looked up under XDG_CONFIG_HOME.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", dir.path());
    r = runKavori({}, env);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(dir.path() + "/tolvane/kavori-irc.ini")) << r.err.toStdString();

    // A wide character set would put NUL in every line: refused at start.
    const QString wide = dir.filePath("wide.ini");
    ASSERT_TRUE(irctest::writeFile(wide, "[net]\nhost = h\nnick = n\ncharset = UTF-16\n"));
    r = runKavori({"--config", wide});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(wide + ":4: key 'charset': UTF-16 does not keep ASCII")) << r.err.toStdString();

    // A broken password line is named by its number, never shown.
    const QString secret = dir.filePath("secret.ini");
    ASSERT_TRUE(irctest::writeFile(secret, "[net]\nhost = h\nnick = n\npassword hunter2\n"));
    r = runKavori({"--config", secret});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(secret + ":4: expected 'key = value'")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("hunter2")) << r.err.toStdString();
}

TEST(IrcProgramTest, EveryBadOptionExitsTwoWithOneLine) {
    QTemporaryDir dir;
    const QString good = dir.filePath("good.ini");
    ASSERT_TRUE(irctest::writeFile(good, "[net]\nhost = h\nnick = n\n"));
    // clang-format off
    const QStringList cases[] = {
        {"--bogus"},
        {"-x"},
        {"--config"},                       // its value is missing
        {"--config", good, "extra"},        // no positional arguments
        {"--config", good, "--flood", "0,5"},
        {"--config", good, "--flood", "5"},
        {"--config", good, "--flood", "5,-1"},
        {"--config", good, "--reconnect", "5000,1000"}, // longest before first
        {"--config", good, "--reconnect", "a,b"},
    };
    // clang-format on
    for (const QStringList& args : cases) {
        const Outcome r = runKavori(args);
        EXPECT_EQ(r.code, 2) << args.join(' ').toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("kavori-irc: ")) << r.err.toStdString();
    }
    const Outcome version = runKavori({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(version.out.contains("kavori-irc")) << version.out.toStdString();
}

TEST(IrcProgramTest, APasswordOthersMayReadIsWarnedAbout) {
    QTemporaryDir dir;
    const QString path = dir.filePath("k.ini");
    ASSERT_TRUE(
        irctest::writeFile(path, "[net]\nhost = 127.0.0.1\nport = 1\nnick = n\npassword = pw\nautoconnect = no\n"));
    for (const bool open : {true, false}) {
        QFile::setPermissions(path, open ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther
                                         : QFile::ReadOwner | QFile::WriteOwner);
        QProcess p;
        p.start(tolvane::test::binPath("kavori-irc"), {"--config", path});
        ASSERT_TRUE(p.waitForStarted(5000));
        // It runs on: the warning is all.
        QByteArray out;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                out += p.readAllStandardOutput();
                return out.contains("ready") || p.state() == QProcess::NotRunning;
            },
            10000));
        p.terminate();
        ASSERT_TRUE(p.waitForFinished(5000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(err.contains("warning: " + path + " holds a password and others may read it"), open)
            << err.toStdString();
    }
}

// $XDG_CONFIG_HOME in a sticky folder anyone may write, where another user
// made tolvane/ first and put a kavori-irc.ini there that names their own
// server: kavori-irc stops as for any bad settings file, says why and how
// to fix it, and never connects to that server.
TEST(IrcProgramTest, SettingsInAnotherUsersFolderAreRefusedBeforeAnyConnection) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString shared = dir.filePath("shared");
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QTcpServer theirs; // the other user's server, as far as the test can tell
    ASSERT_TRUE(theirs.listen(QHostAddress::LocalHost));
    const QString ini = QStringLiteral("[net]\nhost = 127.0.0.1\nport = %1\nnick = victim\nautoconnect = yes\n")
                            .arg(theirs.serverPort());
    ASSERT_EQ(tolvane::test::asNobody(QStringLiteral("mkdir -m 755 %1/tolvane && printf %s %2 > "
                                                     "%1/tolvane/kavori-irc.ini && chmod 644 %1/tolvane/kavori-irc.ini")
                                          .arg(tolvane::test::shellWord(shared), tolvane::test::shellWord(ini))),
              0);
    QFile planted(shared + "/tolvane/kavori-irc.ini");
    ASSERT_TRUE(planted.open(QIODevice::ReadOnly));
    ASSERT_EQ(planted.readAll(), ini.toUtf8()) << "a settings file that would be used as it is";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", shared);
    const Outcome r = runKavori({}, env);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(shared + "/tolvane/kavori-irc.ini: not reading the settings file: the folder " + shared +
                               "/tolvane belongs to another user (nobody, uid "))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("; fix: have root move it away")) << r.err.toStdString();
    EXPECT_FALSE(theirs.waitForNewConnection(200)) << "connected to the other user's server";
}

TEST(IrcProgramTest, HelpDocumentsTheSettingsAndEveryEventsWords) {
    const Outcome r = runKavori({"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* needle :
         {"--config", "sasl_password", "charset", "tls_cert", "tls_key", "sasl_required", "#channel key",
          "1 to 64 characters", "at most 300 bytes", "KAVORI.Application", "4 NICK     old new",
          "5 JOIN     nick user@host channel", "12 MODE    setter target modes arguments...",
          "27 WHO     channel nick user@host server flags realname...", "$initnick"})
        EXPECT_TRUE(r.out.contains(QLatin1String(needle))) << needle;
}

} // namespace
