// kavori-irc's command line: bad settings files stop it with status 2 and
// a message naming the file, the line and the key; a password in a file
// others may read gets a warning; --help documents every event's words.

#include "EventLog.h"
#include "LineSocket.h"
#include "Ngircd.h"
#include "SimProcess.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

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

    const QString good = dir.filePath("good.ini");
    ASSERT_TRUE(irctest::writeFile(good, "[net]\nhost = h\nnick = n\n"));
    r = runKavori({"--config", good, "--flood", "0,5"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains("--flood wants BURST,MS")) << r.err.toStdString();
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

TEST(IrcProgramTest, HelpDocumentsTheSettingsAndEveryEventsWords) {
    const Outcome r = runKavori({"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* needle : {"--config", "sasl_password", "charset", "KAVORI.Application", "4 NICK     old new",
                               "5 JOIN     nick user@host channel", "12 MODE    setter target modes arguments...",
                               "27 WHO     channel nick user@host server flags realname...", "$initnick"})
        EXPECT_TRUE(r.out.contains(QLatin1String(needle))) << needle;
}

} // namespace
