#include "ZevaRelay.h"

#include "ListReply.h"
#include "LocaleText.h"
#include "PellumLibrary.h"
#include "PostRequest.h"
#include "RelayMessages.h"

#include <QByteArray>
#include <QMetaObject>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace relay {

ZevaRelay::ZevaRelay(RelayHooks hooks, std::unique_ptr<PellumApi> library, RelayOptions options)
    : m_hooks(std::move(hooks)), m_options(options),
      m_library(library ? std::move(library) : std::make_unique<PellumLibrary>()), m_host(base::ToLocale(zevaHost())) {
    // Runs on the worker: only posts to the user-interface thread.
    auto wake = [this] {
        QMetaObject::invokeMethod(
            &m_notifier, [this] { showNews(); }, Qt::QueuedConnection);
    };
    SendQueueOptions queueOptions;
    queueOptions.capacity = m_options.queueCapacity;
    queueOptions.byteCapacity = m_options.queueBytes;
    queueOptions.breaker = m_options.breaker;
    m_queue = std::make_unique<SendQueue>(m_library, queueOptions, std::move(wake));
    m_dropTimer.setSingleShot(true);
    QObject::connect(&m_dropTimer, &QTimer::timeout, &m_notifier, [this] { noticeDropped(); });
    m_reconnectTimer.setSingleShot(true);
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, &m_notifier, [this] { askForReconnect(); });
}

ZevaRelay::~ZevaRelay() {
    stopReconnecting();
    const int lost = m_queue->finish(m_options.exitGraceMs, m_options.exitStallMs);
    // What the queue could still tell (a script paused at the end) has no
    // window left to go to; the drops count.
    m_droppedTotal += m_queue->takeNews().dropped;
    if (lost > 0) {
        if (m_hooks.undelivered)
            m_hooks.undelivered(lost);
        else
            std::fprintf(stderr, "tolvane: %d relay request(s) could not be delivered to VAziv before the end\n", lost);
    }
    if (m_droppedTotal > 0) {
        if (m_hooks.droppedTotal)
            m_hooks.droppedTotal(m_droppedTotal);
        else
            std::fprintf(stderr, "tolvane: %d relay request(s) were dropped during this run: VAziv did not keep up\n",
                         m_droppedTotal);
    }
}

void ZevaRelay::say(const QString& text) const {
    if (m_hooks.message)
        m_hooks.message(text);
}

void ZevaRelay::setCaptions(bool connected) const {
    if (m_hooks.captions)
        m_hooks.captions(Command1Caption(connected), PopConCaption(connected));
}

void ZevaRelay::disconnect() {
    m_state.TargetETag.clear();
    m_state.TargetScript.clear();
    m_state.ZevaConnected = false;
    setCaptions(false);
}

void ZevaRelay::ToggleZevaConnection() {
    // The dialog runs its own event loop, in which the tray menu can ask
    // again; a second list and dialog on top of the first would leave the
    // outer one working on a list that changed under it.
    if (m_connecting)
        return;
    if (m_state.ZevaConnected) {
        disconnect();
        if (m_hooks.remember)
            m_hooks.remember(std::nullopt);
        say(DisconnectedMessage());
        return;
    }
    // The user's own attempt wins over one the program started.
    stopReconnecting();
    m_connecting = true;
    RequestScriptList();
    m_connecting = false;
    if (!m_state.ZevaConnected)
        return;
    setCaptions(true);
    if (m_hooks.remember)
        m_hooks.remember(ChoiceToRemember(m_state));
    say(ConnectedMessage(VisibleText(m_state.TargetETag), VisibleText(m_state.TargetScript)));
}

void ZevaRelay::RequestScriptList() {
    // Bound here, on this thread: the request's own thread only calls it.
    QString failure;
    if (!m_library->bindList(&failure)) {
        say(failure);
        return;
    }
    const std::shared_ptr<ListJob> job = ListJob::start(m_library, m_host);
    const bool answered = m_hooks.waitForList ? m_hooks.waitForList(*job) : job->wait();
    job->forget();
    if (!answered || !job->done())
        return; // cancelled: the request ends on its own, its answer unread
    const ListJob::Answer answer = job->answer();
    if (!answer.result) {
        say(answer.failure);
        return;
    }
    const std::optional<qint32> result = answer.result;
    const QString reply = base::FromLocale(answer.reply);

    switch (ClassifyListReply(*result, reply)) {
    case ListOutcome::CommandMissing: say(CommandMissingMessage()); return;
    case ListOutcome::TimedOut: say(VAzivNoAnswerMessage()); return;
    case ListOutcome::Ignored:
    case ListOutcome::NotFound: return;
    case ListOutcome::ConnectionFailure: say(SetupInstructionsMessage()); return;
    case ListOutcome::VAzivNotAlive: say(VAzivNotRunningMessage()); return;
    case ListOutcome::Listed: break;
    }

    const std::vector<ScriptEntry> scripts = ParseScriptList(reply);
    m_state.ScriptCount = 0;
    for (const ScriptEntry& e : scripts)
        m_state.ScriptList[m_state.ScriptCount++] = e;

    m_state.TargetETag.clear();
    m_state.TargetScript.clear();
    m_state.ZevaConnected = false;

    if (m_state.ScriptCount == 0)
        return;
    ConnectChoice choice(m_state);
    choice.fill();
    if (m_hooks.showDialog)
        m_hooks.showDialog(choice);
}

