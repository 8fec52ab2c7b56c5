/*
 * Drives one server connection around an IrcSession. startConnect builds a QSslSocket, using TLS
 * when the setting asks for it or an STS policy applies. onConnected checks certificate pins, or
 * who owns the listener when a secret would go out in plain text, and then tells the session it is
 * connected. onReadyRead cuts the socket's bytes into lines for the session, and after every
 * input, tick, timer or user action apply() sends the session's urgent lines, starts key
 * derivations, records STS advice, emits events and pumps the flood-controlled queue.
 * onDisconnected is the single teardown: it stops, tries the next looked-up address at once, or
 * schedules a back-off reconnect through m_reconnectTimer, which calls startConnect again.
 */
#include "IrcConnection.h"

#include "KavoriIrc.h"
#include "OwnFile.h"
#include "PlainTextGuard.h"

#include <QHostInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>

#include <unistd.h>

namespace irc {
namespace {

// Checked after every complete line has been taken out, so only an unfinished line can grow m_in
// past this size.
constexpr qsizetype MaxPendingInput = 64 * 1024; // a line longer than this never ends
// Each of the CA, certificate and key files is read with this cap.
constexpr qint64 MaxTlsFileBytes = 1 << 20;      // as the settings check allows

// The setting's CA, client certificate and key into conf; what is wrong
// with one of them, when one cannot be used.
std::optional<QString> loadTlsFiles(const ServerConfig& cfg, QSslConfiguration& conf) {
    const auto read = [](const QString& key, const QString& path, QByteArray& into) -> std::optional<QString> {
        const OwnFile f = readOwnFile(path, MaxTlsFileBytes);
        if (f.isRead()) {
            into = f.bytes;
            return std::nullopt;
        }
        return QStringLiteral("%1 %2 not used: %3").arg(key, path, f.problem);
    };
    if (!cfg.tlsCa.isEmpty()) {
        QByteArray pem;
        if (auto p = read(QStringLiteral("tls_ca"), cfg.tlsCa, pem))
            return p;
        conf.addCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
    }
    if (!cfg.tlsCert.isEmpty() && !cfg.tlsKey.isEmpty()) {
        // CertFP and SASL EXTERNAL: the server knows us by this certificate.
        QByteArray certPem, keyPem;
        if (auto p = read(QStringLiteral("tls_cert"), cfg.tlsCert, certPem))
            return p;
        if (auto p = read(QStringLiteral("tls_key"), cfg.tlsKey, keyPem))
            return p;
        const QList<QSslCertificate> certs = QSslCertificate::fromData(certPem, QSsl::Pem);
        QSslKey key;
        // The key file's algorithm is not given, so RSA, EC and DSA are tried in turn, and the
        // first one that parses is kept.
        for (QSsl::KeyAlgorithm a : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa})
            if (key.isNull())
                key = QSslKey(keyPem, a, QSsl::Pem, QSsl::PrivateKey);
        if (!certs.isEmpty() && !key.isNull()) {
            conf.setLocalCertificate(certs.first());
            conf.setPrivateKey(key);
        }
    }
    return std::nullopt;
}

} // namespace

IrcConnection::IrcConnection(const ServerConfig& config, const Timing& timing, QObject* parent, StsPolicies* sts)
    : QObject(parent), m_session(config, timing), m_timing(timing), m_sts(sts) {
    m_clock.start();
    // With derivations apart, the session hands SCRAM key derivations out through takeDerivation,
    // and apply passes them to derive.
    m_session.setDerivationsApart(true);
    m_sendTimer.setSingleShot(true);
    connect(&m_sendTimer, &QTimer::timeout, this, &IrcConnection::pump);
    m_reconnectTimer.setSingleShot(true);
    // The reconnect timer calls startConnect, not open, so the back-off and the rest of an address
    // walk are kept.
    connect(&m_reconnectTimer, &QTimer::timeout, this, &IrcConnection::startConnect);
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this,
            [this] { onDisconnected(QStringLiteral("connection timed out")); });
    // The session's clocks (registration, PING, lag) are read on this tick.
    m_tickTimer.setInterval(
        qBound(50, qMin(qMin(timing.pingIdleMs, timing.registrationTimeoutMs), timing.capWaitMs) / 4, 1000));
    // Example: with pingIdleMs 60000, registrationTimeoutMs 30000 and capWaitMs 2000, the tick is
    // 2000 / 4 = 500 ms. A quarter of the shortest wait, kept between 50 and 1000 ms, means each
    // deadline is seen at most about a quarter late.
    connect(&m_tickTimer, &QTimer::timeout, this, [this] {
        m_session.tick(now());
        apply();
    });
}

