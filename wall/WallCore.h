#pragma once
// The wall's logic: the six event handlers, the channel table, the history
// ring and the pane texts. The window (KabeForm) owns one and shows what it
// says through WallView; tests drive it without a window.

#include "ChannelTable.h"
#include "HistoryRing.h"
#include "WallView.h"

#include <QObject>
#include <QVariant>
#include <functional>

namespace host {
class KavoriObj;
}
namespace relay {
class Clock;
}

namespace wall {

// Answers 1 when a joining (nick, address, channel) is a listed member.
using AutoOpTest = std::function<qint16(const QString& nick, const QString& address, const QString& channel)>;

class WallCore : public QObject {
    Q_OBJECT
public:
    WallCore(host::KavoriObj& cobj, RelayPort& relay, const relay::Clock& clock, AutoOpTest isAutoOpMember,
             WallView& view, QObject* parent = nullptr);

    // Start-up state: no channels, no lock, an empty ring.
    void Reset();

    void RefreshChannelList();
    QString SelectedServer() const;
    QString SelectedChannel() const;
    void AppendToPane(Pane pane, const QString& line, bool moveCaret);
    void CboChannel_Click();

    // The input line's Enter: sends text to the selected channel. Returns
    // true when it was sent (the caller then empties the field).
    bool SendInputLine(const QString& text);
    // The open button: brings the selected channel forward in the client.
    void OpenSelectedChannel();
    // A word of the program's own on the lower pane, time first as every
    // line; not an event, so it is neither kept nor relayed.
    void ShowNotice(const QString& text);

    const HistoryRing& history() const { return m_history; }
    const QList<ChannelEntry>& channels() const { return m_table; }
    qint16 SelectionLock() const { return m_selectionLock; }
    const QString& paneText(Pane pane) const { return pane == Pane::Text1 ? m_text1 : m_text2; }

public slots:
    void cobj_KavoriEvt(const QString& SettingNM, const QString& tp, const QVariant& vaData);
    void cobj_ScriptEvt(const QString& SettingNM, qint16 EventType, const QString& ServiceNM, const QString& FuncNM,
                        const QString& ReValue);
    void cobj_CTCPEvt(const QString& SettingNM, const QString& Channel, const QString& Nick, const QString& Address,
                      qint16 MessageType, const QString& strEventSoure);
    void cobj_MsgEvt(const QString& SettingNM, const QString& Channel, const QString& Nick, const QString& Address,
                     qint16 MessageType, const QString& strEventSoure);
    void cobj_IRCEvt(const QString& SettingNM, const QString& MessageType, const QString& ReValue);
    void cobj_NumericEvt(const QString& SettingNM, qint32 Numeric, const QString& Message);

private:
    // History, relay and pane, the steps every handler ends with.
    void store(const QString& server, const QString& historyChannel, const QString& line);
    QString relayText(const QString& payload, const QString& line) const;

    host::KavoriObj& m_cobj;
    RelayPort& m_relay;
    const relay::Clock& m_clock;
    AutoOpTest m_isAutoOpMember;
    WallView& m_view;

    HistoryRing m_history;
    QList<ChannelEntry> m_table;
    qint16 m_selectionLock = 0;
    QString m_text1;
    QString m_text2;
};

// Decimal text with one leading space when not negative (" 3", "-3").
QString WideNumber(qint64 n);

// Display lines, piece by piece as the wall shows them.
QString ScriptDisplayLine(const QString& time, qint16 EventType, const QString& SettingNM, const QString& ServiceNM,
                          const QString& FuncNM, const QString& ReValue);
QString CtcpDisplayLine(const QString& time, qint16 MessageType, const QString& Nick, const QString& Address,
                        const QString& strEventSoure, const QString& Channel, const QString& SettingNM);
QString NumericDisplayLine(const QString& time, qint32 Numeric, const QString& Message);
// Unnamed kinds give the head alone: the time and " *** ".
QString IrcDisplayLine(const QString& time, const QString& kindName, const QString& ReValue, const QString& SettingNM);
// The label of a known IRC kind ("JOIN: "), empty for any other.
QString IrcKindLabel(const QString& kindName);

} // namespace wall
