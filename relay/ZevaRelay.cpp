#include "ZevaRelay.h"

#include "ListReply.h"
#include "LocaleText.h"
#include "PellumLibrary.h"
#include "PostRequest.h"
#include "RelayMessages.h"

#include <QByteArray>
#include <QMetaObject>

#include <cstdio>
#include <cstring>

namespace relay {

namespace {

// A fresh, zeroed buffer per call; the reply is its content up to the first
// NUL, and never more than the buffer even if the library left none.
struct ReplyBuffer {
    QByteArray bytes{ZevaRelay::kReplyBufferSize, '\0'};

    char* data() { return bytes.data(); }
    QString text() const {
        const char* p = bytes.constData();
        const void* nul = std::memchr(p, '\0', size_t(bytes.size()));
        const qsizetype n = nul ? static_cast<const char*>(nul) - p : bytes.size();
        return base::FromLocale(QByteArrayView(p, n));
    }
};

} // namespace

ZevaRelay::ZevaRelay(RelayHooks hooks, std::unique_ptr<PellumApi> library, RelayOptions options)
    : m_hooks(std::move(hooks)), m_options(options),
      m_library(library ? std::move(library) : std::make_unique<PellumLibrary>()), m_host(base::ToLocale(zevaHost())) {
    // Runs on the worker: only posts to the user-interface thread.
    auto wake = [this] {
        QMetaObject::invokeMethod(
            &m_notifier, [this] { showFailedSends(); }, Qt::QueuedConnection);
    };
    m_queue = std::make_unique<SendQueue>(m_library, m_options.queueCapacity, std::move(wake));
}

ZevaRelay::~ZevaRelay() {
    const int lost = m_queue->finish(m_options.exitGraceMs);
    if (lost <= 0)
        return;
    if (m_hooks.undelivered)
        m_hooks.undelivered(lost);
    else
        std::fprintf(stderr, "tolvane: %d relay request(s) could not be delivered to VAziv before the end\n", lost);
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
        say(DisconnectedMessage());
        return;
    }
    m_connecting = true;
    RequestScriptList();
    m_connecting = false;
    if (!m_state.ZevaConnected)
        return;
    setCaptions(true);
    say(ConnectedMessage(m_state.TargetETag, m_state.TargetScript));
}

void ZevaRelay::RequestScriptList() {
    ReplyBuffer buffer;
    const QByteArray host = base::ToLocale(zevaHost());
    QString failure;
    const std::optional<qint32> result = m_library->GetList(host.constData(), buffer.data(), &failure);
    if (!result) {
        say(failure);
        return;
    }
    const QString reply = buffer.text();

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

void ZevaRelay::hand(const QString& request) {
    // Converted here: the worker gets bytes and touches no locale.
    m_queue->push(m_host, base::ToLocale(request));
}

void ZevaRelay::showFailedSends() {
    // One message per failed send. A message box runs its own event loop,
    // in which a later queued call may show the failures that came since.
    for (int n = m_queue->takeFailures(); n > 0; --n)
        say(CommandMissingMessage());
}

bool ZevaRelay::flush(int timeoutMs) {
    const bool sent = m_queue->waitIdle(timeoutMs);
    showFailedSends();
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
    if (m_state.singleMode()) {
        hand(BuildPostRequest(m_state.ZevaProtocol, m_state.TargetETag, m_state.TargetScript, payload));
        return;
    }
    // Broadcast: every listed script but the one that speaks only KTW.
    for (int i = 0; i < m_state.ScriptCount; ++i) {
        const ScriptEntry& e = m_state.ScriptList[i];
        if (e.ScriptCode == u"PE-LUNO-001")
            continue;
        hand(BuildKtw2Request(e.ETag, e.ScriptCode, payload));
    }
}

} // namespace relay
