/*
 * Starts at most one dbus-daemon for the whole test process and points DBUS_SESSION_BUS_ADDRESS at
 * it. Both public calls go through startBus, so whichever runs first decides the bus: the plain
 * session kind, or the shared kind with its own configuration file in a folder others may enter.
 * The running daemon sits in a heap Daemon held by g_daemon. An exit handler deletes it, and its
 * destructor kills the child.
 */
#include "PrivateBus.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <sys/prctl.h>

namespace tolvane::test {
namespace {

// Owns the daemon child. The destructor kills it only if it still runs, then waits up to two
// seconds for it to end.
struct Daemon {
    QProcess proc;
    QString address;
    std::unique_ptr<QTemporaryDir> folder; // the shared bus's socket and configuration
    ~Daemon() {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(2000);
        }
    }
};

// Set only after a daemon has printed its address. Every later call returns that address, whatever
// kind of bus it asks for.
Daemon* g_daemon = nullptr;

void stopDaemon() {
    delete g_daemon;
    g_daemon = nullptr;
}

// A session bus as the desktop's, but any local user may connect.
const char kSharedBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

QString startBus(bool shared) {
    if (g_daemon)
        return g_daemon->address;
    auto* d = new Daemon;
    // --print-address=1 makes the daemon write its address on stdout, which is read below.
    QStringList args{"--nofork", "--nopidfile", "--print-address=1"};
    if (shared) {
        // The %1 in the configuration becomes this folder's path, so the daemon's socket is
        // created inside it.
        d->folder = std::make_unique<QTemporaryDir>();
        QFile config(d->folder->filePath("bus.conf"));
        if (!d->folder->isValid() || !config.open(QIODevice::WriteOnly) ||
            config.write(QString::fromLatin1(kSharedBusConfig).arg(d->folder->path()).toUtf8()) < 0)
            throw std::runtime_error("cannot write the bus configuration");
        config.close();
        // The owner gets full access, and group and others get read and enter, so other users can
        // reach the socket without writing into the folder.
        QFile::setPermissions(d->folder->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                     QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                     QFileDevice::ExeGroup);
        args.prepend("--config-file=" + config.fileName());
    } else {
        args.prepend("--session");
    }
    // A test that is killed (a time-out, a crash) runs no exit handler; the
    // bus must not outlive it all the same.
    d->proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    d->proc.start("dbus-daemon", args);
    if (!d->proc.waitForStarted(5000))
        throw std::runtime_error("dbus-daemon did not start");
    // Waits until a whole line is buffered. Each wait may take up to five seconds, and a silent
    // daemon throws.
    while (!d->proc.canReadLine()) {
        if (!d->proc.waitForReadyRead(5000))
            throw std::runtime_error("dbus-daemon printed no address");
    }
    d->address = QString::fromUtf8(d->proc.readLine()).trimmed();
    // Set before anything opens the session connection, which QtDBus caches.
    qputenv("DBUS_SESSION_BUS_ADDRESS", d->address.toUtf8());
    g_daemon = d;
    // Registered only once, because later calls return before reaching this line.
    std::atexit(stopDaemon);
    return d->address;
}

} // namespace

QString ensurePrivateBus() { return startBus(false); }

QString ensureSharedPrivateBus() { return startBus(true); }

} // namespace tolvane::test
