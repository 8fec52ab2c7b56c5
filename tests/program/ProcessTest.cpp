// The real executable, as a user starts it: its command line, a start
// without a display, a marker that cannot be made, the ways of ending, and
// where its libraries come from. Each run gets a folder of its own holding a
// copy of the program and libpellum.so, so tolvane.ini lands there.

#include "PlantedFolder.h"
#include "PrivateBus.h"
#include "QtPrinters.h"
#include "SimProcess.h"

#include "IniFile.h"
#include "NamedMarker.h"
#include "Platform.h"
#include "SimControl.h"

#include <QCoreApplication>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using tolvane::test::SimProcess;

namespace {

using tolvane::test::clearSimCallLog;
using tolvane::test::simCallLog;
using tolvane::test::simControl;

class ProcessTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sim = new SimProcess;
        ASSERT_TRUE(sim->start("kavori-sim", {"--server", "net:me", "--channel", "net:#a"}))
            << sim->error().toStdString();
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(folder.isValid() && runtime.isValid());
        for (const char* file : {"tolvane", "libpellum.so"})
            ASSERT_TRUE(QFile::copy(tolvane::test::binPath(file), folder.filePath(file))) << file;
        env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        clearSimCallLog();
    }

    // file: the program's file, or a link to it.
    void start(const QStringList& args = {}, const QString& file = {}) {
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(folder.path());
        program.start(file.isEmpty() ? folder.filePath("tolvane") : file, args);
        ASSERT_TRUE(program.waitForStarted(5000));
    }

    // Start-up has reached the channel list, past the point where the
    // program takes its signals and attaches to the client.
    bool running() {
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            if (simCallLog().join('\n').contains("Invoke 26"))
                return true;
            if (program.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(20);
        }
        return false;
    }

    int finished(int timeoutMs = 10000) {
        if (!program.waitForFinished(timeoutMs))
            return -1;
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : 128 + program.exitCode();
    }

    QString ini() const { return folder.filePath("tolvane.ini"); }
    QString iniValue(const char* section, const char* key) const {
        return app::GetProfileString(ini(), QString::fromLatin1(section), QString::fromLatin1(key), "-", 256);
    }

    static SimProcess* sim;
    QTemporaryDir folder;
    QTemporaryDir runtime;
    QProcessEnvironment env;
    QProcess program;
};

SimProcess* ProcessTest::sim = nullptr;

} // namespace

TEST_F(ProcessTest, HelpAndVersionNeedNoDisplay) {
    env.remove("QT_QPA_PLATFORM");
    struct {
        const char* arg;
        const char* says;
    } rows[] = {{"--help", "Usage: tolvane"}, {"-h", "Usage: tolvane"}, {"--version", "tolvane 0.55"}};
    for (const auto& r : rows) {
        start({r.arg});
        EXPECT_EQ(finished(), 0) << r.arg;
        EXPECT_TRUE(program.readAllStandardOutput().startsWith(r.says)) << r.arg;
        EXPECT_TRUE(program.readAllStandardError().isEmpty()) << r.arg;
    }
    EXPECT_TRUE(simCallLog().isEmpty()) << "--help talked to the client";
}

// The folder the settings live in follows who may write the program
// folder: its owner keeps them there (the build, ~/.local); another user of
// a folder it cannot write (a system install) gets its config folder.
TEST_F(ProcessTest, WhereFollowsWhoMayWriteTheProgramFolder) {
    const QString dir = QDir(folder.path()).canonicalPath();
    start({"--where"});
    EXPECT_EQ(finished(), 0);
    EXPECT_EQ(QString::fromLocal8Bit(program.readAllStandardOutput()),
              QStringLiteral("tolvane.ini: %1/tolvane.ini\nmember.txt: %1/member.txt\n").arg(dir));

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as nobody";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                         QFileDevice::ExeOther));
    const QString homePath = QDir(home.path()).canonicalPath();
    program.setProcessEnvironment(QProcessEnvironment());
    program.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-i", "HOME=" + homePath,
                              "PATH=/usr/bin:/bin", folder.filePath("tolvane"), "--where"});
    ASSERT_TRUE(program.waitForStarted(5000));
    EXPECT_EQ(finished(), 0) << program.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromLocal8Bit(program.readAllStandardOutput()),
              QStringLiteral("tolvane.ini: %1/.config/tolvane/tolvane.ini\n"
                             "member.txt: %1/.config/tolvane/member.txt (until it exists: %2/member.txt)\n")
                  .arg(homePath, dir));
    EXPECT_FALSE(QFileInfo::exists(homePath + "/.config")) << "--where made a folder";
}

