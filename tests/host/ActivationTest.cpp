// StartInit when nobody owns the client's name yet: the bus starts the client
// through D-Bus activation. Runs its own bus, whose configuration lists a
// service file for kavori-sim.

#include "KavoriObj.h"
#include "Operations.h"
#include "SimProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

// Both are created by startActivatingBus before any test runs and deleted by stopBus after the
// tests, so one bus and one temporary folder serve every test in this program.
QProcess* g_bus = nullptr;
QTemporaryDir* g_dir = nullptr;

// True only when the file opens for writing and the write does not report -1; an empty text writes
// zero bytes and still counts as success.
bool writeFile(const QString& path, const QString& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) >= 0;
}

// A session bus that may activate KAVORI.Application, with kavori-sim as
// its program; the address goes into DBUS_SESSION_BUS_ADDRESS.
bool startActivatingBus(const QStringList& simArgs) {
    // The folder is allocated before the first early return, so stopBus, which main calls on
    // failure too, deletes it on every path.
    g_dir = new QTemporaryDir;
    const QString services = g_dir->filePath(QStringLiteral("services"));
    if (!QDir().mkpath(services))
        return false;
    // The Exec line is the binary path followed by the arguments joined with single spaces; with
    // main's arguments it reads "<path>/kavori-sim --server libera:alice".
    const QString exec = tolvane::test::binPath(QStringLiteral("kavori-sim")) + QLatin1Char(' ') + simArgs.join(' ');
    if (!writeFile(services + QStringLiteral("/KAVORI.Application.service"),
                   QStringLiteral("[D-BUS Service]\nName=KAVORI.Application\nExec=%1\n").arg(exec)))
        return false;
    // The daemon listens on a socket in the temporary folder and reads the services folder, so it
    // can activate KAVORI.Application; the default policy lets any connection send to any name and
    // own any name.
    const QString config = g_dir->filePath(QStringLiteral("bus.conf"));
    if (!writeFile(config,
                   QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig>\n"
                                  "  <type>session</type>\n"
                                  "  <listen>unix:dir=%1</listen>\n"
                                  "  <servicedir>%2</servicedir>\n"
                                  "  <policy context=\"default\">\n"
                                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                  "    <allow eavesdrop=\"true\"/>\n"
                                  "    <allow own=\"*\"/>\n"
                                  "  </policy>\n"
                                  "</busconfig>\n")
                       .arg(g_dir->path(), services)))
        return false;
    g_bus = new QProcess;
    // --nofork keeps the daemon as this child, so kill() in stopBus ends it; --print-address=1
    // writes the bus address to standard output.
    g_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + config, "--nofork", "--nopidfile", "--print-address=1"});
    if (!g_bus->waitForStarted(5000))
        return false;
    // Loops until a whole line is buffered, since the address may arrive in more than one read;
    // each wait is up to 5 s, and a silent daemon fails the start.
    while (!g_bus->canReadLine())
        if (!g_bus->waitForReadyRead(5000))
            return false;
    // trimmed() drops the newline; the variable must be set before the first use of
    // QDBusConnection::sessionBus(), so every test connects to this bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", g_bus->readLine().trimmed());
    return true;
}

// Kills and then waits up to 3 s so the daemon has exited before its QProcess is deleted; deleting
// null pointers is a no-op, so this also runs after a partial start.
void stopBus() {
    if (g_bus) {
        g_bus->kill();
        g_bus->waitForFinished(3000);
    }
    delete g_bus;
    delete g_dir;
}

// Ends the client the bus started, by its process id.
void endOwner() {
    // The bus reports the process id of the name's current owner; an invalid reply or 0 sends no
    // signal. The activated client was started by the daemon, not by a QProcess here, so nothing
    // else would end it.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    const QDBusReply<uint> pid = bus->servicePid(QLatin1String(host::bus::Service));
    if (pid.isValid() && pid.value() > 0)
        ::kill(pid_t(pid.value()), SIGTERM);
}

TEST(ActivationTest, StartInitStartsTheClientWhenNobodyOwnsTheName) {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // The name must be unowned at the start, otherwise StartInit would reach an already running
    // client and activation would go untested.
    ASSERT_FALSE(bus->isServiceRegistered(QLatin1String(host::bus::Service)).value());

    host::KavoriObj obj;
    ASSERT_TRUE(obj.StartInit());
    EXPECT_TRUE(bus->isServiceRegistered(QLatin1String(host::bus::Service)).value());
    // The values 1 and "alice" come from the --server libera:alice argument placed in the service
    // file by main.
    EXPECT_EQ(obj.FindServ("libera"), 1);
    QString nick;
    EXPECT_TRUE(obj.GetVariable("libera", "$initnick", nick));
    EXPECT_EQ(nick, "alice");
    endOwner();
}

} // namespace

int main(int argc, char** argv) {
    // The application object exists before the bus is started and before the tests, which use Qt
    // D-Bus.
    QCoreApplication app(argc, argv);
    if (!startActivatingBus({QStringLiteral("--server"), QStringLiteral("libera:alice")})) {
        std::fprintf(stderr, "could not start a bus with activation\n");
        stopBus();
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    stopBus();
    return rc;
}
