#pragma once
// A real ngircd with a configuration of the test's own on a free port, raw
// clients registered on it, and the files a TLS test needs.

#include "LineSocket.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace irctest {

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

// A raw client registered on the server as nick (user = nick), or null.
std::unique_ptr<LineSocket> rawClient(quint16 port, const QString& nick);
// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
bool makeCertificate(const QString& dir, QString& cert, QString& key, QString& error);
// Writes text to path; false on failure.
bool writeFile(const QString& path, const QByteArray& text);

} // namespace irctest