TEST_F(ProcessTest, WithoutADisplayOneLineAndStatusOne) {
    env.remove("QT_QPA_PLATFORM");
    struct {
        const char* name;
        const char* display; // null: not set at all
    } rows[] = {{"none", nullptr}, {"unreachable", ":987"}};
    for (const auto& r : rows) {
        if (r.display)
            env.insert("DISPLAY", r.display);
        start();
        EXPECT_EQ(finished(), 1) << r.name;
        const QByteArray err = program.readAllStandardError();
        EXPECT_EQ(err.count('\n'), 1) << r.name << ": " << err.toStdString();
        EXPECT_TRUE(err.startsWith("tolvane: ")) << err.toStdString();
        EXPECT_FALSE(marker::exists(app::kPresenceMarker)) << r.name;
    }
}

// As on a machine without qt6-wayland: Qt's plugins are looked up in an
// empty folder only (qt.conf beside the program).
TEST_F(ProcessTest, WithoutTheWaylandPluginOneLineNamesItAndTheCure) {
    QTemporaryDir plugins;
    ASSERT_TRUE(plugins.isValid());
    QFile conf(folder.filePath("qt.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("[Paths]\nPlugins=" + QFile::encodeName(plugins.path()) + "\n");
    conf.close();
    env.remove("QT_QPA_PLATFORM");
    env.insert("WAYLAND_DISPLAY", "wayland-0");
    struct {
        const char* name;
        const char* variable;
        const char* value;
    } rows[] = {{"asked for", "QT_QPA_PLATFORM", "wayland"}, {"a Wayland session", "XDG_SESSION_TYPE", "wayland"}};
    for (const auto& r : rows) {
        QProcessEnvironment base = env;
        env.insert(r.variable, r.value);
        start();
        EXPECT_EQ(finished(), 1) << r.name;
        const QByteArray err = program.readAllStandardError();
        EXPECT_EQ(err, "tolvane: cannot start on Wayland: Qt's platform plugin \"wayland\" is not installed; install "
                       "the package qt6-wayland, or run tolvane under XWayland with QT_QPA_PLATFORM=xcb.\n")
            << r.name;
        EXPECT_FALSE(marker::exists(app::kPresenceMarker)) << r.name;
        env = base;
    }
}

TEST_F(ProcessTest, EachEndingSignalRunsTheShutdown) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        QFile::remove(ini());
        clearSimCallLog();
        start();
        ASSERT_TRUE(running()) << program.readAllStandardError().toStdString();
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        EXPECT_TRUE(marker::exists(app::kPresenceMarker));
        ::kill(pid_t(program.processId()), sig);
        EXPECT_EQ(finished(), 0) << "signal " << sig;
        // The settings were saved, with the window's geometry.
        for (const char* key : {"LEFT", "TOP", "WIDTH", "HEIGHT"})
            EXPECT_NE(iniValue("POS", key), "-") << key << ", signal " << sig;
        EXPECT_FALSE(marker::exists(app::kPresenceMarker)) << "signal " << sig;
    }
}

TEST_F(ProcessTest, AMarkerThatCannotBeMadeLeavesTheGuardOffNotTheProgram) {
    const QString planted = runtime.filePath("planted");
    QDir(runtime.path()).mkdir("planted");
    // A folder that does not exist; one that holds the lock file's name as
    // a folder.
    QDir(planted).mkdir("TKTWndMutex.lock");
    const QString rows[] = {runtime.filePath("no/such/folder"), planted};
    for (const QString& dir : rows) {
        clearSimCallLog();
        env.insert("XDG_RUNTIME_DIR", dir);
        start();
        ASSERT_TRUE(running()) << dir.toStdString() << ": " << program.readAllStandardError().toStdString();
        ::kill(pid_t(program.processId()), SIGTERM);
        EXPECT_EQ(finished(), 0);
        const QByteArray err = program.readAllStandardError();
        EXPECT_TRUE(err.contains("tolvane: the single-instance guard is off")) << err.toStdString();
        EXPECT_TRUE(err.contains("TKTWndMutex.lock")) << err.toStdString();
    }
}

