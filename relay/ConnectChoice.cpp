/*
 * Holds the connection dialog's control state in its own members and writes the user's protocol
 * and target choices into the RelayState it shares by reference. Filling the list selects the
 * first script, and that selection, like every later one, may switch the protocol button by the
 * script's code. Connect and Cancel each settle the outcome once and mark the dialog closed, after
 * which both do nothing.
 */
#include "ConnectChoice.h"

#include "RelayMessages.h"

namespace relay {

ConnectChoice::ConnectChoice(RelayState& state) : m_state(state) { Option1_Click(); }

bool ConnectChoice::isKtw2Code(const QString& scriptCode) {
    const QString upper = scriptCode.toUpper();
    return upper == u"RMX-SOLEAN-GP" || upper == u"RMX-KTSAMPLE";
}

bool ConnectChoice::isKtwCode(const QString& scriptCode) { return scriptCode.toUpper() == u"PE-LUNO-001"; }

void ConnectChoice::fill() {
    m_items.clear();
    // Clamping keeps a ScriptCount outside 0..kScriptListSize from reading past ScriptList; a
    // count of -3 gives no items and no selection.
    const int count = qBound(0, int(m_state.ScriptCount), kScriptListSize);
    for (int i = 0; i < count; ++i) {
        const ScriptEntry& e = m_state.ScriptList[i];
        m_items << VisibleText(e.ETag) + QLatin1Char(' ') + VisibleText(e.ScriptCode);
    }
    // Reset first, so an empty list leaves nothing selected instead of a stale index.
    m_selected = -1;
    if (!m_items.isEmpty())
        CboTarget_Click(0);
}

void ConnectChoice::Option1_Click() {
    m_protocol = Protocol::Ktw2;
    m_state.ZevaProtocol = tolvane::kKtw2Protocol;
}

void ConnectChoice::Option2_Click() {
    m_protocol = Protocol::Ktw;
    m_state.ZevaProtocol = tolvane::kKtwProtocol;
}

void ConnectChoice::Option3_Click() {
    m_mode = Mode::AllScripts;
    m_frame2Visible = false;
}

void ConnectChoice::Option4_Click() {
    m_mode = Mode::OneScript;
    m_frame2Visible = true;
}

void ConnectChoice::CboTarget_Click(int index) {
    m_selected = index >= 0 && index < m_items.size() ? index : -1;
    selectionRule();
}

void ConnectChoice::selectionRule() {
    if (m_selected < 0)
        return;
    const QString& code = m_state.ScriptList[m_selected].ScriptCode;
    // A code matching neither list leaves the protocol the user picked.
    if (isKtw2Code(code))
        Option1_Click();
    else if (isKtwCode(code))
        Option2_Click();
}

void ConnectChoice::CmdConnect_Click() {
    // A second Connect or Cancel after the outcome is settled changes nothing.
    if (m_closed)
        return;
    if (m_mode == Mode::OneScript) {
        if (m_selected < 0)
            return; // nothing chosen: the dialog stays open
        const ScriptEntry& e = m_state.ScriptList[m_selected];
        m_state.ZevaConnected = true;
        m_state.TargetETag = e.ETag;
        m_state.TargetScript = e.ScriptCode;
        // A KTW2 script forces the KTW2 protocol even if the user chose Option2 after selecting
        // it; any other code keeps the button as it stands.
        if (isKtw2Code(m_state.TargetScript))
            Option1_Click();
        m_closed = true;
    } else {
        m_state.ZevaConnected = true;
        m_state.TargetETag.clear();
        m_state.TargetScript.clear();
        Option1_Click();
        m_closed = true;
    }
}

void ConnectChoice::CmdCancel_Click() {
    if (m_closed)
        return;
    m_state.TargetETag.clear();
    m_state.TargetScript.clear();
    m_state.ZevaConnected = false;
    m_closed = true;
}

void ConnectChoice::CloseBox() { m_closed = true; }

} // namespace relay
