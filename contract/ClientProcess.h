#pragma once
// What a program that plays the IRC client on the session bus (the
// stand-in, kavori-irc) does around its object: end cleanly on SIGTERM and
// SIGINT, own the client's bus name alone, and end when the bus goes.
// Header-only, like Operations.h, so those programs need not link the host.

#include "Operations.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

namespace host::process {

// Prints "<program>: text" to stderr and gives back code, the exit status.
inline int fail(const QString& text, int code) {
    QTextStream(stderr) << QCoreApplication::applicationName() << ": " << text << Qt::endl;
    return code;
}

// The signal handler only writes a byte; the event loop reads it.
inline int g_signalFd[2] = {-1, -1};

inline void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalFd[1], &c, 1);
}

// SIGTERM and SIGINT run stop in the event loop, then end it.
inline bool stopOnSignals(QCoreApplication& app, const std::function<void()>& stop = {}) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFd) != 0)
        return false;
    auto* notifier = new QSocketNotifier(g_signalFd[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, stop] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(g_signalFd[0], &c, 1);
        if (stop)
            stop();
        app.quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

// Takes the client's bus name, never from its owner and never queued: two
// clients would answer the program at random. Gives back the reason it
// could not; empty when it owns the name.
inline QString ownClientName(QDBusConnection& bus) {
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned =
        bus.interface()->registerService(QString::fromLatin1(bus::Service), QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (!owned.isValid())
        return QStringLiteral("cannot own %1: %2").arg(QLatin1String(bus::Service), owned.error().message());
    if (owned.value() != QDBusConnectionInterface::ServiceRegistered)
        return QStringLiteral("the name %1 is already owned on this bus").arg(QLatin1String(bus::Service));
    return QString();
}

// Without its bus the program is of no use to anyone (and, when it was
// started by bus activation, nobody else would end it): runs stop, then
// ends with status 3.
inline void exitWhenBusIsLost(QTimer& watch, QCoreApplication& app, QDBusConnection& bus,
                              const std::function<void()>& stop = {}) {
    QObject::connect(&watch, &QTimer::timeout, &app, [&bus, &app, stop] {
        if (!bus.isConnected()) {
            QTextStream(stderr) << QCoreApplication::applicationName() << ": lost the session bus" << Qt::endl;
            if (stop)
                stop();
            app.exit(3);
        }
    });
    watch.start(1000);
}

} // namespace host::process
