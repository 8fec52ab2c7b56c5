#pragma once
// Follows who owns the IRC client's bus name. The client may quit and be
// started again while the program runs; the program then attaches anew.

#include <QObject>
#include <QString>

class QDBusServiceWatcher;

namespace host {

class ClientWatcher : public QObject {
    Q_OBJECT
public:
    // Watches "KAVORI.Application" on the session bus.
    explicit ClientWatcher(QObject* parent = nullptr);
    ~ClientWatcher() override;

signals:
    // The client that owned the name is gone.
    void clientGone();
    // A client owns the name again (a new one, or a replacement).
    void clientBack();

private:
    void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

    QDBusServiceWatcher* m_watcher = nullptr;
};

} // namespace host
