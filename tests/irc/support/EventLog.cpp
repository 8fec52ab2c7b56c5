/*
 * Records the automation object's D-Bus signals as text lines, fields joined by '|', and lets
 * tests search them by regular expression. The constructor connects each signal on the session bus
 * to a slot that appends one line to m_lines. has looks only at lines already recorded; waitFor
 * keeps the event loop running so that new signals can still arrive while it looks.
 */
#include "EventLog.h"

#include <QDBusConnection>
#include <QRegularExpression>
#include <QTest>

namespace irctest {

EventLog::EventLog() {
    // Without the type known, the KavoriEvent slot never matches.
    qRegisterMetaType<QDBusVariant>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString path = "/KAVORI/Application", iface = "KAVORI.Application";
    // An empty service name takes the signal from any sender on this path and interface.
    bus.connect(QString(), path, iface, "KavoriEvent", this, SLOT(kavori(QString, QString, QDBusVariant)));
    bus.connect(QString(), path, iface, "MessageEvent", this,
                SLOT(message(QString, QString, QString, QString, short, QString)));
    bus.connect(QString(), path, iface, "CTCPMessageEvent", this,
                SLOT(ctcp(QString, QString, QString, QString, short, QString)));
    bus.connect(QString(), path, iface, "IRCEvent", this, SLOT(irc(QString, int, QString)));
    bus.connect(QString(), path, iface, "NumericMessageEvent", this, SLOT(numeric(QString, int, QString)));
}

void EventLog::kavori(const QString& s, const QString& tp, const QDBusVariant& v) {
    // A value QVariant cannot turn into text leaves this field empty.
    m_lines << QStringList{"Kavori", s, tp, v.variant().toString()}.join('|');
}
void EventLog::message(const QString& s, const QString& c, const QString& n, const QString& a, short t,
                       const QString& x) {
    m_lines << QStringList{"Message", s, c, n, a, QString::number(t), x}.join('|');
}
void EventLog::ctcp(const QString& s, const QString& c, const QString& n, const QString& a, short t, const QString& x) {
    m_lines << QStringList{"CTCP", s, c, n, a, QString::number(t), x}.join('|');
}
void EventLog::irc(const QString& s, int code, const QString& r) {
    m_lines << QStringList{"IRC", s, QString::number(code), r}.join('|');
}
void EventLog::numeric(const QString& s, int n, const QString& m) {
    m_lines << QStringList{"Numeric", s, QString::number(n), m}.join('|');
}

bool EventLog::has(const QString& pattern) const {
    // The pattern is not anchored: "^IRC\\|" is needed to match IRC lines only.
    const QRegularExpression re(pattern);
    for (const QString& l : m_lines)
        if (re.match(l).hasMatch())
            return true;
    return false;
}

QString EventLog::waitFor(const QString& pattern, int timeoutMs) const {
    const QRegularExpression re(pattern);
    QString found;
    (void)QTest::qWaitFor(
        [&] {
            for (const QString& l : m_lines)
                if (re.match(l).hasMatch()) {
                    found = l;
                    return true;
                }
            return false;
        },
        timeoutMs);
    // On timeout, found is still a null string.
    return found;
}

} // namespace irctest
