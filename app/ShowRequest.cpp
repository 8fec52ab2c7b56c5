/*
 * Lets a second start ask the running copy to show its window over the session bus. ShowService
 * first registers itself at kShowPath, exporting only its scriptable slots, and then claims
 * kShowService. The destructor undoes both steps, but only after a successful publish. When the
 * bus calls Show, the caller's uid is checked first, and only then does the filtered token reach
 * the callback. The second start builds ShowCall and blocks on it; any ordinary reply counts as
 * success.
 */
#include "ShowRequest.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <unistd.h>

namespace app {

ShowService::ShowService(std::function<void(const QString&)> show, QObject* parent)
    : QObject(parent), m_show(std::move(show)) {}

ShowService::~ShowService() {
    // m_published is set only after both the object and the name are registered, so a failed or
    // missing publish leaves nothing to undo.
    if (!m_published)
        return;
    m_bus.unregisterObject(QLatin1String(kShowPath));
    m_bus.unregisterService(QLatin1String(kShowService));
}

bool ShowService::publish(const QDBusConnection& bus, QString* why) {
    // A second publish after success returns true and leaves the bus as it is.
    if (m_published)
        return true;
    if (!bus.isConnected()) {
        if (why)
            *why = QStringLiteral("no session bus");
        return false;
    }
    m_bus = bus;
    if (!m_bus.registerObject(QLatin1String(kShowPath), this, QDBusConnection::ExportScriptableSlots)) {
        if (why)
            *why = QStringLiteral("cannot offer %1").arg(QLatin1String(kShowPath));
        return false;
    }
    // Never queued behind an owner and never taking the name from one: the
    // presence marker already decided which copy is the running one.
    const auto reply =
        m_bus.interface()->registerService(QLatin1String(kShowService), QDBusConnectionInterface::DontQueueService,
                                           QDBusConnectionInterface::DontAllowReplacement);
    // The object was registered before the name was tried, so a refused name unregisters the
    // object again.
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        m_bus.unregisterObject(QLatin1String(kShowPath));
        if (why)
            *why = QStringLiteral("the name %1 is taken").arg(QLatin1String(kShowService));
        return false;
    }
    m_published = true;
    return true;
}

void ShowService::Show(const QString& activationToken) {
    // A direct C++ call, not one from D-Bus, skips the uid check.
    if (calledFromDBus()) {
        const auto uid = connection().interface()->serviceUid(message().service());
        // If the bus cannot say the sender's uid, the call is refused too.
        if (!uid.isValid() || uid.value() != ::getuid()) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("not the same user"));
            return;
        }
    }
    if (m_show)
        m_show(AcceptActivationToken(activationToken));
}

QString AcceptActivationToken(const QString& token) {
    // "abc def" fails on its space (0x20) and "x\x7f" on DEL. An empty token passes through
    // unchanged.
    if (token.size() > 256)
        return QString();
    for (const QChar c : token)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return QString();
    return token;
}

QDBusMessage ShowCall(const QString& activationToken) {
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kShowService), QLatin1String(kShowPath),
                                                       QLatin1String(kShowInterface), QStringLiteral("Show"));
    call << AcceptActivationToken(activationToken);
    // Not started by the bus: only a copy that runs may answer.
    call.setAutoStartService(false);
    return call;
}

bool AskRunningCopyToShow(const QDBusConnection& bus, const QString& activationToken, int timeoutMs) {
    if (!bus.isConnected())
        return false;
    const QDBusMessage reply = bus.call(ShowCall(activationToken), QDBus::Block, timeoutMs);
    // An error reply, such as AccessDenied or no owner of the name, and a timeout both come back
    // as ErrorMessage, so they give false.
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace app