// The signals are cut before abort, so tearing the socket down calls no slot of an object that is
// being destroyed.
IrcConnection::~IrcConnection() {
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

// A socket still open is dropped without QUIT, and ended() raises the Disconnected event with
// "connecting again". Its Retry is ignored, because the new attempt starts right away. m_walk is
// cleared so that the host name is looked up afresh.
void IrcConnection::open() {
    m_userClosed = false;
    m_session.resetBackoff();
    m_reconnectTimer.stop();
    m_walk.clear();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
        m_session.ended(QStringLiteral("connecting again"), now());
    }
    startConnect();
}

// m_userClosed is set first, so that any later onDisconnected stops instead of reconnecting. While
// registering or registered, QUIT goes out through apply and the socket closes after its pending
// bytes. The disconnected signal then finishes the teardown.
bool IrcConnection::close(const QString& reason) {
    m_userClosed = true;
    if (state() == State::Offline)
        return false;
    if (state() == State::WaitingToReconnect || !m_socket) {
        m_reconnectTimer.stop();
        m_session.stopped();
        return true;
    }
    if (state() == State::Connecting) { // nothing to say QUIT on yet
        onDisconnected(QStringLiteral("closed by the user"));
        return true;
    }
    m_session.quit(reason);
    apply();
    if (m_socket)
        m_socket->disconnectFromHost(); // after what is written so far
    return true;
}

// Blocks for up to 1 s so that QUIT is on the wire before the socket is closed. QUIT is only
// written when the session is registering or registered.
void IrcConnection::quitNow(const QString& reason) {
    m_userClosed = true;
    m_reconnectTimer.stop();
    if (!m_socket)
        return;
    if (m_session.quit(reason)) {
        for (const QByteArray& line : m_session.takeUrgent())
            write(line);
        m_socket->flush();
        m_socket->waitForBytesWritten(1000);
    }
    m_socket->disconnectFromHost();
}

