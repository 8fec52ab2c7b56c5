/*
 * Splits the bytes of a loopback TCP connection into lines, and records each line with the
 * milliseconds since a process-wide clock first ran. It also lets a test wait for a matching line
 * while the event loop keeps turning. ScriptedServer accepts connections and owns a LineSocket for
 * each one. The free functions start and stop server processes, open raw clients that answer PING,
 * and hand out free ports and text not used before. Bytes are read both on readyRead and inside
 * waitFor, so lines are picked up even when the wait itself spins the loop.
 */
#include "LineSocket.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

namespace irctest {
namespace {
// A function-local static that starts on first use and is shared by every socket, so arrival times
// from different connections can be compared.
QElapsedTimer& clock() {
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return t;
}
} // namespace

LineSocket::LineSocket(QTcpSocket* socket) : m_socket(socket) {
    // The direct call drains bytes that were already buffered before the signal was connected.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { read(); });
    read();
}

LineSocket::~LineSocket() {
    // Drops the readyRead handler, which captures this, before the owned socket is destroyed.
    if (m_socket)
        m_socket->disconnect();
}

void LineSocket::read() {
    m_buffer += m_socket->readAll();
    qsizetype nl;
    // A partial line stays in m_buffer until its LF arrives, and the CR is optional, so "PING
    // x\r\n" and "PING x\n" both give "PING x".
    while ((nl = m_buffer.indexOf('\n')) >= 0) {
        QByteArray line = m_buffer.left(nl);
        m_buffer.remove(0, nl + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        // For example "PING :irc.test" is answered with "PONG :irc.test", and the PING line is
        // still recorded below.
        if (m_autoPong && line.startsWith("PING "))
            send("PONG " + line.mid(5));
        m_raw << line;
        m_arrival << clock().elapsed();
    }
}

void LineSocket::send(const QByteArray& line) {
    m_socket->write(line + "\r\n");
    m_socket->flush();
}

QStringList LineSocket::lines() const {
    QStringList out;
    for (const QByteArray& l : m_raw)
        out << QString::fromUtf8(l);
    return out;
}

QString LineSocket::waitFor(const QRegularExpression& re, int timeoutMs, qsizetype from) {
    // Events keep flowing while waiting: the client under test may live in
    // this very process.
    qsizetype seen = from;
    QString found;
    (void)QTest::qWaitFor(
        [&] {
            read();
            for (; seen < m_raw.size(); ++seen) {
                const QString l = QString::fromUtf8(m_raw[seen]);
                if (re.match(l).hasMatch()) {
                    found = l;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

QByteArray LineSocket::rawLine(const QRegularExpression& re) const {
    for (const QByteArray& l : m_raw)
        if (re.match(QString::fromLatin1(l)).hasMatch())
            return l;
    return QByteArray();
}

bool LineSocket::waitForClose(int timeoutMs) {
    return QTest::qWaitFor([this] { return m_socket->state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

ScriptedServer::ScriptedServer(const QHostAddress& at, quint16 port) { m_server.listen(at, port); }

LineSocket* ScriptedServer::waitForClient(int timeoutMs) {
    // A connection that is already pending is taken without waiting.
    if (!m_server.hasPendingConnections() &&
        !QTest::qWaitFor([this] { return m_server.hasPendingConnections(); }, timeoutMs))
        return nullptr;
    ++m_accepted;
    // The server keeps ownership, so the returned pointer lives as long as the ScriptedServer.
    m_clients.push_back(std::make_unique<LineSocket>(m_server.nextPendingConnection()));
    return m_clients.back().get();
}

bool startListening(QProcess& proc, const QString& program, const QStringList& args, quint16 port, int timeoutMs,
                    QString& error) {
    const QString name = QFileInfo(program).fileName();
    proc.start(program, args);
    if (!proc.waitForStarted(5000)) {
        error = name + " did not start: " + proc.errorString();
        return false;
    }
    // Returns early when the process has ended, so a crash does not use up the whole time-out; the
    // check below tells that case apart from a real listen.
    const bool up = QTest::qWaitFor(
        [&] {
            if (proc.state() == QProcess::NotRunning)
                return true;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        },
        timeoutMs);
    if (!up || proc.state() == QProcess::NotRunning) {
        error = name + " does not listen on port " + QString::number(port) + ": " + QString::fromUtf8(proc.readAll());
        return false;
    }
    return true;
}

void stopServer(QProcess& proc, int graceMs) {
    if (proc.state() == QProcess::NotRunning)
        return;
    proc.terminate();
    if (!proc.waitForFinished(graceMs)) {
        proc.kill();
        proc.waitForFinished(2000);
    }
}

std::unique_ptr<LineSocket> connectLines(quint16 port) {
    auto* sock = new QTcpSocket;
    sock->connectToHost(QHostAddress::LocalHost, port);
    if (!sock->waitForConnected(5000)) {
        delete sock;
        return nullptr;
    }
    auto c = std::make_unique<LineSocket>(sock);
    c->setAutoPong(true);
    return c;
}

QString freshText(const char* text) {
    // run is fixed once per process at a value from 1000 to 9998, and n counts up, so two calls
    // give e.g. "hi 4321-1" and then "hi 4321-2".
    static const int run = QRandomGenerator::global()->bounded(1000, 9999);
    static int n = 0;
    return QStringLiteral("%1 %2-%3").arg(QLatin1String(text)).arg(run).arg(++n);
}

quint16 freePort() {
    QTcpServer s;
    // Port 0 lets the system pick a port. The listener closes when s goes out of scope, so another
    // process could take the port before it is used.
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace irctest
