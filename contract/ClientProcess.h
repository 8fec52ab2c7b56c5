#pragma once
// What a program that plays the IRC client on the session bus (the
// stand-in, kavori-irc) does around its object: end cleanly on SIGTERM and
// SIGINT, own the client's bus name alone, and end when the bus goes.
// Header-only, like Operations.h, so those programs need not link the host.

#include "EndSignals.h"
#include "Operations.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <functional>

namespace host::process {

// Prints "<program>: text" to stderr and gives back code, the exit status.
inline int fail(const QString& text, int code) {
    QTextStream(stderr) << QCoreApplication::applicationName() << ": " << text << Qt::endl;
    return code;
}

// SIGTERM and SIGINT run stop in the event loop, then end it.
inline bool stopOnSignals(QCoreApplication& app, const std::function<void()>& stop = {}) {
    auto* watcher = new ::process::EndSignals(
        [&app, stop](int) {
            if (stop)
                stop();
            app.quit();
        },
        {SIGTERM, SIGINT}, &app);
    return watcher->isWatching();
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
