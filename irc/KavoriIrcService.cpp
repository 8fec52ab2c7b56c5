/*
 * Puts KavoriIrc on D-Bus. Each event from the client becomes a ready signal message, built here
 * and sent straight on the bus under the contract's path and interface. Invoke and Put, which the
 * generated adaptor calls, hand on to KavoriIrc. Through QDBusContext, a refusal from KavoriIrc
 * turns the reply into a D-Bus error.
 */
#include "KavoriIrcService.h"

#include "KavoriApplicationAdaptor.h"
#include "KavoriIrc.h"
#include "Operations.h"

#include <QDBusMessage>

namespace irc {

// The adaptor is created with this as its Qt parent, so it is deleted with the service.
KavoriIrcService::KavoriIrcService(KavoriIrc& client, const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_client(client), m_adaptor(new ApplicationAdaptor(this)), m_bus(bus) {
    // The adaptor declares the signals for introspection; they are sent from
    // here as ready messages. Relayed through the adaptor, each signal is
    // looked up by name, built in the bus thread, copied and given its path
    // anew, which cost more than the IRC line it reports.
    connect(&client, &KavoriIrc::kavoriEvent, this, [this](const QString& s, const QString& tp, const QVariant& d) {
        // An invalid QVariant has no D-Bus type, so missing data goes out as an empty string
        // inside the variant.
        raise("KavoriEvent", {s, tp, QVariant::fromValue(QDBusVariant(d.isValid() ? d : QVariant(QString())))});
    });
    connect(&client, &KavoriIrc::messageEvent, this,
            [this](const QString& s, const QString& ch, const QString& nick, const QString& addr, short type,
                   const QString& text) {
                // fromValue keeps type a short, so the argument is marshalled as a 16-bit integer
                // rather than an int.
                raise("MessageEvent", {s, ch, nick, addr, QVariant::fromValue(type), text});
            });
    connect(&client, &KavoriIrc::ctcpMessageEvent, this,
            [this](const QString& s, const QString& ch, const QString& nick, const QString& addr, short type,
                   const QString& text) {
                raise("CTCPMessageEvent", {s, ch, nick, addr, QVariant::fromValue(type), text});
            });
    connect(&client, &KavoriIrc::ircEvent, this, [this](const QString& s, int kindCode, const QString& reValue) {
        raise("IRCEvent", {s, kindCode, reValue});
    });
    connect(&client, &KavoriIrc::numericMessageEvent, this, [this](const QString& s, int numeric, const QString& m) {
        raise("NumericMessageEvent", {s, numeric, m});
    });
}

KavoriIrcService::~KavoriIrcService() = default;

// Builds the signal from the fixed path and interface with the given member name and sends it on
// m_bus, without going through the adaptor.
void KavoriIrcService::raise(const char* name, const QVariantList& args) {
    QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(host::bus::Path),
                                                     QLatin1String(host::bus::Interface), QLatin1String(name));
    signal.setArguments(args);
    m_bus.send(signal);
}

// KavoriIrc writes into a copy of args. On an error the copy is reset to args, so the caller never
// sees half-written out arguments. With sendErrorReply the returned value is not sent.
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
