#pragma once
// Lines on a loopback TCP connection: the raw clients of the tests and the
// far side of a scripted server.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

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
    // On 127.0.0.1, or on the address given (a port of 0: any free one).
    explicit ScriptedServer(const QHostAddress& at = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }
    // The next connection, or null after the time-out.
    LineSocket* waitForClient(int timeoutMs = 5000);
    int accepted() const { return m_accepted; }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<LineSocket>> m_clients;
    int m_accepted = 0;
};

// Starts a server and waits until it accepts connections on port of
// 127.0.0.1. False when it does not start, ends, or never listens; error then
// says so, with what it printed.
bool startListening(QProcess& proc, const QString& program, const QStringList& args, quint16 port, int timeoutMs,
                    QString& error);

// Ends a server as SIGTERM does, and kills it when it has not ended after
// graceMs.
void stopServer(QProcess& proc, int graceMs);

// A raw client's lines on port of 127.0.0.1 that answers PING by itself;
// null when nothing accepts the connection.
std::unique_ptr<LineSocket> connectLines(quint16 port);

// Text never handed out before in this process, nor in an earlier run that
// left lines in a proxy's history: text, a number of this run and a count.
QString freshText(const char* text);

// A port of 127.0.0.1 that nothing listened on a moment ago.
quint16 freePort();

} // namespace irctest
