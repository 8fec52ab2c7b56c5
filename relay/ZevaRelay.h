#pragma once
// The relay: connects the program to one VAziv script or to all listed
// scripts, and forwards each event's payload line to them as a ZEVA POST
// request through libpellum.so. Everything runs on the user-interface
// thread; each library call blocks until its exchange is over.

#include "ConnectChoice.h"
#include "PellumApi.h"
#include "RelayPort.h"
#include "RelayState.h"

#include <QString>

#include <functional>
#include <memory>

namespace relay {

// What the relay needs from the window; tests answer and record through them.
struct RelayHooks {
    // A modal message box with OK and the title "Tolvane".
    std::function<void(const QString& text)> message;
    // New captions for the window's Command1 button and m_pop_con menu entry.
    std::function<void(const QString& command1, const QString& popCon)> captions;
    // Shows the connection dialog modally on a filled choice and returns when
    // it has closed.
    std::function<void(ConnectChoice& choice)> showDialog;
};

class ZevaRelay final : public RelayPort {
public:
    // Every ZEVA call goes to the local machine.
    static QString zevaHost() { return QStringLiteral("127.0.0.1"); }
    // Bytes of the reply buffer handed to each library call.
    static constexpr int kReplyBufferSize = 64000;

    // Without a library, libpellum.so is bound by name at the first call.
    explicit ZevaRelay(RelayHooks hooks, std::unique_ptr<PellumApi> library = {});
    ~ZevaRelay() override;

    qint16 protocol() const override { return m_state.ZevaProtocol; }
    void RelayPayload(const QString& payload) override;

    // Command1 and m_pop_con: disconnects, or asks VAziv for its scripts and
    // lets the user choose in the connection dialog.
    void ToggleZevaConnection();
    // The LIST request and the dialog; leaves the outcome in the state.
    void RequestScriptList();
    // Sends one request and discards the reply.
    void SendZevaRequest(const QString& request);

    void setZevaProtocol(qint16 protocol) { m_state.ZevaProtocol = protocol; }
    const RelayState& state() const { return m_state; }
    RelayState& state() { return m_state; }

private:
    enum class Sent { Done, NoLibrary };
    Sent send(const QString& request, QString* failure);
    void disconnect();
    void dropConnection(const QString& failure);
    void say(const QString& text) const;
    void setCaptions(bool connected) const;

    RelayHooks m_hooks;
    std::unique_ptr<PellumApi> m_library;
    RelayState m_state;
    bool m_connecting = false;
};

} // namespace relay
