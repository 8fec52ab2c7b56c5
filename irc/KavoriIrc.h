#pragma once
// The automation object's operations 1 to 42 over live IRC connections, one
// per server setting, and the six events raised while their switch is on.
// No D-Bus here: KavoriIrcService puts this on the bus.

#include "IrcConnection.h"
#include "ServerConfig.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QVariant>

#include <array>
#include <memory>
#include <vector>

namespace irc {

struct InvokeResult {
    QVariant value;
    const char* error = nullptr; // one of host::errors, or none
    QString message;
};

class KavoriIrc : public QObject {
    Q_OBJECT
public:
    // sts: where servers' transport-security policies are kept (none: in memory).
    explicit KavoriIrc(const QList<ServerConfig>& servers, const Timing& timing = Timing(), QObject* parent = nullptr,
                       StsPolicies* sts = nullptr);
    ~KavoriIrc() override;

    // Runs operation dispId; args are read and the values the operation
    // writes back are left in them (by-reference and out arguments).
    InvokeResult invoke(int dispId, QVariantList& args);
    InvokeResult put(int dispId, const QVariant& value);

    void connectAutomatic();
    // QUIT to every connected server, at once (shutdown).
    void quitAll(const QString& reason);

    int serverCount() const { return int(m_servers.size()); }
    IrcConnection* connectionAt(int number) const; // 1-based; null when none
    bool eventSwitch(int property) const;

    static QString version();
    // The contract's codes and words for the engine's typed events: the
    // kind code of what happened and its words, the MessageType of a
    // message, the tp of a state change.
    static int kindOf(Happening what);
    static QString wordsOf(const QStringList& fields) { return fields.join(QLatin1Char(' ')); }
    static short messageType(bool toChannel, bool notice);
    static QString stateWord(StateChange change);
    // The operations and the words of every event, for --help.
    static QString help();

signals:
    void kavoriEvent(const QString& setting, const QString& tp, const QVariant& data);
    void messageEvent(const QString& setting, const QString& channel, const QString& nick, const QString& address,
                      short type, const QString& text);
    void ctcpMessageEvent(const QString& setting, const QString& channel, const QString& nick, const QString& address,
                          short type, const QString& text);
    void ircEvent(const QString& setting, int kindCode, const QString& reValue);
    void numericMessageEvent(const QString& setting, int numeric, const QString& message);

private:
    struct Server {
        std::unique_ptr<IrcConnection> connection;
        bool windowShown = false;
        QMap<QString, QString> variables;
    };
    int addServer(const ServerConfig& config);
    QVariant run(int dispId, QVariantList& a);

    Timing m_timing;
    StsPolicies m_ownSts;
    StsPolicies* m_sts;
    std::vector<Server> m_servers;
    std::array<bool, 6> m_switches{};
    bool m_clientShown = false;
};

} // namespace irc
