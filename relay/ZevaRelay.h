#pragma once
// The relay: connects the program to one VAziv script or to all listed
// scripts, and forwards each event's payload line to them as a ZEVA POST
// request through libpellum.so.
//
// Threads: the state, the LIST request, the
// dialog and every hook run on the user-interface thread, which owns this
// object. The POST requests go out from one worker thread (SendQueue), in
// the order of the events: a handler builds its requests, hands them over
// and goes on, so a hung VAziv never holds up the window. A send the library
// refuses with -1 still shows "コマンドが指定されていません。" once, on the
// user-interface thread, through a queued call. The queue holds
// RelayOptions::queueCapacity requests (1024); when it is full the handler
// waits for room, so nothing is dropped. Requests already handed over are
// sent even when the user disconnects meanwhile; when the relay goes (at
// exit) they get RelayOptions::exitGraceMs to go out, and the number left
// undelivered is reported (on stderr by default).

#include "ConnectChoice.h"
#include "PellumApi.h"
#include "RelayPort.h"
#include "RelayState.h"
#include "SendQueue.h"

#include <QByteArray>
#include <QObject>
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
    // When the relay goes with requests not delivered: how many. Default: a
    // line on stderr.
    std::function<void(int count)> undelivered;
};

struct RelayOptions {
    // Requests that may wait for the worker (besides the one it sends).
    int queueCapacity = SendQueue::kDefaultCapacity;
    // How long the requests still waiting when the relay goes may take.
    int exitGraceMs = 2000;
};

class ZevaRelay final : public RelayPort {
public:
    // Every ZEVA call goes to the local machine.
    static QString zevaHost() { return QStringLiteral("127.0.0.1"); }
    // Bytes of the reply buffer handed to each library call.
    static constexpr int kReplyBufferSize = relay::kReplyBufferSize;

    // Without a library, libpellum.so is bound by name at the first call.
    explicit ZevaRelay(RelayHooks hooks, std::unique_ptr<PellumApi> library = {}, RelayOptions options = {});
    // Gives the requests still waiting their grace time, then reports those
    // left undelivered.
    ~ZevaRelay() override;
    ZevaRelay(const ZevaRelay&) = delete;
    ZevaRelay& operator=(const ZevaRelay&) = delete;

    // The payload protocol; KTW2 in broadcast mode (RelayState).
    qint16 protocol() const override { return m_state.payloadProtocol(); }
    // Builds the event's requests and hands them to the worker.
    void RelayPayload(const QString& payload) override;

    // Command1 and m_pop_con: disconnects, or asks VAziv for its scripts and
    // lets the user choose in the connection dialog.
    void ToggleZevaConnection();
    // The LIST request and the dialog; leaves the outcome in the state.
    void RequestScriptList();

    // Waits until every request handed over has been sent, then shows the
    // messages of failed sends at once; true when all went out in time.
    // For tests and benchmarks: the program never waits for the worker.
    bool flush(int timeoutMs);
    const RelayOptions& options() const { return m_options; }

    void setZevaProtocol(qint16 protocol) { m_state.ZevaProtocol = protocol; }
    const RelayState& state() const { return m_state; }
    RelayState& state() { return m_state; }

private:
    void hand(const QString& request);
    void showFailedSends();
    void disconnect();
    void dropConnection(const QString& failure);
    void say(const QString& text) const;
    void setCaptions(bool connected) const;

    RelayHooks m_hooks;
    RelayOptions m_options;
    // Shared with the worker, which may outlive this object at exit.
    std::shared_ptr<PellumApi> m_library;
    RelayState m_state;
    bool m_connecting = false;
    // zevaHost() in the locale's character set.
    QByteArray m_host;
    // Lives on the user-interface thread: the worker's queued calls to show
    // a failed send's message go through it, and die with it.
    QObject m_notifier;
    std::unique_ptr<SendQueue> m_queue;
};

} // namespace relay
