#pragma once
// What the connection dialog shows and does, without widgets: the state of
// its controls and the handlers of its events. FrmZEVA mirrors this state
// and forwards the user's clicks; tests click through it directly.
//
// The dialog reads the scripts from the relay state and writes its outcome
// there: connected to one script, connected to all (both targets empty), or
// left disconnected. The protocol buttons change ZevaProtocol at once, also
// when the dialog is then cancelled. Connecting to all scripts selects
// Option1 (ZevaProtocol := 2): broadcast requests are KTW2 requests, and
// their payload lines must be KTW2 lines too.

#include "RelayState.h"

#include <QString>
#include <QStringList>

namespace relay {

class ConnectChoice {
public:
    // Option3 / Option4: all KTW2 scripts, or the one chosen in CboTarget.
    enum class Mode { AllScripts, OneScript };
    // Option1 / Option2.
    enum class Protocol { Ktw2, Ktw };

    // A fresh dialog: all scripts, KTW2 button, the script frame hidden, an
    // empty list. Opening applies Option1's effect (ZevaProtocol := 2), so
    // the protocol the dialog shows is the one connecting would use, whatever
    // an earlier attempt left in ZevaProtocol.
    explicit ConnectChoice(RelayState& state);

    // Fills CboTarget from the relay's script list ("ETag ScriptCode" per
    // entry) and selects the first item, which runs the selection rule.
    void fill();

    // The events of the dialog's controls.
    void Option1_Click();
    void Option2_Click();
    void Option3_Click();
    void Option4_Click();
    // Selects the item (out of range: none) and runs the selection rule.
    void CboTarget_Click(int index);
    void CmdConnect_Click();
    void CmdCancel_Click();
    // The close box: closes without touching the relay state.
    void CloseBox();

    Mode mode() const { return m_mode; }
    Protocol protocolButton() const { return m_protocol; }
    bool frame2Visible() const { return m_frame2Visible; }
    const QStringList& items() const { return m_items; }
    int selectedIndex() const { return m_selected; }
    bool closed() const { return m_closed; }
    const RelayState& state() const { return m_state; }

    // Script codes that pick the protocol, compared upper-cased.
    static bool isKtw2Code(const QString& scriptCode);
    static bool isKtwCode(const QString& scriptCode);

private:
    void selectionRule();

    RelayState& m_state;
    Mode m_mode = Mode::AllScripts;
    Protocol m_protocol = Protocol::Ktw2;
    bool m_frame2Visible = false;
    QStringList m_items;
    int m_selected = -1;
    bool m_closed = false;
};

} // namespace relay
