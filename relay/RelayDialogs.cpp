#include "RelayDialogs.h"

#include "FrmZEVA.h"
#include "RelayMessages.h"

#include <QMessageBox>
#include <QPointer>

namespace relay {

void ShowRelayMessage(QWidget* parent, const QString& text) {
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(QMessageBox::NoIcon, MessageTitle(), shown, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("RelayMessage"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void ShowFrmZEVA(QWidget* parent, ConnectChoice& choice) {
    FrmZEVA dialog(choice, parent);
    dialog.exec();
}

RelayHooks WidgetRelayHooks(QWidget* parent) {
    // The window may go before the relay; then the boxes have no parent.
    QPointer<QWidget> owner(parent);
    RelayHooks hooks;
    hooks.message = [owner](const QString& text) { ShowRelayMessage(owner.data(), text); };
    hooks.showDialog = [owner](ConnectChoice& choice) { ShowFrmZEVA(owner.data(), choice); };
    return hooks;
}

} // namespace relay