void ZevaRelay::showNews() {
    const QueueNews news = m_queue->takeNews();
    for (const BreakerChange& change : news.changes) {
        if (!m_hooks.notice)
            continue;
        const QString script = VisibleText(base::FromLocale(change.target));
        m_hooks.notice(change.kind == BreakerChange::Kind::Paused
                           ? ScriptPausedNotice(script, (m_options.breaker.pauseMs + 999) / 1000)
                           : ScriptAnsweringNotice(script));
    }
    countDropped(news.dropped);
    // One message per failed send. A message box runs its own event loop,
    // in which a later queued call may show the failures that came since.
    for (int n = news.failures; n > 0; --n)
        say(CommandMissingMessage());
}

void ZevaRelay::countDropped(int n) {
    if (n <= 0)
        return;
    m_droppedTotal += n;
    m_droppedUnshown += n;
    if (m_dropTimer.isActive())
        return;
    // The first drop is said at once; those that follow within a second
    // are gathered into the next line.
    const qint64 since = m_lastDropNotice.isValid() ? m_lastDropNotice.elapsed() : qint64(m_options.dropNoticeMs);
    if (since >= m_options.dropNoticeMs)
        noticeDropped();
    else
        m_dropTimer.start(int(m_options.dropNoticeMs - since));
}

void ZevaRelay::noticeDropped() {
    if (m_droppedUnshown == 0)
        return;
    m_lastDropNotice.start();
    const int n = std::exchange(m_droppedUnshown, 0);
    if (m_hooks.notice)
        m_hooks.notice(RelaysDroppedNotice(n, m_droppedTotal));
}

bool ZevaRelay::flush(int timeoutMs) {
    const bool sent = m_queue->waitIdle(timeoutMs);
    showNews();
    return sent;
}

void ZevaRelay::dropConnection(const QString& failure) {
    // Without the library no later event could be sent either: say so once
    // and disconnect; the user connects again once the library is there.
    disconnect();
    say(failure + QStringLiteral("\r\n") + DisconnectedMessage());
}

void ZevaRelay::RelayPayload(const QString& payload) {
    if (!m_state.ZevaConnected)
        return;
    // Bound here, on this thread, so a missing library is said at once and
    // the worker only ever calls an export that is there.
    QString failure;
    if (!m_library->bindSend(&failure)) {
        dropConnection(failure);
        return;
    }
    // Converted here: the worker gets bytes and touches no locale.
    std::vector<Outgoing> requests;
    if (m_state.singleMode()) {
        requests.push_back({base::ToLocale(m_state.TargetETag),
                            base::ToLocale(BuildPostRequest(m_state.ZevaProtocol, m_state.TargetETag,
                                                            m_state.TargetScript, payload))});
    } else {
        // Broadcast: every listed script but the one that speaks only KTW.
        for (int i = 0; i < m_state.ScriptCount; ++i) {
            const ScriptEntry& e = m_state.ScriptList[i];
            if (e.ScriptCode == u"PE-LUNO-001")
                continue;
            requests.push_back(
                {base::ToLocale(e.ETag), base::ToLocale(BuildKtw2Request(e.ETag, e.ScriptCode, payload))});
        }
    }
    if (requests.empty())
        return;
    const int count = int(requests.size());
    if (!m_queue->offer(m_host, std::move(requests)))
        countDropped(count);
}

void ZevaRelay::ReconnectRemembered(const RememberedChoice& choice) {
    if (m_connecting)
        return;
    m_reconnectChoice = choice;
    m_reconnectTriesLeft = std::max(1, m_options.reconnectTries);
    stopReconnecting();
    askForReconnect();
}

void ZevaRelay::stopReconnecting() {
    m_reconnectTimer.stop();
    // A list request still out is left to end on its worker; its answer
    // goes nowhere.
    if (m_reconnectJob) {
        m_reconnectJob->forget();
        m_reconnectJob.reset();
    }
}

void ZevaRelay::askForReconnect() {
    if (m_connecting)
        return;
    QString failure;
    if (!m_library->bindList(&failure)) {
        if (m_hooks.notice)
            m_hooks.notice(failure);
        return;
    }
    --m_reconnectTriesLeft;
    m_reconnectJob = ListJob::start(m_library, m_host);
    // A call queued for a job that was replaced since must not touch the new one.
    m_reconnectJob->whenDone(&m_notifier, [this, job = m_reconnectJob.get()] {
        if (m_reconnectJob.get() == job)
            reconnectAnswered();
    });
}

void ZevaRelay::reconnectAnswered() {
    const std::shared_ptr<ListJob> job = std::exchange(m_reconnectJob, nullptr);
    job->forget();
    if (!job->done() || m_connecting)
        return;
    const ListJob::Answer answer = job->answer();
    if (!answer.result) {
        if (m_hooks.notice)
            m_hooks.notice(answer.failure);
        return;
    }
    const QString reply = base::FromLocale(answer.reply);
    const Reconnect decision = DecideReconnect(m_reconnectChoice, *answer.result, reply);
    if (decision.outcome == Reconnect::Outcome::NotReady && m_reconnectTriesLeft > 0) {
        m_reconnectTimer.start(m_options.reconnectRetryMs);
        return;
    }
    // A VAziv that does not answer leaves a connection as it was: the
    // requests already fail silently, as they would without this attempt.
    if (decision.outcome == Reconnect::Outcome::NotReady || decision.outcome == Reconnect::Outcome::Failed) {
        if (m_hooks.notice)
            m_hooks.notice(decision.notice);
        return;
    }
    const bool wasConnected = m_state.ZevaConnected;
    ApplyReconnect(m_state, decision, reply);
    if (wasConnected || m_state.ZevaConnected)
        setCaptions(m_state.ZevaConnected);
    if (m_hooks.notice)
        m_hooks.notice(decision.notice);
}

} // namespace relay
