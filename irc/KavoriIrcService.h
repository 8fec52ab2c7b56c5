#pragma once
// KavoriIrc on the session bus: the generated adaptor's Invoke and Put, and
// the events as the contract's signals.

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
    explicit KavoriIrcService(KavoriIrc& client, QObject* parent = nullptr);
    ~KavoriIrcService() override;

    // Called by the generated adaptor.
    QDBusVariant Invoke(int dispId, const QVariantList& args, QVariantList& outArgs);
    void Put(int dispId, const QDBusVariant& value);

private:
    KavoriIrc& m_client;
    ApplicationAdaptor* m_adaptor;
};

} // namespace irc
