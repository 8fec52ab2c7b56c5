#pragma once
// The stand-in IRC client: its server settings, channels, variables and
// scripts, the automation object's operations and its six events.

#include <QDBusContext>
#include <QDBusVariant>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <array>

class ApplicationAdaptor;

namespace kavorisim {

struct ServerSetting {
    QString name;
    QString nick;
    QStringList channels;
    QString host;
    int port = 6667;
    bool connected = false;
    bool windowShown = false;
    bool away = false;
    QString awayMessage;
    QMap<QString, QString> variables;
    QMap<QString, bool> ignored;
    QMap<QString, QString> scripts;        // service -> script text
    QMap<QString, QString> scriptFiles;    // service -> file
    QMap<QString, QString> scriptFuncs;    // service -> function script
    QMap<QString, QString> partialScripts; // service -> parts so far
};

class KavoriSim : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit KavoriSim(QObject* parent = nullptr);
    ~KavoriSim() override;

    // Called by the generated adaptor.
    QDBusVariant Invoke(int dispId, const QVariantList& args, QVariantList& outArgs);
    void Put(int dispId, const QDBusVariant& value);

    // State, for the control interface, the options and the scenario.
    bool addServer(const QString& name, const QString& nick);
    bool removeServer(const QString& name);
    // False when the server is unknown or the channel already listed.
    bool addChannel(const QString& server, const QString& channel);
    bool removeChannel(const QString& server, const QString& channel);
    bool hasServer(const QString& name) const { return indexOf(name) >= 0; }
    // Names go into space-separated lists, so they may not hold a space.
    static bool isValidName(const QString& name) { return !name.isEmpty() && !name.contains(QLatin1Char(' ')); }

    // Raises the event of switch property (host::op::MessageEventSwitch ..
    // KavoriEventSwitch) with args in the order and types the client sends
    // them, when that switch is on; tells whether it did.
    bool raiseEvent(int property, const QVariantList& args);

    // Switch of property 1..6 (MessageEvent .. KavoriEvent).
    bool eventSwitch(int property) const;
    std::array<bool, 6> eventSwitches() const { return m_switches; }

    // Call log, one line per call received, in order:
    //   Invoke <dispId> <value> <value> ...
    //   Put <dispId> <value>
    // values as renderValue() writes them (s:"#chan" i:1 n:7 b:true).
    // Only the latest MaxLogLines are kept, so a long demo stays small.
    QStringList callLog() const { return m_log; }
    void clearLog() { m_log.clear(); }

    // Fault injection. dispId 0 stands for every operation.
    // times < 0: always; 0: stop failing.
    void failOperation(int dispId, int times);
    // Answers calls of dispId only after ms milliseconds (0: at once).
    void stallOperation(int dispId, int ms);
    void overrideResult(int dispId, const QVariant& result);
    void clearOverrides() { m_overrides.clear(); }

    static QString version();
    static constexpr int MaxLogLines = 100000;

signals:
    // A switch was written (ops 1..6 through Put).
    void switchesChanged();

private:
    // The operations on the client as a whole, and those that name one of
    // its server settings by number first, by operation number.
    using ClientOperation = QVariant (*)(KavoriSim&, QVariantList&);
    using ServerOperation = QVariant (*)(KavoriSim&, ServerSetting&, QVariantList&);
    static const QHash<int, ClientOperation>& clientOperations();
    static const QHash<int, ServerOperation>& serverOperations();

    int indexOf(const QString& name) const;
    ServerSetting* serverAt(int number);
    bool takeFailure(int dispId);
    QVariant run(int dispId, QVariantList& a);
    void log(const QString& line);
    // As the client lists them: its console window first.
    QStringList channelList(const ServerSetting& s) const;

    ApplicationAdaptor* m_adaptor;
    QList<ServerSetting> m_servers;
    std::array<bool, 6> m_switches{};
    bool m_clientShown = false;
    QStringList m_log;
    QHash<int, int> m_failures;
    QHash<int, int> m_stalls;
    QHash<int, QVariant> m_overrides;
};

} // namespace kavorisim
