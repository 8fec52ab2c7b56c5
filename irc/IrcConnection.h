#pragma once
// One server setting's live connection: registration (PASS, SASL PLAIN,
// NICK, USER), the line reader, flood-controlled sending, PING/PONG and lag,
// channel and member tracking, reconnect with back-off, and the IRC traffic
// turned into the automation object's events.

#include "FloodControl.h"
#include "IrcMessage.h"
#include "IrcText.h"
#include "ServerConfig.h"
#include "ServerSupport.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QVariant>

#include <deque>
#include <optional>

class QSslSocket;

namespace irc {

struct Timing {
    int floodBurst = 5;
    int floodIntervalMs = 2000;
    int reconnectFirstMs = 2000;
    int reconnectMaxMs = 300000;
    int pingIdleMs = 60000;     // PING the server after this long without a line
    int pingTimeoutMs = 180000; // give the connection up after this long without one
    int connectTimeoutMs = 30000;
    int ctcpReplyIntervalMs = 2000; // at most one CTCP answer per interval
};

class IrcConnection : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Connecting, Registering, Registered, WaitingToReconnect };

    explicit IrcConnection(const ServerConfig& config, const Timing& timing = Timing(), QObject* parent = nullptr);
    ~IrcConnection() override;

    const ServerConfig& config() const { return m_config; }
    // Takes effect at the next connect; the nick at once when not connected.
    void setConfig(const ServerConfig& config);

    // Connects (again) now; the back-off starts over.
    void open();
    // Sends QUIT and stays away. False when there was no connection.
    bool close(const QString& reason = QStringLiteral("kavori-irc"));
    // Closes at once, QUIT first when the socket is writable (shutdown).
    void quitNow(const QString& reason);

    State state() const { return m_state; }
    bool isRegistered() const { return m_state == State::Registered; }
    bool isActive() const { return m_state != State::Idle; }
    QString nick() const; // in use on the server, else the configured one
    qint64 lagMs() const { return m_lagMs; }
    const ServerSupport& support() const { return m_support; }

    QStringList channels() const; // joined channels, in join order
    // Nicks with their highest prefix symbol; nothing when not on the channel.
    std::optional<QStringList> users(const QString& channel) const;

    // The user's own actions; false when not registered or refused.
    bool sendMessage(const QString& target, const QString& text, bool notice);
    bool sendCommandLine(const QString& target, const QString& line);
    bool join(const QString& channel);
    bool part(const QString& channel);
    bool changeNick(const QString& nick);
    bool setAway(const QString& message);
    bool setBack();
    // One line as it goes to the server (CR, LF, NUL refused, 510 bytes at most).
    bool sendRaw(const QString& line);

    // A nick, or a mask with * and ? (nick!user@host), whose events are dropped.
    void setIgnored(const QString& mask, bool on);
    bool isIgnored(const Prefix& who) const;

signals:
    void messageEvent(const QString& channel, const QString& nick, const QString& address, short type,
                      const QString& text);
    void ctcpEvent(const QString& channel, const QString& nick, const QString& address, short type,
                   const QString& text);
    void ircEvent(int kindCode, const QString& reValue);
    void numericEvent(int numeric, const QString& message);
    void stateEvent(const QString& tp, const QVariant& data);

private:
    struct Member {
        QString nick;
        QString modes; // prefix symbols held, highest first
    };
    struct Channel {
        QString name;
        QHash<QString, Member> members; // folded nick -> member
        bool namesDone = true;
    };

    void startConnect();
    void onConnected();
    void onReadyRead();
    void onDisconnected(const QString& why);
    void scheduleReconnect();
    void handle(const IrcMessage& m);
    void handleNumeric(const IrcMessage& m, int code);
    void handlePrivmsg(const IrcMessage& m, bool notice);
    void handleCtcp(const IrcMessage& m, const QString& channel, bool notice, const QString& body);
    void handleMode(const IrcMessage& m);
    void replyCtcp(const QString& nick, const QString& body);
    void registered();
    void tryAlternativeNick();

    bool queueLine(const QString& line, bool urgent = false);
    void pump();
    void writeNow(const QByteArray& bytes);
    int roomForText(const QString& command, const QString& target) const;
    bool sendPieces(const QString& command, const QString& target, const QString& text, bool ctcpAction);
    void echoOwn(const QString& target, const QString& text, bool notice);

    Channel* findChannel(const QString& name);
    const Channel* findChannel(const QString& name) const;
    void removeChannel(const QString& name);
    bool isMe(const QString& nick) const { return !m_nick.isEmpty() && m_support.same(nick, m_nick); }
    qint64 now() const { return m_clock.elapsed(); }

    ServerConfig m_config;
    ServerConfig m_active; // the configuration of the running connection
    Timing m_timing;
    Codec m_codec;
    QPointer<QSslSocket> m_socket;
    State m_state = State::Idle;
    QByteArray m_in;
    std::deque<QByteArray> m_out;
    FloodControl m_flood;
    QTimer m_sendTimer;
    QTimer m_reconnectTimer;
    QTimer m_pingTimer;
    QTimer m_connectTimer;
    QElapsedTimer m_clock;
    int m_backoffMs = 0;
    bool m_userClosed = false;

    ServerSupport m_support;
    QString m_nick;       // in use, once registered or being registered
    QString m_ownAddress; // user@host as others see us, once known
    int m_nickAttempt = 0;
    bool m_saslPending = false;
    qint64 m_lastInMs = 0;
    qint64 m_pingSentMs = -1;
    qint64 m_lagMs = -1;
    qint64 m_lastCtcpReplyMs = -1;
    QList<Channel> m_channels;
    QStringList m_wanted; // channels to join at (re)registration
    QStringList m_ignored;
    // The masks of m_ignored as patterns, built at the first line after a
    // change of the list or of the server's case mapping.
    mutable QList<QRegularExpression> m_ignorePatterns;
    mutable std::optional<ServerSupport::CaseMapping> m_ignorePatternsMapping;
};

} // namespace irc
