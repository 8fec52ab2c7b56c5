#pragma once
// The stand-in's second interface, "KAVORI.Control" at /control, for tests
// and the demo: change the client's state, raise events, read the call log,
// inject faults. Every method is a plain D-Bus method (see --help).

#include <QDBusContext>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QStringList>

namespace kavorisim {

class KavoriSim;

class ControlService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "KAVORI.Control")
public:
    explicit ControlService(KavoriSim& sim, QObject* parent = nullptr);

    static constexpr const char* Path = "/control";

public slots:
    // True when the setting is new; an existing one takes the new nick.
    bool AddServer(const QString& name, const QString& nick);
    bool RemoveServer(const QString& name);
    // Fails with KAVORI.Error.BadArguments for an unknown server.
    bool AddChannel(const QString& server, const QString& channel);
    bool RemoveChannel(const QString& server, const QString& channel);

    // Each answers whether the event was raised (its switch is on).
    bool RaiseKavoriEvent(const QString& settingNM, const QString& tp, const QDBusVariant& vaData);
    bool RaiseMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                           const QString& address, short messageType, const QString& text);
    bool RaiseCTCPMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                               const QString& address, short messageType, const QString& text);
    bool RaiseIRCEvent(const QString& settingNM, int kindCode, const QString& reValue);
    bool RaiseScriptEvent(const QString& settingNM, short eventType, const QString& serviceNM, const QString& funcNM,
                          const QString& reValue);
    bool RaiseNumericMessageEvent(const QString& settingNM, int numeric, const QString& message);
    // Raises count MessageEvents in one go; answers how many were raised.
    int RaiseMessageEventBurst(int count, const QString& settingNM, const QString& channel, const QString& nick,
                               const QString& address, short messageType, const QString& text);

    QStringList CallLog();
    void ClearLog();
    // dispId 0: every operation. times < 0: always; 0: stop.
    void FailOperation(int dispId, int times);
    void StallOperation(int dispId, int ms);
    void OverrideResult(int dispId, const QDBusVariant& result);
    void ClearOverrides();
    // Properties 1..6 in order: MessageEvent, CTCPMessageEvent, IRCEvent,
    // ScriptEvent, NumericMessageEvent, KavoriEvent.
    QList<bool> EventSwitches();

private:
    KavoriSim& m_sim;
};

} // namespace kavorisim
