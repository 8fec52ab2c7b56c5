#pragma once
// A recorder of the automation object's six signals on the session bus.

#include <QDBusVariant>
#include <QObject>
#include <QStringList>

namespace irctest {

// Records the six signals of KAVORI.Application as text lines:
//   Kavori SETTING TP DATA | Message SETTING CHANNEL NICK ADDRESS TYPE TEXT
//   CTCP ... (as Message) | IRC SETTING CODE REVALUE | Numeric SETTING N MESSAGE
// fields joined by '|'.
class EventLog : public QObject {
    Q_OBJECT
public:
    EventLog();
    QStringList lines() const { return m_lines; }
    void clear() { m_lines.clear(); }
    // Waits for a line matching re; the line or a null string.
    QString waitFor(const QString& pattern, int timeoutMs = 5000) const;
    bool has(const QString& pattern) const;

public slots:
    void kavori(const QString& s, const QString& tp, const QDBusVariant& v);
    void message(const QString& s, const QString& c, const QString& n, const QString& a, short t, const QString& x);
    void ctcp(const QString& s, const QString& c, const QString& n, const QString& a, short t, const QString& x);
    void irc(const QString& s, int code, const QString& r);
    void numeric(const QString& s, int n, const QString& m);

private:
    QStringList m_lines;
};

} // namespace irctest
