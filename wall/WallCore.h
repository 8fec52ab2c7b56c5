#pragma once
// The wall's logic: the six event handlers, the channel table, the history
// ring and the pane texts. The window (KabeForm) owns one and shows what it
// says through WallView; tests drive it without a window.

#include "AutoOp.h"
#include "ChannelTable.h"
#include "HistoryRing.h"
#include "WallView.h"

#include <QObject>
#include <QVariant>
#include <functional>

namespace host {
class KavoriObj;
}
namespace base {
class Clock;
}

namespace wall {

class WallCore : public QObject {
    Q_OBJECT
public:
    WallCore(host::KavoriObj& cobj, RelayPort& relay, const base::Clock& clock, AutoOpTest isAutoOpMember,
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
    // While the list is refilled, the selection it restores must not
    // rebuild Text1 (CboChannel_Click does nothing).
    bool selectingQuietly() const { return m_selectingQuietly; }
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
    // What one event leaves behind.
    struct Entry {
        QString server = {};
        QString historyChannel = {}; // null: a line of the server, no channel's
        QString line = {};           // into the history ring, and onto the pane
        QString payload = {};        // to the relay
        Pane pane = Pane::Text2;
        bool moveCaret = false;
        QString paneLine = {};      // onto the pane instead of line
        AutoOpCommand command = {}; // asked of the client before the pane shows the line
    };
    // The steps every handler ends with, in this order: history, relay,
    // the client command, pane.
    void store(const Entry& e);
    // The payload a KTW2 script gets; any other protocol gets the wall's line.
    QString relayText(const QString& payload, const QString& line) const;
    // Text1 for events of the selected server, or of the selected channel.
    Pane paneFor(const QString& server) const;
    Pane paneFor(const QString& server, const QString& channel) const;

    host::KavoriObj& m_cobj;
    RelayPort& m_relay;
    const base::Clock& m_clock;
    AutoOp m_autoOp;
    WallView& m_view;

    HistoryRing m_history;
    QList<ChannelEntry> m_table;
    bool m_selectingQuietly = false;
    QString m_text1;
    QString m_text2;
    // Their numbers of lines (CR LF); -1: to be counted at the next event.
    int m_lines1 = -1;
    int m_lines2 = -1;
};

// Decimal text with one leading space when not negative (" 3", "-3").
QString WideNumber(qint64 n);

// Display lines, piece by piece as the wall shows them.
QString ScriptDisplayLine(const QString& time, qint16 EventType, const QString& SettingNM, const QString& ServiceNM,
                          const QString& FuncNM, const QString& ReValue);
QString CtcpDisplayLine(const QString& time, qint16 MessageType, const QString& Nick, const QString& Address,
                        const QString& text, const QString& Channel, const QString& SettingNM);
QString NumericDisplayLine(const QString& time, qint32 Numeric, const QString& Message);
// Unnamed kinds give the head alone: the time and " *** ".
QString IrcDisplayLine(const QString& time, const QString& kindName, const QString& ReValue, const QString& SettingNM);
// The label of a known IRC kind ("JOIN: "), empty for any other.
QString IrcKindLabel(const QString& kindName);

} // namespace wall
