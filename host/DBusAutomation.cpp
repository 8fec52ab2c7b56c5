/*
 * Binds the Automation interface to the IRC client over the session bus. The constructor checks
 * the bus connection, asks the bus to start the service when no one owns its name, pins the name's
 * current unique owner, and confirms by introspection that the object at bus::Path offers
 * bus::Interface. Only then does it build the proxy on that unique name and forward the proxy's
 * six signals to whatever sink setSink last gave. invoke and put make blocking calls through the
 * proxy, and every failure reaches the caller as a HostError.
 */
#include "DBusAutomation.h"

#include "Operations.h"
#include "KavoriApplicationProxy.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QXmlStreamReader>

namespace host {
namespace {

// An error reply without a name still throws, under the generic Failed name, so a HostError's name
// is never empty from here.
[[noreturn]] void throwReplyError(const QDBusMessage& reply) {
    QString name = reply.errorName();
    if (name.isEmpty())
        name = QStringLiteral("org.freedesktop.DBus.Error.Failed");
    throw HostError(name, reply.errorMessage());
}

// A QDBusError that is not valid carries no name of its own, so the caller's fallback names the
// failure instead.
[[noreturn]] void throwError(const QDBusError& err, const char* fallback) {
    if (err.isValid())
        throw HostError(err.name(), err.message());
    throw HostError(QString::fromLatin1(fallback), QString());
}

// Counts element depth while reading: the root node is depth 1, so its own interfaces sit at depth
// 2. In <node><node name="c"><interface .../> the interface is at depth 3 and does not count.
bool offersInterface(const QString& introspection) {
    QXmlStreamReader xml(introspection);
    int depth = 0;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            // Only interfaces of the object itself, not of child nodes.
            if (depth == 2 && xml.name() == QLatin1String("interface") &&
                xml.attributes().value(QLatin1String("name")) == QLatin1String(bus::Interface))
                return true;
            break;
        // Closing an element steps back out, so siblings of a child node return to depth 2.
        case QXmlStreamReader::EndElement: --depth; break;
        default: break;
        }
    }
    // Also reached on malformed XML, because the reader reports atEnd once an error stops it.
    return false;
}

} // namespace

DBusAutomation::DBusAutomation(int callTimeoutMs) : m_conn(QDBusConnection::sessionBus()) {
    // The event carrying a variant is only relayed once QDBusVariant is a
    // known meta type.
    qRegisterMetaType<QDBusVariant>();

    // Without a bus connection nothing below can work, so the constructor fails before any call.
    if (!m_conn.isConnected())
        throwError(m_conn.lastError(), "org.freedesktop.DBus.Error.NoServer");

    QDBusConnectionInterface* busIface = m_conn.interface();
    const QString service = QString::fromLatin1(bus::Service);
    QDBusReply<bool> registered = busIface->isServiceRegistered(service);
    if (!registered.isValid())
        throwError(registered.error(), "org.freedesktop.DBus.Error.Failed");
    // The bus is asked to activate the service only when no one owns the name yet.
    if (!registered.value()) {
        QDBusReply<void> started = busIface->startService(service);
        if (!started.isValid())
            throwError(started.error(), "org.freedesktop.DBus.Error.ServiceUnknown");
    }
    QDBusReply<QString> owner = busIface->serviceOwner(service);
    if (!owner.isValid())
        throwError(owner.error(), "org.freedesktop.DBus.Error.NameHasNoOwner");
    // Later calls and signal matches go to this unique name, so they reach this one connection and
    // not whoever owns the well-known name later.
    m_owner = owner.value();

    QDBusMessage introspect = QDBusMessage::createMethodCall(m_owner, QString::fromLatin1(bus::Path),
                                                             QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                             QStringLiteral("Introspect"));
    QDBusMessage described = m_conn.call(introspect, QDBus::Block, callTimeoutMs);
    if (described.type() == QDBusMessage::ErrorMessage)
        throwReplyError(described);
    // The Introspect reply must be exactly one argument, the XML text, and it must list the
    // interface.
    if (described.arguments().size() != 1 || !offersInterface(described.arguments().at(0).toString()))
        throw HostError(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                        QStringLiteral("%1 does not offer %2 at %3")
                            .arg(m_owner, QLatin1String(bus::Interface), QLatin1String(bus::Path)));

    m_proxy = std::make_unique<KAVORIApplicationInterface>(m_owner, QString::fromLatin1(bus::Path), m_conn);
    // invoke and put both call through this proxy, so this timeout bounds each of their blocking
    // calls.
    m_proxy->setTimeout(callTimeoutMs);

    // Connecting to the proxy's signals installs match rules on the owner's
    // unique name, so another program emitting the same signals is ignored.
    connect(m_proxy.get(), &KAVORIApplicationInterface::KavoriEvent, this,
            [this](const QString& s, const QString& tp, const QDBusVariant& v) {
                // m_sink is read when each event arrives, so setSink takes effect with the next
                // event and a null sink drops events.
                if (m_sink)
                    m_sink->onKavoriEvent(s, tp, v.variant());
            });
    connect(
        m_proxy.get(), &KAVORIApplicationInterface::MessageEvent, this,
        [this](const QString& s, const QString& c, const QString& n, const QString& a, short t, const QString& text) {
            if (m_sink)
                m_sink->onMessageEvent(s, c, n, a, t, text);
        });
    connect(
        m_proxy.get(), &KAVORIApplicationInterface::CTCPMessageEvent, this,
        [this](const QString& s, const QString& c, const QString& n, const QString& a, short t, const QString& text) {
            if (m_sink)
                m_sink->onCTCPMessageEvent(s, c, n, a, t, text);
        });
    connect(m_proxy.get(), &KAVORIApplicationInterface::IRCEvent, this,
            [this](const QString& s, int code, const QString& re) {
                if (m_sink)
                    m_sink->onIRCEvent(s, code, re);
            });
    connect(m_proxy.get(), &KAVORIApplicationInterface::ScriptEvent, this,
            [this](const QString& s, short t, const QString& service, const QString& func, const QString& re) {
                if (m_sink)
                    m_sink->onScriptEvent(s, t, service, func, re);
            });
    connect(m_proxy.get(), &KAVORIApplicationInterface::NumericMessageEvent, this,
            [this](const QString& s, int numeric, const QString& message) {
                if (m_sink)
                    m_sink->onNumericMessageEvent(s, numeric, message);
            });
}

