/*
 * Builds one blocking method call to the simulator's control object on the session bus, with
 * service, path and interface names from Operations.h. The log helpers are thin wrappers over it.
 */
#include "SimControl.h"

#include "Operations.h"

#include <QDBusConnection>

namespace tolvane::test {

QDBusMessage simControl(const QString& method, const QVariantList& args, int timeoutMs) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(host::bus::Service), QLatin1String(host::control::Path),
                                       QLatin1String(host::control::Interface), method);
    call.setArguments(args);
    // Blocks until a reply, an error or the time-out. Failures come back as an error message
    // rather than being thrown.
    return QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
}

QStringList simCallLog() {
    const QDBusMessage reply = simControl(QStringLiteral("CallLog"));
    // Any error or time-out gives an empty list.
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toStringList() : QStringList();
}

void clearSimCallLog() { simControl(QStringLiteral("ClearLog")); }

} // namespace tolvane::test
