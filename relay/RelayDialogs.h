#pragma once
// The widget side of the relay's hooks: its message box, the modal
// connection dialog and the wait for the list of scripts.

#include "ZevaRelay.h"

class QWidget;

namespace relay {

// A modal box with the text, an OK button and the title "Tolvane". The text
// is shown as plain text (it may carry a script's ETag), CR LF as a break.
void ShowRelayMessage(QWidget* parent, const QString& text);

// Runs FrmZEVA modally on the choice and returns once it has closed.
void ShowFrmZEVA(QWidget* parent, ConnectChoice& choice);

// Waits for the LIST request with the window going on: after showAfterMs
// a small window "ListWait" says what is awaited and offers "ｷｬﾝｾﾙ". True
// once the answer is there; false when the user cancelled (the button, Esc
// or the close box) or the program is ending.
bool WaitForList(QWidget* parent, ListJob& job, int showAfterMs = 300);

// Hooks with the message box, the dialog and the wait above; the caller adds the
// captions of its own controls.
RelayHooks WidgetRelayHooks(QWidget* parent);

} // namespace relay