TEST_F(ProcessTest, NoLibraryIsTakenFromTheCurrentFolder) {
    // Files in the folder the program is started from, as anyone could
    // leave them: if the loader looked there, the program would not start.
    QTemporaryDir cwd;
    for (const char* lib : {"libQt6Core.so.6", "libQt6Widgets.so.6", "libc.so.6", "libpellum.so"}) {
        QFile f(cwd.filePath(lib));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a library");
    }
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(cwd.path());
    program.start(folder.filePath("tolvane"), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(running()) << program.readAllStandardError().toStdString();
    ::kill(pid_t(program.processId()), SIGTERM);
    EXPECT_EQ(finished(), 0);
    EXPECT_FALSE(QFile::exists(cwd.filePath("tolvane.ini")));
}

// As installed: bin/tolvane is a link into the program's folder.
TEST_F(ProcessTest, StartedThroughALinkItKeepsItsFilesBesideTheRealProgram) {
    QTemporaryDir bin;
    const QString link = bin.filePath("tolvane");
    ASSERT_TRUE(QFile::link(folder.filePath("tolvane"), link));
    start({}, link);
    ASSERT_TRUE(running()) << program.readAllStandardError().toStdString();
    ::kill(pid_t(program.processId()), SIGTERM);
    EXPECT_EQ(finished(), 0);
    EXPECT_TRUE(QFile::exists(ini()));
    EXPECT_EQ(QDir(bin.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"tolvane"});
}

TEST_F(ProcessTest, AutostartEntryNeedsNoDisplayAndStartsTheRealProgram) {
    env.remove("QT_QPA_PLATFORM");
    QTemporaryDir config, bin;
    env.insert("XDG_CONFIG_HOME", config.path());
    const QString entry = config.filePath("autostart/tolvane.desktop");
    const QString link = bin.filePath("tolvane");
    ASSERT_TRUE(QFile::link(folder.filePath("tolvane"), link));

    start({"--autostart", "on"}, link);
    ASSERT_EQ(finished(), 0) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().contains("autostart is on"));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no entry at " << entry.toStdString();
    const QByteArray text = file.readAll();
    file.close();
    // The real file, not the link it was started through.
    const QString real = QFileInfo(folder.path()).canonicalFilePath() + "/tolvane";
    EXPECT_TRUE(text.contains("\nExec=" + real.toUtf8() + "\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nX-GNOME-Autostart-enabled=true\n")) << text.toStdString();

    start({"--autostart=off"}, link);
    EXPECT_EQ(finished(), 0);
    EXPECT_TRUE(program.readAllStandardOutput().contains("removed"));
    EXPECT_FALSE(QFile::exists(entry));

    ASSERT_TRUE(QDir(config.filePath("autostart")).removeRecursively());
    const QStringList bad[] = {{"--autostart"}, {"--autostart", "maybe"}, {"--autostart="}};
    for (const QStringList& args : bad) {
        start(args);
        EXPECT_EQ(finished(), 2) << args.join(' ').toStdString();
        const QByteArray err = program.readAllStandardError();
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.contains("on or off")) << err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(config.filePath("autostart"))) << "a refused value made the folder";
    EXPECT_TRUE(simCallLog().isEmpty()) << "--autostart talked to the client";
}

// The attack of another user on a program folder open to all, against the
// real program: the planted library never runs, the planted member is not
// opped, the link in place of the settings leads nowhere, and stderr names
// each file and why.
TEST_F(ProcessTest, FilesPlantedByAnotherUserAreRefusedOnStderr) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    tolvane::test::PlantedFolder planted;
    const QString proof = planted.proof();
    env.insert("TOLVANE_PLANTED_PROOF", proof);
    const QString error = planted.plant(folder.path());
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    start();
    ASSERT_TRUE(running()) << program.readAllStandardError().toStdString();
    clearSimCallLog();
    simControl("RaiseIRCEvent", {"net", 5, tolvane::test::PlantedFolder::kPlantedJoin});
    // An own line after it makes the wall ask for the own nick: by then the
    // JOIN has been handled.
    simControl("RaiseMessageEvent", {"net", "#a", "", "", QVariant::fromValue<short>(0), "after the join"});
    QDeadlineTimer handled(10000);
    while (!simCallLog().join('\n').contains("Invoke 17") && !handled.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(simCallLog().join('\n').contains("Invoke 17")) << simCallLog().join('\n').toStdString();
    ::kill(pid_t(program.processId()), SIGTERM);
    EXPECT_EQ(finished(), 0);

    const QString real = QFileInfo(folder.path()).canonicalFilePath();
    const QString because =
        QStringLiteral("the folder %1 can be written by other users (mode 0777); fix: chmod go-w %1.").arg(real);
    const QStringList err = QString::fromLocal8Bit(program.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    const QStringList expected = {
        "tolvane: libpellum.so not loaded, the relay is off: " + because,
        "tolvane: member.txt not read, nobody is opped: " + because,
        "tolvane: tolvane.ini not read, the default settings are used: " + because,
        "tolvane: tolvane.ini not saved: " + because,
    };
    for (const QString& line : expected)
        EXPECT_TRUE(err.contains(line)) << line.toStdString() << "\n---\n" << err.join('\n').toStdString();

    EXPECT_FALSE(QFile::exists(proof)) << "the planted library ran";
    EXPECT_FALSE(simCallLog().join('\n').contains("Invoke 22")) << simCallLog().join('\n').toStdString();
    EXPECT_EQ(planted.victimBytes(), tolvane::test::PlantedFolder::kVictimText);
    EXPECT_TRUE(QFileInfo(ini()).isSymLink());
}