// STS precedence: a port the current server just advised (m_upgradePort) wins. Otherwise a stored
// policy is consulted, but only when the setting itself is plain text. Either one forces TLS on
// the policy's port.
void IrcConnection::startConnect() {
    const ServerConfig& cfg = m_session.config();
    m_tls = cfg.tls;
    m_port = cfg.port;
    // A server's transport-security policy: TLS on its port, whatever the setting says.
    std::optional<int> stsPort;
    if (m_upgradePort > 0)
        stsPort = m_upgradePort;
    else if (!cfg.tls && m_sts)
        stsPort = m_sts->portFor(cfg.host, wallNow() / 1000);
    // The advised port is used for one attempt only; a later reconnect consults the stored
    // policies again.
    m_upgradePort = 0;
    if (stsPort) {
        m_tls = true;
        m_port = *stsPort;
    }
    // Leftover bytes of an unfinished line from the previous socket must not be prefixed to the
    // new server's first line.
    m_in.clear();

    auto* sock = new QSslSocket(this);
    m_socket = sock;
    if (m_tls) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Through trust, as the settings file: whoever may change these
        // chooses whom we trust and who we are.
        const std::optional<QString> problem = loadTlsFiles(cfg, conf);
        // The session is told it is connecting before it is told the attempt ended, so the user
        // sees both the attempt and the reason. m_socket is already this new socket, so
        // onDisconnected tears it down and schedules the retry.
        if (problem) {
            m_session.connecting(QStringLiteral("%1:%2").arg(cfg.host).arg(m_port));
            apply();
            onDisconnected(*problem);
            return;
        }
        if (!cfg.tlsVerify)
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        sock->setSslConfiguration(conf);
        // With TLS, onConnected waits for the handshake, so a pinned certificate can be checked
        // there before anything is sent.
        connect(sock, &QSslSocket::encrypted, this, &IrcConnection::onConnected);
    } else {
        connect(sock, &QSslSocket::connected, this, &IrcConnection::onConnected);
    }
    connect(sock, &QSslSocket::readyRead, this, &IrcConnection::onReadyRead);
    connect(sock, &QSslSocket::disconnected, this,
            [this] { onDisconnected(QStringLiteral("The remote host closed the connection")); });
    // nextAddress is true only while the phase is still Connecting, before onConnected ran. A
    // failure after registration started never skips to another address.
    connect(sock, &QSslSocket::errorOccurred, this, [this, sock](QAbstractSocket::SocketError) {
        // Not reached at all: as Qt does with a name, the next address.
        onDisconnected(sock->errorString(), m_session.phase() == State::Connecting);
    });
    // Without pins, any chain or name error refuses the connection, and all of Qt's error texts
    // are joined into the reason.
    connect(sock, &QSslSocket::sslErrors, this, [this, sock](const QList<QSslError>& errors) {
        // A pinned certificate is taken whatever its chain and name.
        if (!m_session.config().tlsFingerprints.isEmpty()) {
            if (const std::optional<QString> refusal = pinRefusal(sock->peerCertificate()))
                onDisconnected(*refusal);
            else
                sock->ignoreSslErrors();
            return;
        }
        QStringList texts;
        for (const QSslError& e : errors)
            texts << e.errorString();
        onDisconnected(QStringLiteral("certificate refused: ") + texts.join(QStringLiteral("; ")));
    });

    m_session.connecting(QStringLiteral("%1:%2").arg(cfg.host).arg(m_port));
    apply();
    m_connectTimer.start(m_timing.connectTimeoutMs);
    // There are three ways to connect. TLS, or plain text without a secret, lets Qt resolve the
    // name itself. Plain text with a secret uses the addresses left from the last look-up, if any.
    // Otherwise the name is looked up here, so that each address can be judged on its own.
    if (m_tls) {
        m_walk.clear();
        sock->connectToHostEncrypted(cfg.host, quint16(m_port));
    } else if (!hasPlainSecret(cfg)) {
        m_walk.clear();
        sock->connectToHost(cfg.host, quint16(m_port));
    } else if (m_walk.hasNext()) {
        connectToNext(); // the rest of the last look-up
    } else {
        // Each address is connected to, and its listener judged, on its own.
        QHostInfo::lookupHost(cfg.host, this, [this, sock = QPointer<QSslSocket>(sock)](const QHostInfo& info) {
            if (!sock || m_socket != sock)
                return; // closed, or connecting again, meanwhile
            m_walk.start(info.addresses());
            if (!m_walk.hasNext()) {
                onDisconnected(info.error() == QHostInfo::NoError ? QStringLiteral("the host name has no address")
                                                                  : info.errorString());
                return;
            }
            connectToNext();
        });
    }
}

// On an empty walk nothing is connected, and the attempt is ended by m_connectTimer, which
// startConnect already started.
void IrcConnection::connectToNext() {
    const std::optional<QHostAddress> address = m_walk.next();
    if (m_socket && address)
        m_socket->connectToHost(*address, quint16(m_port));
}

// The peer's SHA-256 digest must equal one of the pinned byte strings. A null certificate is
// always refused. The refusal text names the peer's fingerprint and every pin, joined with " or ".
std::optional<QString> IrcConnection::pinRefusal(const QSslCertificate& cert) const {
    const QList<QByteArray>& pins = m_session.config().tlsFingerprints;
    const QByteArray digest = cert.digest(QCryptographicHash::Sha256);
    if (!cert.isNull() && pins.contains(digest))
        return std::nullopt;
    QStringList pinned;
    for (const QByteArray& pin : pins)
        pinned << fingerprintText(pin);
    return QStringLiteral("certificate refused: its SHA-256 fingerprint is %1, not the pinned %2")
        .arg(cert.isNull() ? QStringLiteral("(none)") : fingerprintText(digest), pinned.join(QStringLiteral(" or ")));
}

