#pragma once
// The relay: connects the program to one VAziv script or to every listed
// script, and forwards each event's payload line to them as a ZEVA POST
// request through libpellum.so. It belongs to the user-interface thread and
// never waits for VAziv there, so a VAziv that hangs never freezes the
// window: the LIST request runs on a thread of its own (ListJob), the POST
// requests go out in order from one worker (SendQueue). What cannot be
// relayed is counted and said through the hooks (RelayOptions, RelayHooks).

#include "ConnectChoice.h"
#include "ListJob.h"
#include "PellumApi.h"
#include "RelayPort.h"
#include "RelayState.h"
#include "RememberedRelay.h"
#include "SendQueue.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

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
    // When the relay goes after dropping requests during the run: how many
    // in all. Default: a line on stderr.
    std::function<void(int count)> droppedTotal;
    // A line of the relay's own for the window's lower pane: relays dropped,
    // a script paused or answering again.
    std::function<void(const QString& text)> notice;
    // Waits while the LIST request is out and keeps the window going; returns
    // true once the answer is there, false when the user cancelled. Default:
    // a plain blocking wait (the library bounds it).
    std::function<bool(ListJob& job)> waitForList;
    // The choice to keep for the next start after the user connected, or
    // nothing after the user disconnected (forget it).
    std::function<void(const std::optional<RememberedChoice>& choice)> remember;
};

struct RelayOptions {
    // Requests that may wait for the worker (besides the one it sends), and
    // the bytes they may hold together.
    int queueCapacity = SendQueue::kDefaultCapacity;
    qsizetype queueBytes = SendQueueOptions{}.byteCapacity;
    // How long the requests still waiting when the relay goes may take in
    // all, and how long without any exchange ending before the relay gives
    // up on them (a hung VAziv).
    int exitGraceMs = 2000;
    int exitStallMs = 500;
    // Connecting by itself to a remembered choice: how often a VAziv that
    // holds its marker but does not answer yet is asked, and how far apart.
    int reconnectTries = 10;
    int reconnectRetryMs = 1000;
    // Time-outs in a row that pause a script, and for how long.
    ScriptBreaker::Options breaker;
    // The lower pane hears of dropped relays at most this often.
    int dropNoticeMs = 1000;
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
    // Builds the event's requests and hands them to the worker; never
    // waits.
    void RelayPayload(const QString& payload) override;

    // Command1 and m_pop_con: disconnects, or asks VAziv for its scripts and
    // lets the user choose in the connection dialog.
    void ToggleZevaConnection();
    // The LIST request and the dialog; leaves the outcome in the state.
    void RequestScriptList();
    // Connects by itself to a remembered choice: a LIST request in the
    // background, no dialog and no message box; the outcome is one line on
    // the lower pane. Replaces a connection made with ETags of an earlier
    // run of VAziv. Ignored while the user is connecting.
    void ReconnectRemembered(const RememberedChoice& choice);
    bool reconnecting() const { return bool(m_reconnectJob) || m_reconnectTimer.isActive(); }

    // Relays dropped since the start (a full queue, a paused script).
    int droppedCount() const { return m_droppedTotal; }

    // Waits until every request handed over has been sent, then shows the
    // messages of failed sends at once; true when all went out in time.
    // For tests and benchmarks: the program never waits for the worker.
    bool flush(int timeoutMs);
    const RelayOptions& options() const { return m_options; }

    void setZevaProtocol(qint16 protocol) { m_state.ZevaProtocol = protocol; }
    const RelayState& state() const { return m_state; }
    RelayState& state() { return m_state; }

private:
    void showNews();
    void countDropped(int n);
    void noticeDropped();
    void disconnect();
    void dropConnection(const QString& failure);
    void say(const QString& text) const;
    void setCaptions(bool connected) const;
    // Ends a reconnect in progress: no more tries, and the answer of one
    // that is out is not waited for.
    void stopReconnecting();
    void askForReconnect();
    void reconnectAnswered();

    RelayHooks m_hooks;
    RelayOptions m_options;
    // Shared with the worker, which may outlive this object at exit.
    std::shared_ptr<PellumApi> m_library;
    RelayState m_state;
    bool m_connecting = false;
    int m_droppedTotal = 0;
    int m_droppedUnshown = 0;
    QElapsedTimer m_lastDropNotice;
    QTimer m_dropTimer;
    // zevaHost() in the locale's character set.
    QByteArray m_host;
    // Lives on the user-interface thread: the worker's and the LIST job's
    // queued calls go through it, and die with it.
    QObject m_notifier;
    std::unique_ptr<SendQueue> m_queue;
    // The choice being reconnected to, its LIST request and the tries left.
    RememberedChoice m_reconnectChoice;
    std::shared_ptr<ListJob> m_reconnectJob;
    int m_reconnectTriesLeft = 0;
    QTimer m_reconnectTimer;
};

} // namespace relay
