/*
 * Turns the client's six event signals into wall lines: each handler builds a display line and a
 * relay payload, picks a pane, and hands them to store, which writes the history ring, relays the
 * payload, asks the client for any auto-op command and appends to the pane. RefreshChannelList
 * rebuilds the channel table from the client's server and channel lists. It restores the previous
 * selection with m_selectingQuietly raised, so the resulting CboChannel_Click leaves Text1 alone.
 * AppendToPane keeps each pane trimmed and keeps a running line count, so the view gets only the
 * dropped and added lines. SendInputLine and OpenSelectedChannel act on the table entry that the
 * view has selected.
 */
#include "WallCore.h"

#include "Constants.h"
#include "KavoriObj.h"
#include "Operations.h"
#include "PaneText.h"
#include "PayloadLines.h"

namespace wall {
namespace {

const QString kCrLf = QStringLiteral("\r\n");

using host::ignoringRefusal;

} // namespace

// For example, 3 gives " 3" and -3 gives "-3", so signed numbers keep the same sign column.
QString WideNumber(qint64 n) { return n < 0 ? QString::number(n) : QLatin1Char(' ') + QString::number(n); }

QString ScriptDisplayLine(const QString& time, qint16 EventType, const QString& SettingNM, const QString& ServiceNM,
                          const QString& FuncNM, const QString& ReValue) {
    // With EventType 2 the result reads "<time> *** Script( 2): <setting>(<service>)
    // [<func>]:<value>".
    return time + QStringLiteral(" *** Script(") + WideNumber(EventType) + QStringLiteral("): ") + SettingNM +
           QLatin1Char('(') + ServiceNM + QStringLiteral(") [") + FuncNM + QStringLiteral("]:") + ReValue;
}

QString CtcpDisplayLine(const QString& time, qint16 MessageType, const QString& Nick, const QString& Address,
                        const QString& text, const QString& Channel, const QString& SettingNM) {
    return time + QStringLiteral(" *** CTCP(") + WideNumber(MessageType) + QStringLiteral("): ") + Nick +
           QLatin1Char('(') + Address + QStringLiteral(") [") + text + QLatin1Char(']') + Channel + QLatin1Char('@') +
           SettingNM;
}

QString NumericDisplayLine(const QString& time, qint32 Numeric, const QString& Message) {
    return time + QStringLiteral(" ***(") + WideNumber(Numeric) + QLatin1Char(')') + Message;
}

QString IrcKindLabel(const QString& kindName) {
    // The wall names a kind by the tag of its relay line: "JOIN: ".
    const QString tag = relay::IrcKindTag(kindName);
    // An unknown kind keeps the empty tag, which tells IrcDisplayLine to drop everything after the
    // head.
    return tag.isEmpty() ? tag : tag + QStringLiteral(": ");
}

QString IrcDisplayLine(const QString& time, const QString& kindName, const QString& ReValue, const QString& SettingNM) {
    const QString head = time + QStringLiteral(" *** ");
    const QString label = IrcKindLabel(kindName);
    // An unlabelled kind loses ReValue and SettingNM from the display line; the relay payload is
    // built separately and still carries them.
    if (label.isEmpty())
        return head;
    return head + label + ReValue + QStringLiteral(" on ") + SettingNM;
}

WallCore::WallCore(host::KavoriObj& cobj, RelayPort& relay, const base::Clock& clock, AutoOpTest isAutoOpMember,
                   WallView& view, QObject* parent)
    : QObject(parent), m_cobj(cobj), m_relay(relay), m_clock(clock), m_autoOp(std::move(isAutoOpMember)), m_view(view) {
    // Each client signal is wired once to its handler here; Qt removes these connections when
    // either object is destroyed.
    connect(&cobj, &host::KavoriObj::KavoriEvt, this, &WallCore::cobj_KavoriEvt);
    connect(&cobj, &host::KavoriObj::ScriptEvt, this, &WallCore::cobj_ScriptEvt);
    connect(&cobj, &host::KavoriObj::CTCPEvt, this, &WallCore::cobj_CTCPEvt);
    connect(&cobj, &host::KavoriObj::MsgEvt, this, &WallCore::cobj_MsgEvt);
    connect(&cobj, &host::KavoriObj::IRCEvt, this, &WallCore::cobj_IRCEvt);
    connect(&cobj, &host::KavoriObj::NumericEvt, this, &WallCore::cobj_NumericEvt);
}

void WallCore::Reset() {
    // The pane texts and their line counts are not touched here; only the table, the quiet flag
    // and the ring start over.
    m_table.clear();
    m_selectingQuietly = false;
    m_history.InitHistory();
}

QString WallCore::SelectedServer() const {
    const int i = m_view.selectedChannelIndex();
    // The view's index is checked against the table, so -1 or an index past a shrunken table gives
    // a null string instead of reading out of range.
    return i >= 0 && i < m_table.size() ? m_table[i].Server : QString();
}

QString WallCore::SelectedChannel() const {
    const int i = m_view.selectedChannelIndex();
    return i >= 0 && i < m_table.size() ? m_table[i].Channel : QString();
}

void WallCore::RefreshChannelList() {
    QString rememberedServer, rememberedChannel;
    // With nothing selected, both remembered names stay null, and the refreshed list falls back to
    // selecting entry 0.
    if (!m_table.isEmpty() && m_view.selectedChannelIndex() >= 0) {
        rememberedServer = SelectedServer();
        rememberedChannel = SelectedChannel();
    }

    // The scratch list is this call's own, so a refresh nested inside a
    // client call cannot spoil the outer one.
    QList<ChannelEntry> scratch;
    QStringList servers;
    // A refused list counts as a failed one: no server, or for one server no
    // channel while the others still contribute theirs.
    ignoringRefusal([&] {
        QString list;
        qint32 count = 0;
        if (m_cobj.GetServList(list, count))
            servers = ParseServerNames(list, count);
    });
    for (const QString& server : servers) {
        // The cap is tested before each server is asked, so no further server's list is fetched
        // once kMaxChannels entries are in.
        if (scratch.size() >= kMaxChannels)
            break;
        ignoringRefusal([&] {
            QString list;
            qint32 count = 0;
            if (m_cobj.GetChanList(server, list, count))
                AppendChannels(scratch, server, list, count);
        });
    }

    // An unchanged table leaves the drop-down and its selection alone, so neither is cleared nor
    // reselected.
    if (scratch == m_table)
        return;

    m_view.clearChannelItems();
    m_table = scratch;
    int found = -1;
    for (int i = 0; i < m_table.size(); ++i) {
        m_view.addChannelItem(ChannelItemText(m_table[i]));
        if (m_table[i].Server == rememberedServer && m_table[i].Channel == rememberedChannel)
            found = i;
    }
    // An empty table leaves the drop-down cleared with nothing selected.
    if (m_table.isEmpty())
        return;
    if (found >= 0) {
        // The view calls CboChannel_Click synchronously on this selection; the raised flag makes
        // that call return early, so Text1 keeps its current text.
        m_selectingQuietly = true;
        m_view.selectChannelIndex(found);
        m_selectingQuietly = false;
    } else {
        // With the flag down, this selection reaches CboChannel_Click, which fills Text1 with the
        // first channel's history.
        m_view.selectChannelIndex(0);
    }
}

void WallCore::CboChannel_Click() {
    if (m_selectingQuietly)
        return;
    const int i = m_view.selectedChannelIndex();
    if (i >= 0 && i < m_table.size()) {
        m_text1 = m_history.RenderHistory(m_table[i].Server, m_table[i].Channel);
        // Text1's text is replaced wholesale, so its line count is set to -1 and recounted at the
        // next append.
        m_lines1 = -1;
        m_view.setPaneText(Pane::Text1, m_text1, true);
    } else {
        // The index lies outside the table, so no history is shown; only the caret moves to the
        // start.
        m_view.setText1Caret(false);
    }
}

void WallCore::AppendToPane(Pane pane, const QString& line, bool moveCaret) {
    QString& text = pane == Pane::Text1 ? m_text1 : m_text2;
    int& lines = pane == Pane::Text1 ? m_lines1 : m_lines2;
    const QString old = text;
    // The grown text always ends with CR LF, which keeps the seam rule relied on below.
    const QString grown = old + line + kCrLf;
    text = TrimPaneText(grown);
    // Replacing a pane's whole text on every event costs far more than the
    // rest of the event: tell the view which lines went and which came.
    const qsizetype removed = grown.size() - text.size();
    // If more was cut than the old text held, part of the new line went too, so the change cannot
    // be expressed as dropped lines plus the appended line.
    if (removed > old.size()) {
        lines = -1;
        m_view.setPaneText(pane, text, moveCaret); // the cut went into the new line
        return;
    }
    // The removed prefix lies within the old text and ends just after a CR LF, so each CR LF
    // counted in it is one whole line gone from the top.
    const int dropped = int(QStringView(old).left(removed).count(kCrLf));
    // The pane's lines, counted on from the last event rather than over the
    // whole text each time: a pane's text ends with CR LF (or is empty) and
    // the cut ends just after one, so no CR LF spans a seam.
    if (lines < 0)
        lines = int(text.count(kCrLf));
    else
        lines += int(line.count(kCrLf)) + 1 - dropped;
    m_view.appendPaneLine(pane, line, dropped, text, lines, moveCaret);
}

QString WallCore::relayText(const QString& payload, const QString& line) const {
    // For KTW2 the built payload is relayed; for any other protocol the relay gets the same text
    // the wall shows.
    return m_relay.protocol() == tolvane::kKtw2Protocol ? payload : line;
}

Pane WallCore::paneFor(const QString& server) const { return server == SelectedServer() ? Pane::Text1 : Pane::Text2; }

Pane WallCore::paneFor(const QString& server, const QString& channel) const {
    return channel == SelectedChannel() && server == SelectedServer() ? Pane::Text1 : Pane::Text2;
}

void WallCore::store(const Entry& e) {
    // The ring gets line, never paneLine, so history always keeps the short form without the
    // channel@server prefix.
    m_history.AddHistory(e.server, e.historyChannel, e.line);
    m_relay.RelayPayload(e.payload);
    if (!e.command.isEmpty())
        ignoringRefusal([&] { m_cobj.NoticeMessage(e.server, e.command.channel, e.command.line); });
    // A null paneLine means "show line"; an empty but non-null one would append an empty line
    // instead.
    AppendToPane(e.pane, e.paneLine.isNull() ? e.line : e.paneLine, e.moveCaret);
}

// This event only refreshes the table; nothing is stored, relayed or shown.
void WallCore::cobj_KavoriEvt(const QString&, const QString&, const QVariant&) { RefreshChannelList(); }

void WallCore::cobj_ScriptEvt(const QString& SettingNM, qint16 EventType, const QString& ServiceNM,
                              const QString& FuncNM, const QString& ReValue) {
    // Refreshing first means paneFor below judges against the table as it stands after this event.
    RefreshChannelList();
    const QString line = ScriptDisplayLine(base::TimeText(m_clock), EventType, SettingNM, ServiceNM, FuncNM, ReValue);
    store({.server = SettingNM,
           .line = line,
           .payload = relayText(relay::BuildScrtLine(m_clock, ServiceNM, FuncNM, ReValue), line),
           .pane = paneFor(SettingNM)});
}

void WallCore::cobj_CTCPEvt(const QString& SettingNM, const QString& Channel, const QString& Nick,
                            const QString& Address, qint16 MessageType, const QString& strEventSoure) {
    // No refresh here: the pane is chosen against the table as the last refreshing event left it.
    const QString line =
        CtcpDisplayLine(base::TimeText(m_clock), MessageType, Nick, Address, strEventSoure, Channel, SettingNM);
    store({.server = SettingNM,
           .historyChannel = Channel,
           .line = line,
           .payload = relayText(
               relay::BuildCtcpLine(m_clock, SettingNM, Channel, Nick, Address, MessageType, strEventSoure), line),
           .pane = paneFor(SettingNM, Channel)});
}

void WallCore::cobj_MsgEvt(const QString& SettingNM, const QString& Channel, const QString& Nick,
                           const QString& Address, qint16 MessageType, const QString& strEventSoure) {
    Q_UNUSED(Address);
    Q_UNUSED(MessageType);
    QString speaker = Nick;
    QString open = QStringLiteral("<"), close = QStringLiteral(">");
    if (Nick.isEmpty()) {
        // The user's own line: the client knows the nick on that server.
        // Refused: the speaker stays without a nick.
        ignoringRefusal([&] { m_cobj.GetVariable(SettingNM, QString::fromLatin1(host::words::InitNick), speaker); });
        // For the user's own line the brackets are reversed, giving ">nick<" instead of "<nick>".
        open = QStringLiteral(">");
        close = QStringLiteral("<");
    }
    const QString time = base::TimeText(m_clock);
    // The upper pane shows one channel; the lower one says whose line it is.
    const QString wallLine = time + QLatin1Char(' ') + open + speaker + close + QLatin1Char(' ') + strEventSoure;
    const QString otherLine = time + QLatin1Char(' ') + open + Channel + QLatin1Char('@') + SettingNM +
                              QLatin1Char(':') + speaker + close + QLatin1Char(' ') + strEventSoure;
    // Messages bypass relayText: a non-KTW2 relay gets BuildMesLine's payload rather than the
    // wall's display line.
    const QString payload = m_relay.protocol() == tolvane::kKtw2Protocol
                                ? relay::BuildMsgLine(m_clock, SettingNM, Channel, Nick, strEventSoure)
                                : relay::BuildMesLine(m_clock, SettingNM, Channel, Nick, strEventSoure);
    const Pane pane = paneFor(SettingNM, Channel);
    store({.server = SettingNM,
           .historyChannel = Channel,
           .line = wallLine,
           .payload = payload,
           .pane = pane,
           .moveCaret = true,
           .paneLine = pane == Pane::Text1 ? wallLine : otherLine});
    // The tooltip follows the server of the latest message, whichever pane the line went to.
    m_view.setText1ToolTip(SettingNM);
}

void WallCore::cobj_IRCEvt(const QString& SettingNM, const QString& MessageType, const QString& ReValue) {
    RefreshChannelList();
    const QString line = IrcDisplayLine(base::TimeText(m_clock), MessageType, ReValue, SettingNM);
    store({.server = SettingNM,
           .line = line,
           .payload = relayText(relay::BuildIrcLine(m_clock, SettingNM, MessageType, ReValue), line),
           .pane = paneFor(SettingNM),
           .moveCaret = true,
           .command = m_autoOp.commandFor(MessageType, ReValue)});
}

void WallCore::cobj_NumericEvt(const QString& SettingNM, qint32 Numeric, const QString& Message) {
    RefreshChannelList();
    const QString line = NumericDisplayLine(base::TimeText(m_clock), Numeric, Message);
    store({.server = SettingNM,
           .line = line,
           .payload = relayText(relay::BuildNumLine(m_clock, Numeric, Message), line),
           .pane = paneFor(SettingNM)});
}

bool WallCore::SendInputLine(const QString& text) {
    if (m_view.selectedChannelIndex() < 0)
        return false;
    // Empty or spaces only: nothing is sent and the text stays in the field.
    bool blank = true;
    // Only the ' ' character counts as blank, so a tab makes the line sendable; an empty text
    // stays blank and returns false.
    for (QChar c : text)
        blank = blank && c == QLatin1Char(' ');
    if (blank)
        return false;
    const QString server = SelectedServer(), channel = SelectedChannel();
    // A line the client refuses is lost without notice, as any refusal.
    ignoringRefusal([&] { m_cobj.PrivMessage(server, channel, text); });
    // True is returned even when the client refused the message, so the caller still empties the
    // field.
    return true;
}

void WallCore::ShowNotice(const QString& text) {
    // The notice goes straight to the pane, skipping store, so it never reaches the ring or the
    // relay.
    AppendToPane(Pane::Text2, base::TimeText(m_clock) + QStringLiteral(" *** ") + text, true);
}

void WallCore::OpenSelectedChannel() {
    if (m_view.selectedChannelIndex() < 0)
        return;
    const QString server = SelectedServer(), channel = SelectedChannel();
    // Each call stands alone: a window the client cannot show must not keep
    // the channel from being joined or brought forward.
    QString out;
    // out receives both scripts' results and is never read afterwards.
    ignoringRefusal([&] { m_cobj.ShowWndEx(server); });
    ignoringRefusal([&] { m_cobj.Join(server, channel); });
    ignoringRefusal([&] { m_cobj.ExecScript(server, QString::fromLatin1(host::words::RestoreWindowCommand), out); });
    ignoringRefusal([&] { m_cobj.ExecScript(server, QString::fromLatin1(host::words::ActivateWindowCommand), out); });
}

} // namespace wall