void IrcConnection::onConnected() {
    // Pinned: checked here too, since a certificate whose chain verifies
    // raises no sslErrors.
    if (m_tls && m_socket && !m_session.config().tlsFingerprints.isEmpty()) {
        if (const std::optional<QString> refusal = pinRefusal(m_socket->peerCertificate())) {
            onDisconnected(*refusal);
            return;
        }
    }
    // Before the first byte: a secret in plain text goes only to the user's
    // own listener, judged on this very socket (whichever address of the
    // host's name it reached).
    if (!m_tls && m_socket && hasPlainSecret(m_session.config())) {
        // Static, so one owner table and the process's effective uid are shared by every
        // connection.
        static sockowner::SocketOwners owners;
        static const uid_t user = ::geteuid();
        const PeerOwners peer = ownersOfPeer(int(m_socket->socketDescriptor()), user, owners);
        if (const std::optional<QString> refusal = plainTextRefusal(peer, user, m_session.config().proxyUid)) {
            // Nothing was written to it; the next address may be the user's own.
            onDisconnected(*refusal, true);
            return;
        }
    }
    // The connect timeout ends only here, after the pin and owner checks. session.connected queues
    // CAP LS, which apply then writes.
    m_connectTimer.stop();
    m_session.connected(now(), wallNow(), m_tls);
    m_tickTimer.start();
    apply();
}

// Example: when the buffer holds "PING a\r\nPRIV", "PING a" goes to the session and "PRIV" stays
// for the next read. A bare LF also ends a line, and empty lines are skipped.
void IrcConnection::onReadyRead() {
    if (!m_socket)
        return;
    m_in += m_socket->readAll();
    qsizetype start = 0;
    while (true) {
        const qsizetype nl = m_in.indexOf('\n', start);
        if (nl < 0)
            break;
        QByteArrayView raw(m_in.constData() + start, nl - start);
        start = nl + 1;
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.isEmpty())
            continue;
        m_session.receive(raw, now());
        // Lines after the session asks to close are not handed to it. apply below then ends the
        // connection.
        if (m_session.wantsClose())
            break;
    }
    m_in.remove(0, start);
    apply();
    if (m_socket && m_in.size() > MaxPendingInput)
        onDisconnected(QStringLiteral("the server sent an endless line"));
}

// m_socket is cleared before anything else, so that a second call during this teardown returns at
// once. This covers calls from abort, from the signals of apply, or from a queued backlog check.
void IrcConnection::onDisconnected(const QString& why, bool nextAddress) {
    if (!m_socket)
        return;
    QSslSocket* sock = m_socket;
    m_socket = nullptr;
    sock->disconnect(this);
    sock->abort();
    sock->deleteLater();
    m_connectTimer.stop();
    m_tickTimer.stop();
    m_sendTimer.stop();
    const Retry retry = m_session.ended(why, now());
    apply();
    if (m_userClosed) {
        m_session.stopped();
        return;
    }
    // Only a failure before anything was sent, with more addresses left, skips the back-off.
    // startConnect then sees m_walk.hasNext and connects to the next address.
    if (nextAddress && retry != Retry::Never && m_walk.hasNext()) {
        // Said, then the next address at once, with no back-off.
        m_session.reconnecting(0);
        apply();
        m_reconnectTimer.start(0);
        return;
    }
    m_walk.clear(); // the next attempt looks the name up again
    scheduleReconnect(retry);
}

void IrcConnection::scheduleReconnect(Retry retry) {
    if (retry == Retry::Never) {
        m_session.stopped();
        return;
    }
    // Upgrade reconnects at once. startConnect then picks up the m_upgradePort that apply stored
    // from the session's STS advice.
    if (retry == Retry::Upgrade) {
        m_session.reconnecting(0);
        apply();
        m_reconnectTimer.start(0);
        return;
    }
    // The delay grows with each call; see IrcSession::nextBackoffMs.
    const int delayMs = m_session.nextBackoffMs();
    m_session.reconnecting(delayMs);
    apply();
    m_reconnectTimer.start(delayMs);
}

