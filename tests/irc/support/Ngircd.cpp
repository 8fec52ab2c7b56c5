/*
 * Writes an ngircd configuration with freshly picked ports into the object's temporary folder,
 * then runs /usr/sbin/ngircd on it until the server listens. restart() reuses that file and those
 * ports. rawClient registers a client and waits for 001, and makeCertificate produces PEM files
 * through openssl for the TLS port.
 */
#include "Ngircd.h"

#include <QFile>
#include <QTest>

namespace irctest {

bool writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    // Truncates the file, and gives true only when it opens and every byte is written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

Ngircd::~Ngircd() { stop(); }

bool Ngircd::start(const QString& tlsCert, const QString& tlsKey) {
    // Ports are chosen only here; restart() calls launch() alone and keeps them.
    m_port = freePort();
    // Without a certificate the TLS port stays 0 and tlsKey is ignored.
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
    // Merged output, so the error from startListening includes whatever ngircd printed on either
    // stream.
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    return startListening(m_proc, "/usr/sbin/ngircd",
                          {"--nodaemon", "--passive", "--config", m_dir.filePath("ngircd.conf")}, m_port, 10000,
                          m_error);
}

bool Ngircd::restart() {
    stop();
    return launch();
}

void Ngircd::stop() { stopServer(m_proc, 5000); }

std::unique_ptr<LineSocket> rawClient(quint16 port, const QString& nick) {
    auto c = connectLines(port);
    if (!c)
        return nullptr;
    c->send("NICK " + nick.toUtf8());
    c->send("USER " + nick.toUtf8() + " 0 * :" + nick.toUtf8());
    // Registration counts as done at 001; a client that gets no 001 within waitFor's default 5 s
    // is dropped and null is returned.
    if (c->waitFor("^:\\S+ 001 ").isNull())
        return nullptr;
    return c;
}

bool makeCertificate(const QString& dir, QString& cert, QString& key, QString& error) {
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // -nodes leaves the key unencrypted, so the server reads it without a passphrase; the
    // certificate is valid for two days.
    p.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert});
    // On failure, error holds openssl's output, but cert and key have already been set to their
    // paths.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        error = QString::fromUtf8(p.readAll());
        return false;
    }
    return true;
}

} // namespace irctest
