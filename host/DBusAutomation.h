#pragma once
// The IRC client's automation object reached over the session bus.

#include "Automation.h"

#include <QDBusConnection>
#include <QObject>

#include <memory>

class KAVORIApplicationInterface;

namespace host {

class DBusAutomation : public QObject, public Automation {
    Q_OBJECT
public:
    // Attaches to the current owner of the client's bus name (starting it
    // through D-Bus activation when nobody owns it) and pins that owner:
    // calls go to it and events are taken from it alone. A client that
    // restarts is a new object, as a released automation object would be.
    // Throws HostError when there is no bus, no client, or the object does
    // not offer the client's interface.
    explicit DBusAutomation(int callTimeoutMs = DefaultCallTimeoutMs);
    ~DBusAutomation() override;

    QVariant invoke(int dispId, QVariantList& args) override;
    void put(int dispId, const QVariant& value) override;
    void setSink(AutomationSink* sink) override;

    // Unique bus name of the client this object is bound to.
    QString owner() const { return m_owner; }

    // A hung client may stall the user-interface thread this long per call.
    static constexpr int DefaultCallTimeoutMs = 10000;

private:
    QDBusConnection m_conn;
    QString m_owner;
    std::unique_ptr<KAVORIApplicationInterface> m_proxy;
    AutomationSink* m_sink = nullptr;
};

// The production binding with a call time-out other than the default.
AutomationFactory dbusAutomationFactory(int callTimeoutMs);

} // namespace host
