#include "ZevaRelay.h"

#include "ListReply.h"
#include "LocaleText.h"
#include "PellumLibrary.h"
#include "PostRequest.h"
#include "RelayMessages.h"

#include <QByteArray>

#include <cstring>

namespace relay {

namespace {

// A fresh, zeroed buffer per call; the reply is its content up to the first
// NUL, and never more than the buffer even if the library left none.
struct ReplyBuffer {
    QByteArray bytes{ZevaRelay::kReplyBufferSize, '\0'};

    char* data() { return bytes.data(); }
    QString text() const
    {
        const char* p = bytes.constData();
        const void* nul = std::memchr(p, '\0', size_t(bytes.size()));
        const qsizetype n = nul ? static_cast<const char*>(nul) - p : bytes.size();
        return FromLocale(QByteArrayView(p, n));
    }
};

} // namespace

ZevaRelay::ZevaRelay(RelayHooks hooks, std::unique_ptr<PellumApi> library)
    : m_hooks(std::move(hooks)), m_library(library ? std::move(library) : std::make_unique<PellumLibrary>())
{
}

ZevaRelay::~ZevaRelay() = default;

void ZevaRelay::say(const QString& text) const
{
    if (m_hooks.message)
        m_hooks.message(text);
}

void ZevaRelay::setCaptions(bool connected) const
{
    if (m_hooks.captions)
        m_hooks.captions(Command1Caption(connected), PopConCaption(connected));
}

void ZevaRelay::disconnect()
{
    m_state.TargetETag.clear();
    m_state.TargetScript.clear();
    m_state.ZevaConnected = false;
    setCaptions(false);
}

void ZevaRelay::ToggleZevaConnection()
{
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

void ZevaRelay::RequestScriptList()
{
    ReplyBuffer buffer;
    const QByteArray host = ToLocale(zevaHost());
    QString failure;
    const std::optional<qint32> result = m_library->GetList(host.constData(), buffer.data(), &failure);
    if (!result) {
        say(failure);
        return;
    }
    const QString reply = buffer.text();

    switch (ClassifyListReply(*result, reply)) {
    case ListOutcome::CommandMissing:
        say(CommandMissingMessage());
        return;
    case ListOutcome::Ignored:
    case ListOutcome::NotFound:
        return;
    case ListOutcome::ConnectionFailure:
        say(SetupInstructionsMessage());
        return;
    case ListOutcome::VAzivNotAlive:
        say(VAzivNotRunningMessage());
        return;
    case ListOutcome::Listed:
        break;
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

ZevaRelay::Sent ZevaRelay::send(const QString& request, QString* failure)
{
    ReplyBuffer buffer;
    const QByteArray host = ToLocale(zevaHost());
    const QByteArray bytes = ToLocale(request);
    const std::optional<qint32> result = m_library->Send(host.constData(), bytes.constData(), buffer.data(), failure);
    if (!result)
        return Sent::NoLibrary;
    if (*result == -1)
        say(CommandMissingMessage());
    // Any other result and every reply are of no interest to the relay.
    return Sent::Done;
}

void ZevaRelay::SendZevaRequest(const QString& request)
{
    QString failure;
    if (send(request, &failure) == Sent::NoLibrary)
        say(failure);
}

void ZevaRelay::dropConnection(const QString& failure)
{
    // Without the library no later event could be sent either: say so once
    // and disconnect; the user connects again once the library is there.
    disconnect();
    say(failure + QStringLiteral("\r\n") + DisconnectedMessage());
}

void ZevaRelay::RelayPayload(const QString& payload)
{
    if (!m_state.ZevaConnected)
        return;
    QString failure;
    if (m_state.singleMode()) {
        if (send(BuildPostRequest(m_state.ZevaProtocol, m_state.TargetETag, m_state.TargetScript, payload), &failure)
            == Sent::NoLibrary)
            dropConnection(failure);
        return;
    }
    // Broadcast: every listed script but the one that speaks only KTW.
    for (int i = 0; i < m_state.ScriptCount; ++i) {
        const ScriptEntry& e = m_state.ScriptList[i];
        if (e.ScriptCode == u"PE-LUNO-001")
            continue;
        if (send(BuildKtw2Request(e.ETag, e.ScriptCode, payload), &failure) == Sent::NoLibrary) {
            dropConnection(failure);
            return;
        }
    }
}

} // namespace relay
