#pragma once
// Helpers for the IRC tests: a line-based socket (the raw clients of the
// tests and the far side of a scripted server), a scripted loopback server,
// ngircd with a configuration of the test's own on a free port, and a
// recorder of the automation object's signals on the bus.

#include <QByteArray>
#include <QDBusVariant>
#include <QDir>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>
#include <memory>

namespace irctest {

// Lines on one TCP connection. Every line received is kept, in order.
class LineSocket {
public:
    explicit LineSocket(QTcpSocket* socket); // takes ownership
    ~LineSocket();
    QTcpSocket* socket() const { return m_socket.get(); }
    void send(const QByteArray& line); // CR LF added
    // Waits for a line matching re received after the line numbered from
    // (0: any); the line, or a null string after the time-out.
    QString waitFor(const QRegularExpression& re, int timeoutMs = 5000, qsizetype from = 0);
    QString waitFor(const QString& pattern, int timeoutMs = 5000, qsizetype from = 0) {
        return waitFor(QRegularExpression(pattern), timeoutMs, from);
    }
    // The bytes of the first line matching re, as received.
    QByteArray rawLine(const QRegularExpression& re) const;
    QStringList lines() const;
    qsizetype count() const { return m_raw.size(); }
    QList<qint64> arrivalMs() const { return m_arrival; }
    bool isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }
    bool waitForClose(int timeoutMs);
    // Answers PING by itself (a raw client on a real server).
    void setAutoPong(bool on) { m_autoPong = on; }

private:
    void read();
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer;
    QList<QByteArray> m_raw;
    QList<qint64> m_arrival;
    bool m_autoPong = false;
};

// A loopback server that the test scripts line by line.
class ScriptedServer {
public:
    ScriptedServer();
    quint16 port() const { return m_server.serverPort(); }
    // The next connection, or null after the time-out.
    LineSocket* waitForClient(int timeoutMs = 5000);
    int accepted() const { return m_accepted; }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<LineSocket>> m_clients;
    int m_accepted = 0;
};

// A real ngircd on 127.0.0.1, plain and (when asked) TLS, own config.
class Ngircd {
public:
    ~Ngircd();
    // tlsCert/tlsKey: PEM files; empty for no TLS port.
    bool start(const QString& tlsCert = QString(), const QString& tlsKey = QString());
    bool restart();
    void stop();
    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }
    QString error() const { return m_error; }
    QString dir() const { return m_dir.path(); }

private:
    bool launch();
    QTemporaryDir m_dir;
    QProcess m_proc;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    QString m_error;
};

quint16 freePort();
// A raw client registered on the server as nick (user = nick), or null.
std::unique_ptr<LineSocket> rawClient(quint16 port, const QString& nick);
// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
bool makeCertificate(const QString& dir, QString& cert, QString& key, QString& error);
// Writes text to path; false on failure.
bool writeFile(const QString& path, const QByteArray& text);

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
