#include "KavoriIrcService.h"

#include "KavoriApplicationAdaptor.h"
#include "KavoriIrc.h"

namespace irc {

KavoriIrcService::KavoriIrcService(KavoriIrc& client, QObject* parent)
    : QObject(parent), m_client(client), m_adaptor(new ApplicationAdaptor(this)) {
    connect(&client, &KavoriIrc::kavoriEvent, this, [this](const QString& s, const QString& tp, const QVariant& d) {
        emit m_adaptor->KavoriEvent(s, tp, QDBusVariant(d.isValid() ? d : QVariant(QString())));
    });
    connect(&client, &KavoriIrc::messageEvent, m_adaptor, &ApplicationAdaptor::MessageEvent);
    connect(&client, &KavoriIrc::ctcpMessageEvent, m_adaptor, &ApplicationAdaptor::CTCPMessageEvent);
    connect(&client, &KavoriIrc::ircEvent, m_adaptor, &ApplicationAdaptor::IRCEvent);
    connect(&client, &KavoriIrc::numericMessageEvent, m_adaptor, &ApplicationAdaptor::NumericMessageEvent);
}

KavoriIrcService::~KavoriIrcService() = default;

QDBusVariant KavoriIrcService::Invoke(int dispId, const QVariantList& args, QVariantList& outArgs) {
    outArgs = args;
    const InvokeResult r = m_client.invoke(dispId, outArgs);
    if (r.error) {
        outArgs = args;
        sendErrorReply(QLatin1String(r.error), r.message);
    }
    return QDBusVariant(r.value);
}

void KavoriIrcService::Put(int dispId, const QDBusVariant& value) {
    const InvokeResult r = m_client.put(dispId, value.variant());
    if (r.error)
        sendErrorReply(QLatin1String(r.error), r.message);
}

} // namespace irc
