#pragma once
// ZNC as users run it in front of an IRC server: one user with one network
// pointing at a test's ngircd, a plain listener on 127.0.0.1, and buffer
// playback kept for every client.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace irctest {

class Znc {
public:
    ~Znc();
    // Lines kept per channel and per query; only before start().
    void setBufferSize(int lines) { m_bufferSize = lines; }
    // Connects the network to 127.0.0.1:ircPort as nick and joins channels;
    // true once the listener accepts and the server lists nick on every
    // channel.
    bool start(quint16 ircPort, const QString& nick, const QStringList& channels);
    // SIGTERM, then the same folder again: same port, login and buffers
    // (ZNC keeps buffers in memory only, so they are empty again).
    bool restart();
    void stop();

    quint16 port() const { return m_port; }
    QString user() const { return "tester"; }
    QString network() const { return "test"; }
    QString password() const { return "zncpw"; }
    QString nick() const { return m_nick; }
    // The argument of PASS that logs a client in: user/network:password.
    QString login() const { return user() + '/' + network() + ':' + password(); }
    QString error() const { return m_error; }
    QString dir() const { return m_dir.path(); }

private:
    bool launch();
    QTemporaryDir m_dir;
    QString m_dataDir;
    QProcess m_proc;
    quint16 m_ircPort = 0;
    quint16 m_port = 0;
    int m_bufferSize = 20;
    QString m_nick;
    QStringList m_channels;
    QString m_error;
};

} // namespace irctest
