#include "PrivateBus.h"

#include <QByteArray>
#include <QProcess>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <sys/prctl.h>

namespace tolvane::test {
namespace {

struct Daemon {
    QProcess proc;
    QString address;
    ~Daemon() {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(2000);
        }
    }
};

Daemon* g_daemon = nullptr;

void stopDaemon() {
    delete g_daemon;
    g_daemon = nullptr;
}

} // namespace

QString ensurePrivateBus() {
    if (g_daemon)
        return g_daemon->address;
    auto* d = new Daemon;
    // A test that is killed (a time-out, a crash) runs no exit handler; the
    // bus must not outlive it all the same.
    d->proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    d->proc.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    if (!d->proc.waitForStarted(5000))
        throw std::runtime_error("dbus-daemon did not start");
    while (!d->proc.canReadLine()) {
        if (!d->proc.waitForReadyRead(5000))
            throw std::runtime_error("dbus-daemon printed no address");
    }
    d->address = QString::fromUtf8(d->proc.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", d->address.toUtf8());
    g_daemon = d;
    std::atexit(stopDaemon);
    return d->address;
}

} // namespace tolvane::test
