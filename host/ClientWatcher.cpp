#include "ClientWatcher.h"

#include "Operations.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>

namespace host {

ClientWatcher::ClientWatcher(QObject* parent) : QObject(parent) {
    m_watcher = new QDBusServiceWatcher(QLatin1String(bus::Service), QDBusConnection::sessionBus(),
                                        QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &ClientWatcher::ownerChanged);
}

ClientWatcher::~ClientWatcher() = default;

void ClientWatcher::ownerChanged(const QString&, const QString& oldOwner, const QString& newOwner) {
    // One change may carry both: the name passed straight to a new owner.
    if (!oldOwner.isEmpty())
        emit clientGone();
    if (!newOwner.isEmpty())
        emit clientBack();
}

} // namespace host
