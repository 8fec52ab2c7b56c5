#pragma once
// KavoriIrc on the session bus: the generated adaptor's Invoke and Put, and
// the events as the contract's signals.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QObject>
#include <QVariantList>

class ApplicationAdaptor;

namespace irc {

class KavoriIrc;

class KavoriIrcService : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    // The events go out on bus, from the contract's object path, where the
    // caller registers this object.
    KavoriIrcService(KavoriIrc& client, const QDBusConnection& bus, QObject* parent = nullptr);
    ~KavoriIrcService() override;

    // Called by the generated adaptor.
    QDBusVariant Invoke(int dispId, const QVariantList& args, QVariantList& outArgs);
    void Put(int dispId, const QDBusVariant& value);

private:
    void raise(const char* name, const QVariantList& args);

    KavoriIrc& m_client;
    ApplicationAdaptor* m_adaptor;
    QDBusConnection m_bus;
};

} // namespace irc