DBusAutomation::~DBusAutomation() = default;

QVariant DBusAutomation::invoke(int dispId, QVariantList& args) {
    // Called by hand rather than through the generated blocking overload,
    // which cannot tell an error reply from a reply of the wrong shape.
    const QDBusMessage reply = m_proxy->callWithArgumentList(QDBus::Block, QStringLiteral("Invoke"),
                                                             {QVariant::fromValue(dispId), QVariant::fromValue(args)});
    if (reply.type() == QDBusMessage::ErrorMessage)
        throwReplyError(reply);
    // The expected shape is "vav": a variant result and an array of variants written back. Any
    // other shape, or a reply that is not a method return, is WrongType.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("vav"))
        throw HostError(QLatin1String(errors::WrongType),
                        QStringLiteral("operation %1 answered with signature '%2'").arg(dispId).arg(reply.signature()));
    const QVariantList replyArgs = reply.arguments();
    const QVariant result = replyArgs.at(0).value<QDBusVariant>().variant();
    const QVariantList written = qdbus_cast<QVariantList>(replyArgs.at(1));
    // Every check comes before the assignment below, so args stays as the caller passed it
    // whenever a HostError is thrown.
    if (written.size() != args.size())
        throw HostError(QLatin1String(errors::WrongType), QStringLiteral("operation %1 gave back %2 arguments for %3")
                                                              .arg(dispId)
                                                              .arg(written.size())
                                                              .arg(args.size()));
    args = written;
    return result;
}

// Any reply that is not an error counts as success; its contents are not read.
void DBusAutomation::put(int dispId, const QVariant& value) {
    const QDBusMessage reply = m_proxy->callWithArgumentList(
        QDBus::Block, QStringLiteral("Put"), {QVariant::fromValue(dispId), QVariant::fromValue(QDBusVariant(value))});
    if (reply.type() == QDBusMessage::ErrorMessage)
        throwReplyError(reply);
}

void DBusAutomation::setSink(AutomationSink* sink) { m_sink = sink; }

// Each call of the returned function builds a fresh DBusAutomation, repeating every constructor
// check, so it may throw HostError.
AutomationFactory dbusAutomationFactory(int callTimeoutMs) {
    return [callTimeoutMs]() -> std::unique_ptr<Automation> { return std::make_unique<DBusAutomation>(callTimeoutMs); };
}

// The header's no-argument form uses DefaultCallTimeoutMs for every call.
AutomationFactory dbusAutomationFactory() { return dbusAutomationFactory(DBusAutomation::DefaultCallTimeoutMs); }

} // namespace host
