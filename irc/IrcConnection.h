#pragma once
// One server setting's live connection: the socket (plain or TLS), reading
// lines, the timers (the reconnect among them) and the flood pump around an IrcSession,
// which decides everything else. Its events come out as signals.

#include "AddressWalk.h"
#include "IrcSession.h"
#include "StsPolicies.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>

class QSslCertificate;
class QSslSocket;

namespace irc {

class IrcConnection : public QObject {
    Q_OBJECT
public:
    using State = IrcSession::Phase;

    // sts: where transport-security policies are kept; none keeps none.
    explicit IrcConnection(const ServerConfig& config, const Timing& timing = Timing(), QObject* parent = nullptr,
                           StsPolicies* sts = nullptr);
    ~IrcConnection() override;

    const ServerConfig& config() const { return m_session.config(); }
    // Takes effect at the next connect; the nick at once when not connected.
    void setConfig(const ServerConfig& config) { m_session.setConfig(config); }

    // Connects (again) now; the back-off starts over.
    void open();
    // Sends QUIT and stays away. False when there was no connection.
    bool close(const QString& reason = QStringLiteral("kavori-irc"));
    // Closes at once, QUIT first when the socket is writable (shutdown).
    void quitNow(const QString& reason);

    State state() const { return m_session.phase(); }
    bool isRegistered() const { return m_session.isRegistered(); }
    bool isActive() const { return state() != State::Offline; }
    QString nick() const { return m_session.nick(); }
    qint64 lagMs() const { return m_session.lagMs(); }
    const IrcSession& session() const { return m_session; }
    const ServerSupport& support() const { return m_session.support(); }
    QStringList channels() const { return m_session.channels(); }
    std::optional<QStringList> users(const QString& channel) const { return m_session.users(channel); }

    // The user's own actions; false when not registered, refused, or the
    // send queue is full (then nothing is queued).
    bool sendMessage(const QString& target, const QString& text, bool notice);
    bool sendCommandLine(const QString& target, const QString& line);
    bool join(const QString& channel);
    bool part(const QString& channel);
    bool changeNick(const QString& nick);
    bool setAway(const QString& message);
    bool setBack();
    bool sendRaw(const QString& line);

    void setIgnored(const QString& mask, bool on) { m_session.setIgnored(mask, on); }
    void setNonceSource(std::function<QByteArray()> source) { m_session.setNonceSource(std::move(source)); }
    // The local wall clock in ms since the epoch (tests set one that runs
    // ahead of or behind the server's).
    void setWallClock(std::function<qint64()> clock) { m_wallClock = std::move(clock); }
    bool isIgnored(const Prefix& who) const { return m_session.isIgnored(who); }

signals:
    void messageEvent(const QString& channel, const QString& nick, const QString& address, short type,
                      const QString& text);
    void ctcpEvent(const QString& channel, const QString& nick, const QString& address, short type,
                   const QString& text);
    void happened(irc::Happening what, const QStringList& fields);
    void numericEvent(int numeric, const QString& message);
    void stateEvent(const QString& tp, const QVariant& data);

private:
    void startConnect();
    void onConnected();
    void onReadyRead();
    // nextAddress: the address was refused (or its listener is another
    // user's) before anything was sent, and the look-up's next one, if
    // any, is tried at once.
    void onDisconnected(const QString& why, bool nextAddress = false);
    // Connects the socket to the walk's next address.
    void connectToNext();
    void scheduleReconnect(Retry retry);
    // Why a certificate is refused under the setting's pins; none when taken.
    std::optional<QString> pinRefusal(const QSslCertificate& cert) const;
    // Writes what the session has to say, raises its events, and closes
    // the socket when it asks to.
    void apply();
    bool act(bool accepted);
    void pump();
    // SCRAM's key on a thread of its own, so the loop answers PINGs meanwhile.
    void derive(const IrcSession::Derivation& d);
    void write(const QByteArray& bytes);
    qint64 now() const { return m_clock.elapsed(); }
    qint64 wallNow() const { return m_wallClock(); }

    IrcSession m_session;
    Timing m_timing;
    StsPolicies* m_sts;
    QPointer<QSslSocket> m_socket;
    bool m_tls = false;
    int m_port = 0;
    int m_upgradePort = 0; // a server's STS: the next connection is TLS on this port
    // Plain text with a secret: the host's addresses, looked up here and
    // tried one by one, since each listener's owner is judged on its own.
    AddressWalk m_walk;
    QByteArray m_in;
    QTimer m_sendTimer;
    QTimer m_reconnectTimer;
    QTimer m_tickTimer;
    QTimer m_connectTimer;
    QElapsedTimer m_clock;
    std::function<qint64()> m_wallClock = &QDateTime::currentMSecsSinceEpoch;
    bool m_userClosed = false;
};

} // namespace irc
