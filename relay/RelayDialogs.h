#pragma once
// The widget side of the relay's hooks: its message box and the modal
// connection dialog.

#include "ZevaRelay.h"

class QWidget;

namespace relay {

// A modal box with the text, an OK button and the title "Tolvane". The text
// is shown as plain text (it may carry a script's ETag), CR LF as a break.
void ShowRelayMessage(QWidget* parent, const QString& text);

// Runs FrmZEVA modally on the choice and returns once it has closed.
void ShowFrmZEVA(QWidget* parent, ConnectChoice& choice);

// Hooks with the message box and the dialog above; the caller adds the
// captions of its own controls.
RelayHooks WidgetRelayHooks(QWidget* parent);

} // namespace relay
