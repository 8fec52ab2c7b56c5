#pragma once
// WeeChat as users run it in front of an IRC server: weechat-headless with a
// folder of its own, connected to a test's ngircd, serving its relay of
// protocol "irc" on 127.0.0.1. Tests drive it through its FIFO.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <utility>
#include <vector>

namespace irctest {

class Weechat {
public:
    // WeeChat's name of the server; the relay is "irc.test" after it.
    static constexpr const char* Server = "test";

    ~Weechat();
    // Any WeeChat option, applied in order before the connection is made,
    // e.g. ("relay.irc.backlog_max_number", "5"). Only before start().
    void setOption(const QString& name, const QString& value);
    // Connects to the server on 127.0.0.1:ircPort as nick and joins channels;
    // true once the relay accepts connections and the server lists nick on
    // every channel.
    bool start(quint16 ircPort, const QString& nick, const QStringList& channels);
    // Ends WeeChat as SIGTERM does (it quits the server) and starts it again
    // in the same folder: same relay port, password and channels.
    bool restart();
    void stop();
    // Types text into channel, as the user does in WeeChat's input line.
    bool say(const QString& channel, const QString& text);
    // Runs one WeeChat command, e.g. "/nick other".
    bool command(const QString& text);

    quint16 relayPort() const { return m_relayPort; }
    QString password() const { return m_password; }
    QString nick() const { return m_nick; }
    QString error() const { return m_error; }
    QString dir() const { return m_dir.path(); }

private:
    bool launch(const QStringList& commands);
    bool writeFifo(const QByteArray& line);
    QTemporaryDir m_dir;
    QProcess m_proc;
    std::vector<std::pair<QString, QString>> m_options;
    quint16 m_ircPort = 0;
    quint16 m_relayPort = 0;
    QString m_password = "relaypw";
    QString m_nick;
    QStringList m_channels;
    QString m_error;
};

// True once the server on 127.0.0.1:ircPort lists nick on every channel
// (asked with WHOIS by a raw client of its own); the reason in error if not.
bool waitForMember(quint16 ircPort, const QString& nick, const QStringList& channels, int timeoutMs, QString& error);
// True once that server no longer knows nick.
bool waitForAbsence(quint16 ircPort, const QString& nick, int timeoutMs, QString& error);

} // namespace irctest
