#pragma once
// The small automation interface through which KavoriObj reaches the IRC
// client: invoke an operation, write a property, receive six events.

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <stdexcept>

namespace host {

// A failed call into the client. name() is the D-Bus error name (for example
// "KAVORI.Error.Failed", "org.freedesktop.DBus.Error.ServiceUnknown"), or
// "KAVORI.Error.WrongType" for a result that cannot be read as required.
class HostError : public std::runtime_error {
public:
    HostError(const QString& name, const QString& message);
    const QString& name() const { return m_name; }

private:
    QString m_name;
};

// Runs one call whose refusal by the client (or the client's absence) is
// ignored by design: the caller goes on with what it had before the call.
template <typename F>
void ignoringRefusal(F&& call) {
    try {
        call();
    } catch (const HostError&) {}
}

// Receives the client's six events, argument types as the client sends them.
class AutomationSink {
public:
    virtual ~AutomationSink() = default;
    virtual void onKavoriEvent(const QString& settingNM, const QString& tp, const QVariant& vaData) = 0;
    virtual void onMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                                const QString& address, qint16 messageType, const QString& text) = 0;
    virtual void onCTCPMessageEvent(const QString& settingNM, const QString& channel, const QString& nick,
                                    const QString& address, qint16 messageType, const QString& text) = 0;
    virtual void onIRCEvent(const QString& settingNM, qint32 kindCode, const QString& reValue) = 0;
    virtual void onScriptEvent(const QString& settingNM, qint16 eventType, const QString& serviceNM,
                               const QString& funcNM, const QString& reValue) = 0;
    virtual void onNumericMessageEvent(const QString& settingNM, qint32 numeric, const QString& message) = 0;
};

// The client's automation object. Values use the automation types: QString,
// qint16 (16-bit), qint32 (32-bit), bool.
class Automation {
public:
    virtual ~Automation() = default;
    // Runs operation dispId with args in order. On return each element of
    // args holds what the client wrote back into it (by-reference and out
    // arguments). Throws HostError on any failure.
    virtual QVariant invoke(int dispId, QVariantList& args) = 0;
    // Writes property dispId. Throws HostError on any failure.
    virtual void put(int dispId, const QVariant& value) = 0;
    // Events go to sink from now on (nullptr: nowhere).
    virtual void setSink(AutomationSink* sink) = 0;
};

// Creates the client's object; throws HostError when it cannot.
using AutomationFactory = std::function<std::unique_ptr<Automation>()>;

// The production binding: "KAVORI.Application" on the session bus.
AutomationFactory dbusAutomationFactory();

} // namespace host
