/*
 * Provides the fixtures for the IRC tests. LineSocket splits a TCP stream into lines without CR
 * LF, stamps each one with milliseconds on a clock shared by the whole process, and lets a test
 * wait for a regex match while Qt events keep running. ScriptedServer accepts loopback connections
 * and owns a LineSocket for each. rawClient registers a LineSocket on a real server. Ngircd writes
 * a config into its temporary directory, launches the daemon and polls its port until it accepts,
 * and makeCertificate makes the PEM files its TLS port needs. EventLog turns five D-Bus signals
 * into '|'-joined lines that tests search or wait for.
 */
#include "IrcTestSupport.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

namespace irctest {
namespace {
// The clock starts on the first call, so arrival times of every LineSocket share one origin and
// can be compared.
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
    // The socket is the context object, so the connection ends with it. The direct read() picks up
    // bytes that were already buffered before the connection existed.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { read(); });
    read();
}

LineSocket::~LineSocket() {
    // This drops every connection from the socket, so the lambda that captures this cannot run
    // once the LineSocket is being torn down.
    if (m_socket)
        m_socket->disconnect();
}

void LineSocket::read() {
    m_buffer += m_socket->readAll();
    qsizetype nl;
    // One chunk may hold several lines, and any incomplete tail stays in m_buffer. For example,
    // "A\r\nB" yields "A" and keeps "B" for the next read.
    while ((nl = m_buffer.indexOf('\n')) >= 0) {
        QByteArray line = m_buffer.left(nl);
        m_buffer.remove(0, nl + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        // The reply echoes everything after "PING ", so "PING :abc" sends "PONG :abc". The PING
        // line is still recorded.
        if (m_autoPong && line.startsWith("PING "))
            send("PONG " + line.mid(5));
        m_raw << line;
        // This list is kept parallel to m_raw, so index i gives the arrival time of line i.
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
            // Reading here on every poll catches bytes even if readyRead has not been delivered
            // yet.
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

// Latin-1 maps every byte to one character, so the match works on lines that are not valid UTF-8,
// and the bytes are returned untouched. An empty array means no match.
QByteArray LineSocket::rawLine(const QRegularExpression& re) const {
    for (const QByteArray& l : m_raw)
        if (re.match(QString::fromLatin1(l)).hasMatch())
            return l;
    return QByteArray();
}

bool LineSocket::waitForClose(int timeoutMs) {
    return QTest::qWaitFor([this] { return m_socket->state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

// Port 0 lets the system choose a port, which port() reports.
ScriptedServer::ScriptedServer() { m_server.listen(QHostAddress::LocalHost, 0); }

LineSocket* ScriptedServer::waitForClient(int timeoutMs) {
    // When a connection is already queued, the wait is skipped. m_accepted only counts connections
    // that were actually taken.
    if (!m_server.hasPendingConnections() &&
        !QTest::qWaitFor([this] { return m_server.hasPendingConnections(); }, timeoutMs))
        return nullptr;
    ++m_accepted;
    m_clients.push_back(std::make_unique<LineSocket>(m_server.nextPendingConnection()));
    return m_clients.back().get();
}

// s closes when it goes out of scope, which leaves the system-chosen number for ngircd to bind.
quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

bool writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    // Fails if the file cannot be opened or if fewer bytes than text.size() are written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

Ngircd::~Ngircd() { stop(); }

bool Ngircd::start(const QString& tlsCert, const QString& tlsKey) {
    m_port = freePort();
    // A TLS port of 0 means the config gets no [SSL] section.
    m_tlsPort = tlsCert.isEmpty() ? 0 : freePort();
    // Measured facts of ngircd 26: without PAM = no a server password
    // fails; Ident and DNS lookups only slow the tests; several
    // connections come from one address; the penalty would delay lines.
    QByteArray conf = "[Global]\n"
                      "Name = irc.test\n"
                      "Info = Tolvane test server\n"
                      "Listen = 127.0.0.1\n"
                      "Ports = " +
                      QByteArray::number(m_port) +
                      "\n"
                      "MotdPhrase = test\n"
                      "PidFile = " +
                      m_dir.filePath("ngircd.pid").toUtf8() +
                      "\n"
                      "[Limits]\n"
                      "MaxConnectionsIP = 0\n"
                      "MaxPenaltyTime = 0\n"
                      "MaxNickLength = 30\n"
                      "MaxJoins = 0\n"
                      "PingTimeout = 120\n"
                      "[Options]\n"
                      "PAM = no\n"
                      "Ident = no\n"
                      "DNS = no\n";
    if (!tlsCert.isEmpty())
        conf += "[SSL]\nCertFile = " + tlsCert.toUtf8() + "\nKeyFile = " + tlsKey.toUtf8() +
                "\nPorts = " + QByteArray::number(m_tlsPort) + "\n";
    if (!writeFile(m_dir.filePath("ngircd.conf"), conf)) {
        m_error = "cannot write ngircd.conf";
        return false;
    }
    return launch();
}

bool Ngircd::launch() {
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    // --nodaemon keeps ngircd as the child that m_proc tracks and stops. Merged channels let the
    // error message include stderr.
    m_proc.start("/usr/sbin/ngircd", {"--nodaemon", "--passive", "--config", m_dir.filePath("ngircd.conf")});
    if (!m_proc.waitForStarted(5000)) {
        m_error = "ngircd did not start: " + m_proc.errorString();
        return false;
    }
    // Up once it accepts connections.
    const bool up = QTest::qWaitFor(
        [this] {
            // Ending the wait early on exit avoids probing a dead server for the full 10 s, and
            // the check below tells this case apart.
            if (m_proc.state() == QProcess::NotRunning)
                return true;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            // Each probe waits up to 200 ms, and the probes repeat until 10000 ms have passed in
            // total.
            return probe.waitForConnected(200);
        },
        10000);
    if (!up || m_proc.state() == QProcess::NotRunning) {
        m_error = "ngircd is not listening: " + QString::fromUtf8(m_proc.readAll());
        return false;
    }
    return true;
}

// The config file and ports stay as they were, so clients reconnect to the same port() after a
// restart.
bool Ngircd::restart() {
    stop();
    return launch();
}

void Ngircd::stop() {
    if (m_proc.state() != QProcess::NotRunning) {
        // Asks politely first, then kills if the process has not exited after 5 s.
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }
}

std::unique_ptr<LineSocket> rawClient(quint16 port, const QString& nick) {
    auto* sock = new QTcpSocket;
    sock->connectToHost(QHostAddress::LocalHost, port);
    if (!sock->waitForConnected(5000)) {
        // The socket is deleted by hand because no LineSocket owns it yet.
        delete sock;
        return nullptr;
    }
    auto c = std::make_unique<LineSocket>(sock);
    c->setAutoPong(true);
    c->send("NICK " + nick.toUtf8());
    c->send("USER " + nick.toUtf8() + " 0 * :" + nick.toUtf8());
    // The 001 numeric confirms registration. On time-out, c is destroyed and the connection is
    // closed.
    if (c->waitFor("^:\\S+ 001 ").isNull())
        return nullptr;
    return c;
}

bool makeCertificate(const QString& dir, QString& cert, QString& key, QString& error) {
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert});
    // Waits up to 60 s, and on failure reports openssl's combined output.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        error = QString::fromUtf8(p.readAll());
        return false;
    }
    return true;
}

EventLog::EventLog() {
    // Without the type known, the KavoriEvent slot never matches.
    qRegisterMetaType<QDBusVariant>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString path = "/KAVORI/Application", iface = "KAVORI.Application";
    // An empty service name accepts the signal from any sender on the session bus.
    bus.connect(QString(), path, iface, "KavoriEvent", this, SLOT(kavori(QString, QString, QDBusVariant)));
    bus.connect(QString(), path, iface, "MessageEvent", this,
                SLOT(message(QString, QString, QString, QString, short, QString)));
    bus.connect(QString(), path, iface, "CTCPMessageEvent", this,
                SLOT(ctcp(QString, QString, QString, QString, short, QString)));
    bus.connect(QString(), path, iface, "IRCEvent", this, SLOT(irc(QString, int, QString)));
    bus.connect(QString(), path, iface, "NumericMessageEvent", this, SLOT(numeric(QString, int, QString)));
}

void EventLog::kavori(const QString& s, const QString& tp, const QDBusVariant& v) {
    // The QDBusVariant is unwrapped and its value stored as text.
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
    // The pattern is compiled on every call.
    const QRegularExpression re(pattern);
    for (const QString& l : m_lines)
        if (re.match(l).hasMatch())
            return true;
    return false;
}

// Lines arrive through slots that run during qWaitFor's event processing. Each poll rescans the
// whole log and returns the first match, even an old one, so clear() first to wait only for new
// events.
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
    return found;
}

} // namespace irctest
