/*
 * A control surface over a KavoriSim, called through Qt D-Bus: it adds and removes server settings
 * and channels, raises each kind of event, fails, stalls or overrides operations, and reads or
 * clears the call log. Every method forwards to the simulator it was given, which must outlive it.
 * Only AddServer and AddChannel check their input first; on bad input they send an error reply
 * with host::errors::BadArguments and return false without touching the simulator.
 */
#include "ControlService.h"

#include "KavoriSim.h"
#include "Operations.h"

namespace kavorisim {

ControlService::ControlService(KavoriSim& sim, QObject* parent) : QObject(parent), m_sim(sim) {}

// Validated here, so a bad name becomes an error reply to the caller; otherwise the simulator's
// own result is returned, which may also be false.
bool ControlService::AddServer(const QString& name, const QString& nick) {
    if (!KavoriSim::isValidName(name)) {
        // The client's server list separates names by spaces.
        sendErrorReply(QLatin1String(host::errors::BadArguments),
                       QStringLiteral("a server setting name must be non-empty and without spaces"));
        return false;
    }
    return m_sim.addServer(name, nick);
}

bool ControlService::RemoveServer(const QString& name) { return m_sim.removeServer(name); }

bool ControlService::AddChannel(const QString& server, const QString& channel) {
    // The server is checked before the channel name, so a call with an unknown server and a bad
    // channel name reports only the server.
    if (!m_sim.hasServer(server)) {
        sendErrorReply(QLatin1String(host::errors::BadArguments), QStringLiteral("no server setting %1").arg(server));
        return false;
    }
    if (!KavoriSim::isValidName(channel)) {
        sendErrorReply(QLatin1String(host::errors::BadArguments),
                       QStringLiteral("a channel name must be non-empty and without spaces"));
        return false;
    }
    return m_sim.addChannel(server, channel);
}

bool ControlService::RemoveChannel(const QString& server, const QString& channel) {
    return m_sim.removeChannel(server, channel);
}

// The QDBusVariant is unwrapped so the simulator gets the plain QVariant inside it.
bool ControlService::RaiseKavoriEvent(const QString& settingNM, const QString& tp, const QDBusVariant& vaData) {
    return m_sim.raiseEvent(host::op::KavoriEventSwitch, {settingNM, tp, vaData.variant()});
}

bool ControlService::RaiseMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                                       const QString& address, short messageType, const QString& text) {
    // QVariant::fromValue keeps messageType as a short; the other fields go in the order the event
    // switch takes them.
    return m_sim.raiseEvent(host::op::MessageEventSwitch,
                            {settingNM, channel, nick, address, QVariant::fromValue(messageType), text});
}

bool ControlService::RaiseCTCPMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                                           const QString& address, short messageType, const QString& text) {
    return m_sim.raiseEvent(host::op::CtcpEventSwitch,
                            {settingNM, channel, nick, address, QVariant::fromValue(messageType), text});
}

bool ControlService::RaiseIRCEvent(const QString& settingNM, int kindCode, const QString& reValue) {
    return m_sim.raiseEvent(host::op::IrcEventSwitch, {settingNM, kindCode, reValue});
}

bool ControlService::RaiseScriptEvent(const QString& settingNM, short eventType, const QString& serviceNM,
                                      const QString& funcNM, const QString& reValue) {
    return m_sim.raiseEvent(host::op::ScriptEventSwitch,
                            {settingNM, QVariant::fromValue(eventType), serviceNM, funcNM, reValue});
}

bool ControlService::RaiseNumericMessageEvent(const QString& settingNM, int numeric, const QString& message) {
    return m_sim.raiseEvent(host::op::NumericEventSwitch, {settingNM, numeric, message});
}

// A count of zero or less raises nothing and returns 0.
int ControlService::RaiseMessageEventBurst(int count, const QString& settingNM, const QString& channel,
                                           const QString& nick, const QString& address, short messageType,
                                           const QString& text) {
    // Built once and reused for each raise in the loop.
    const QVariantList event{settingNM, channel, nick, address, QVariant::fromValue(messageType), text};
    int raised = 0;
    // Each raise is counted only when the simulator accepts it, so 5 raises with 2 refused return
    // 3.
    for (int i = 0; i < count; ++i)
        raised += m_sim.raiseEvent(host::op::MessageEventSwitch, event) ? 1 : 0;
    return raised;
}

QStringList ControlService::CallLog() { return m_sim.callLog(); }

void ControlService::ClearLog() { m_sim.clearLog(); }

void ControlService::FailOperation(int dispId, int times) { m_sim.failOperation(dispId, times); }

void ControlService::StallOperation(int dispId, int ms) { m_sim.stallOperation(dispId, ms); }

void ControlService::OverrideResult(int dispId, const QDBusVariant& result) {
    m_sim.overrideResult(dispId, result.variant());
}

void ControlService::ClearOverrides() { m_sim.clearOverrides(); }

QList<bool> ControlService::EventSwitches() {
    const auto s = m_sim.eventSwitches();
    // Copies the simulator's switches in the same order into a QList<bool> that D-Bus can send.
    return QList<bool>(s.begin(), s.end());
}

} // namespace kavorisim
