/*
 * Widget implementations behind the relay's hooks: a plain-text message box, the modal FrmZEVA
 * dialog, and a wait for a ListJob that runs its own event loop with a window that shows only when
 * the wait is slow. WidgetRelayHooks binds all three to one parent window held through a QPointer.
 */
#include "RelayDialogs.h"

#include "FrmZEVA.h"
#include "RelayMessages.h"

#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace relay {

void ShowRelayMessage(QWidget* parent, const QString& text) {
    QString shown = text;
    // Messages are built with CR LF between lines; turning each pair into LF leaves one break per
    // line in the box.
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

bool WaitForList(QWidget* parent, ListJob& job, int showAfterMs) {
    if (job.done())
        return true;
    QEventLoop loop;
    bool cancelled = false;
    // Not modal: the wall keeps taking lines and the user keeps typing.
    QDialog box(parent);
    box.setObjectName(QStringLiteral("ListWait"));
    box.setWindowTitle(MessageTitle());
    auto* layout = new QVBoxLayout(&box);
    auto* label = new QLabel(ListWaitText(), &box);
    label->setObjectName(QStringLiteral("Label1"));
    layout->addWidget(label);
    auto* cancel = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"), &box);
    cancel->setObjectName(QStringLiteral("CmdCancel"));
    layout->addWidget(cancel, 0, Qt::AlignRight);
    // The button and a rejection (Esc, the close box) both count as a cancel, which makes the
    // result false even if the job finished meanwhile.
    auto stop = [&] {
        cancelled = true;
        loop.quit();
    };
    QObject::connect(cancel, &QPushButton::clicked, &loop, stop);
    QObject::connect(&box, &QDialog::rejected, &loop, stop);
    // A VAziv that answers at once shows no window at all.
    QTimer later;
    later.setSingleShot(true);
    QObject::connect(&later, &QTimer::timeout, &box, [&box] { box.show(); });
    later.start(showAfterMs);
    job.whenDone(&loop, [&loop] { loop.quit(); });
    loop.exec();
    job.forget();
    // If the loop ended some other way, such as the application quitting, cancelled stays false
    // and the result rests on job.done() alone.
    return !cancelled && job.done();
}

RelayHooks WidgetRelayHooks(QWidget* parent) {
    // The window may go before the relay; then the boxes have no parent.
    QPointer<QWidget> owner(parent);
    RelayHooks hooks;
    hooks.message = [owner](const QString& text) { ShowRelayMessage(owner.data(), text); };
    hooks.showDialog = [owner](ConnectChoice& choice) { ShowFrmZEVA(owner.data(), choice); };
    hooks.waitForList = [owner](ListJob& job) { return WaitForList(owner.data(), job); };
    return hooks;
}

} // namespace relay