// Urgent lines are written before anything else, so that CAP, SASL, PONG and QUIT are not delayed
// behind the flood-controlled queue, which pump sends last.
void IrcConnection::apply() {
    if (m_socket) {
        for (const QByteArray& line : m_session.takeUrgent())
            write(line);
    }
    if (const std::optional<IrcSession::Derivation> d = m_session.takeDerivation())
        derive(*d);
    if (const std::optional<StsAdvice> sts = m_session.takeSts()) {
        // A persistent policy is stored only when this connection's certificate was verified or
        // pinned. It is recorded under this connection's port for the advised duration.
        if (sts->port > 0)
            m_upgradePort = sts->port;
        else if (m_sts && (m_session.config().tlsVerify || !m_session.config().tlsFingerprints.isEmpty()))
            m_sts->set(m_session.config().host, m_port, sts->durationS, wallNow() / 1000);
    }
    for (const SessionEvent& e : m_session.takeEvents()) {
        switch (e.type) {
        case SessionEvent::Type::State: emit stateEvent(KavoriIrc::stateWord(e.change), e.data); break;
        case SessionEvent::Type::Message:
            emit messageEvent(e.channel, e.nick, e.address, KavoriIrc::messageType(e.toChannel, e.notice), e.text);
            break;
        case SessionEvent::Type::Ctcp:
            emit ctcpEvent(e.channel, e.nick, e.address, KavoriIrc::messageType(e.toChannel, e.notice), e.text);
            break;
        case SessionEvent::Type::Irc: emit happened(e.what, e.fields); break;
        case SessionEvent::Type::Numeric: emit numericEvent(e.code, e.text); break;
        }
    }
    // A slot connected to the signals above may have closed or reopened the connection, so
    // m_socket is checked again.
    if (!m_socket)
        return;
    if (m_session.wantsClose()) {
        // Flushed first so that final lines, such as a QUIT, are handed to the OS before the abort
        // in onDisconnected.
        m_socket->flush();
        onDisconnected(QString());
        return;
    }
    pump();
}

void IrcConnection::pump() {
    if (!m_socket)
        return;
    for (const QByteArray& line : m_session.takeSendable(now()))
        write(line);
    // A negative wait means nothing is queued, so no timer runs. Otherwise the timer waits at
    // least 1 ms, so a zero wait does not become a busy spin.
    const qint64 wait = m_session.nextSendInMs(now());
    if (wait >= 0)
        m_sendTimer.start(int(qMax<qint64>(1, wait)));
}

void IrcConnection::write(const QByteArray& bytes) {
    if (!m_socket)
        return;
    // Lines are handed over without CRLF, which is appended here.
    m_socket->write(bytes + "\r\n");
    // A server that stops reading while it goes on sending (PINGs, say)
    // must not make us hold its backlog without end.
    if (m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() > m_timing.maxWriteBacklog)
        QMetaObject::invokeMethod(
            this,
            [this, socket = m_socket.data()] {
                if (m_socket == socket)
                    onDisconnected(QStringLiteral("the server does not read"));
            },
            Qt::QueuedConnection);
}

void IrcConnection::derive(const IrcSession::Derivation& d) {
    // The key lives in a shared_ptr because both the thread's lambda and the finished handler read
    // it, and either may outlive the other.
    auto key = std::make_shared<QByteArray>();
    // The thread ends by itself; a key for a connection that is gone by then
    // is dropped by its ticket, and one for an object that is gone never
    // arrives (the connection below ends with it).
    QThread* worker = QThread::create([job = d.job, key] { *key = job.run(); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // This connection has this object as its context, so the handler runs in this object's thread.
    // keyDerived ignores a ticket that is no longer current.
    connect(worker, &QThread::finished, this, [this, ticket = d.ticket, key] {
        m_session.keyDerived(ticket, *key);
        apply();
    });
    worker->start();
}

// apply runs even when the action was refused, so anything else the session has pending still goes
// out.
bool IrcConnection::act(bool accepted) {
    apply();
    return accepted;
}

bool IrcConnection::sendMessage(const QString& target, const QString& text, bool notice) {
    return act(m_session.sendMessage(target, text, notice));
}
bool IrcConnection::sendCommandLine(const QString& target, const QString& line) {
    return act(m_session.sendCommandLine(target, line));
}
bool IrcConnection::join(const QString& channel) { return act(m_session.join(channel)); }
bool IrcConnection::part(const QString& channel) { return act(m_session.part(channel)); }
bool IrcConnection::changeNick(const QString& nick) { return act(m_session.changeNick(nick)); }
bool IrcConnection::setAway(const QString& message) { return act(m_session.setAway(message)); }
bool IrcConnection::setBack() { return act(m_session.setBack()); }
bool IrcConnection::sendRaw(const QString& line) { return act(m_session.sendRaw(line)); }

} // namespace irc
