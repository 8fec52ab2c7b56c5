#include "KabeForm.h"

#include "Twips.h"
#include "Version.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <utility>

namespace wall {
namespace {

// An empty document still has one block; the pane has no line then.
int shownLines(const QPlainTextEdit* t) {
    const QTextDocument* doc = t->document();
    return doc->isEmpty() ? 0 : doc->blockCount();
}

// Colours and fonts of the design.
const QColor kFormBack(224, 224, 224);
const QColor kTitleWhite(255, 255, 255);
const QColor kTitlePink(255, 128, 128);
const QColor kVersionBlue(128, 128, 255);
const QColor kBarGrey(192, 192, 192);
const QString kFormFont = QStringLiteral("ＭＳ ゴシック");
const QString kTitleFont = QStringLiteral("Arial Black");

void place(QWidget* w, int left, int top, int width, int height) {
    w->setGeometry(TwipsRect(left, top, width, height));
}

QLabel* titleLabel(QWidget* parent, const QString& text, const QColor& colour, double points) {
    auto* l = new QLabel(text, parent);
    QFont f(kTitleFont);
    f.setPointSizeF(points);
    f.setWeight(QFont::Black);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    l->setAttribute(Qt::WA_TranslucentBackground);
    return l;
}

// Whether Qt will serve the tray icon as a StatusNotifierItem: it does so
// when, as the icon is made, a watcher on the session bus reports a
// registered host. Asked without starting a watcher that is not running.
const QString kTrayWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kTrayWatcherPath = QStringLiteral("/StatusNotifierWatcher");

bool statusNotifierHostRegistered() {
    const QString& watcher = kTrayWatcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcher).value())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcher, kTrayWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    get.setAutoStartService(false);
    const QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, 2000);
    return reply.isValid() && reply.value().variant().toBool();
}

// Qt's X11 tray waits for an XEmbed tray by itself; on Wayland only a
// StatusNotifierItem host can show the icon, and Qt, asked before one is
// there, would keep to its X11 tray for the whole run.
bool platformWaitsForTray() { return !QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

} // namespace

QIcon ProgramIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(255, 128, 128));
    p.setPen(QPen(QColor(128, 128, 255), 2));
    p.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
    p.setPen(Qt::white);
    QFont f;
    f.setBold(true);
    f.setPixelSize(20);
    p.setFont(f);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("T"));
    p.end();
    return QIcon(pm);
}

KabeForm::KabeForm(KabeHooks hooks, QWidget* parent) : QMainWindow(parent), m_hooks(std::move(hooks)) {
    setObjectName(QStringLiteral("KabeForm"));
    setWindowTitle(QStringLiteral("Tolvane"));
    setWindowIcon(ProgramIcon());
    QFont formFont(kFormFont);
    formFont.setPointSizeF(9);
    setFont(formFont);
    buildControls();
    buildMenus();
    // The design's inner area; settings place and size the window later.
    resize(TwipsToPixels(5925), TwipsToPixels(4890) + menuBar()->sizeHint().height());
}

KabeForm::~KabeForm() = default;

void KabeForm::buildControls() {
    m_inner = new QWidget(this);
    m_inner->setObjectName(QStringLiteral("inner"));
    m_inner->setAutoFillBackground(true);
    QPalette back = m_inner->palette();
    back.setColor(QPalette::Window, kFormBack);
    m_inner->setPalette(back);
    setCentralWidget(m_inner);

    m_shape1 = new QFrame(m_inner);
    m_shape1->setObjectName(QStringLiteral("Shape1"));
    m_shape1->setAutoFillBackground(true);
    QPalette bar = m_shape1->palette();
    bar.setColor(QPalette::Window, kBarGrey);
    m_shape1->setPalette(bar);
    place(m_shape1, 60, 180, 5175, 135);

    m_label4 = titleLabel(m_inner, QStringLiteral("Tolvane"), kTitleWhite, 12);
    m_label4->setObjectName(QStringLiteral("Label4"));
    place(m_label4, 120, 0, 1335, 315);
    m_label5 = titleLabel(m_inner, QStringLiteral("Tolvane"), kTitlePink, 12);
    m_label5->setObjectName(QStringLiteral("Label5"));
    place(m_label5, 180, 0, 1455, 315);
    m_lblVersion = titleLabel(m_inner, QStringLiteral("Ver.0.XX"), kVersionBlue, 9.75);
    m_lblVersion->setObjectName(QStringLiteral("LblVersion"));
    place(m_lblVersion, 1380, 60, 1155, 255);

    m_pic = new QLabel(m_inner);
    m_pic->setObjectName(QStringLiteral("PIC"));
    m_pic->setPixmap(ProgramIcon().pixmap(32, 32));
    place(m_pic, 4740, 0, 615, 495);

    m_message = new QLineEdit(m_inner);
    m_message->setObjectName(QStringLiteral("Message"));
    place(m_message, 0, 3600, 5895, 330);
    m_message->installEventFilter(this);

    m_cmdOpen = new QPushButton(QStringLiteral("開く"), m_inner);
    m_cmdOpen->setObjectName(QStringLiteral("CmdOpen"));
    place(m_cmdOpen, 0, 360, 615, 300);
    connect(m_cmdOpen, &QPushButton::clicked, this, &KabeForm::CmdOpen_Click);

    m_cboChannel = new QComboBox(m_inner);
    m_cboChannel->setObjectName(QStringLiteral("CboChannel"));
    m_cboChannel->setEditable(false);
    place(m_cboChannel, 660, 360, 3555, 300);
    connect(m_cboChannel, &QComboBox::currentIndexChanged, this, [this] {
        if (m_core)
            m_core->CboChannel_Click();
    });

    m_command1 = new QPushButton(QStringLiteral("ZEVA接続"), m_inner);
    m_command1->setObjectName(QStringLiteral("Command1"));
    place(m_command1, 4260, 360, 975, 315);
    connect(m_command1, &QPushButton::clicked, this, [this] {
        if (m_hooks.toggleZevaConnection)
            m_hooks.toggleZevaConnection();
    });

    auto pane = [this](const char* name) {
        auto* t = new QPlainTextEdit(m_inner);
        t->setObjectName(QString::fromLatin1(name));
        t->setReadOnly(true);
        // The panes are edited line by line for every event; an undo record
        // per edit would grow without bound over a long session.
        t->setUndoRedoEnabled(false);
        t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        t->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        t->viewport()->installEventFilter(this);
        return t;
    };
    m_text1 = pane("Text1");
    place(m_text1, 0, 660, 5835, 2895);
    m_text2 = pane("Text2");
    place(m_text2, 0, 3960, 5835, 795);

    setTabOrder(m_message, m_cmdOpen);
    setTabOrder(m_cmdOpen, m_cboChannel);
    setTabOrder(m_cboChannel, m_command1);
    setTabOrder(m_command1, m_text1);
    setTabOrder(m_text1, m_text2);
    m_message->setFocus();

    // Only now: resizes must find every control in place.
    m_inner->installEventFilter(this);

    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setInterval(1000);
    connect(m_timer1, &QTimer::timeout, this, &KabeForm::Timer1_Timer);
}

void KabeForm::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("ファイル(&F)"));
    file->setObjectName(QStringLiteral("m_file"));
    QAction* channel = file->addAction(QStringLiteral("チャンネル表示の更新(&R)"));
    channel->setObjectName(QStringLiteral("m_channel"));
    connect(channel, &QAction::triggered, this, [this] {
        if (m_core)
            m_core->RefreshChannelList();
    });
    m_hide = file->addAction(QStringLiteral("トレイに隠す(&H)"));
    m_hide->setObjectName(QStringLiteral("m_hide"));
    connect(m_hide, &QAction::triggered, this, &KabeForm::HideIntoTray);
    // Offered only while a tray can bring the window back.
    connect(file, &QMenu::aboutToShow, this, [this] { m_hide->setEnabled(hidesIntoTray()); });
    QAction* exitAct = file->addAction(QStringLiteral("終了(&X)"));
    exitAct->setObjectName(QStringLiteral("m_exit"));
    connect(exitAct, &QAction::triggered, this, &QWidget::close);

    QMenu* setting = menuBar()->addMenu(QStringLiteral("設定(&S)"));
    setting->setObjectName(QStringLiteral("m_setting"));
    QAction* destIp = setting->addAction(QStringLiteral("ZEVA送信先IPの設定(&I)"));
    destIp->setObjectName(QStringLiteral("m_DestIP"));
    destIp->setEnabled(false);
    connect(destIp, &QAction::triggered, this, [this] {
        if (m_hooks.editDestIp)
            m_hooks.editDestIp();
    });

    // The tray's pop-up; never part of the menu bar.
    m_popMenu = new QMenu(QStringLiteral("ポップアップ(&P)"), this);
    m_popMenu->setObjectName(QStringLiteral("m_pop"));
    QAction* cancel = m_popMenu->addAction(QStringLiteral("キャンセル(&C)"));
    cancel->setObjectName(QStringLiteral("m_pop_cancel"));
    m_popCon = m_popMenu->addAction(QStringLiteral("ZEVA接続(&P)"));
    m_popCon->setObjectName(QStringLiteral("m_pop_con"));
    connect(m_popCon, &QAction::triggered, this, [this] {
        if (m_hooks.toggleZevaConnection)
            m_hooks.toggleZevaConnection();
    });
    QAction* popExit = m_popMenu->addAction(QStringLiteral("終了(&X)"));
    popExit->setObjectName(QStringLiteral("m_pop_exit"));
    connect(popExit, &QAction::triggered, this, [this] {
        if (m_hooks.trayExit)
            m_hooks.trayExit();
        close();
    });
}

void KabeForm::Form_Load() {
    SetTrayIcon(QStringLiteral("Tolvane ") + QLatin1String(tolvane::kVersionLabel), TrayChange::Add);
}

void KabeForm::SetTrayIcon(const QString& tip, TrayChange change) {
    if (change == TrayChange::Add) {
        m_trayWanted = true;
        m_trayTip = tip.left(63);
        watchForTray();
        showTrayIcon();
    } else if (change == TrayChange::Delete) {
        m_trayWanted = false;
        if (m_tray)
            m_tray->hide();
    }
}

void KabeForm::showTrayIcon() {
    if (!m_trayWanted)
        return;
    if (!m_tray) {
        // A StatusNotifierItem host turns a click into one activation
        // and a double-click into two, never into a double-click; there
        // each activation toggles. An XEmbed tray keeps the double-click.
        m_trayActivationToggles = statusNotifierHostRegistered();
        if (!m_trayActivationToggles && !platformWaitsForTray())
            return; // no tray yet: made when a host registers
        m_tray = new QSystemTrayIcon(ProgramIcon(), this);
        m_tray->setObjectName(QStringLiteral("tray"));
        m_tray->setContextMenu(m_popMenu);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::DoubleClick || (r == QSystemTrayIcon::Trigger && m_trayActivationToggles))
                ToggleWindow();
        });
    }
    m_tray->setToolTip(m_trayTip);
    m_tray->show();
}

void KabeForm::watchForTray() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (m_trayWatcher || !bus.isConnected())
        return;
    // A panel that starts after the program, or starts again, gets the icon.
    m_trayWatcher = new QDBusServiceWatcher(
        kTrayWatcher, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    connect(m_trayWatcher, &QDBusServiceWatcher::serviceRegistered, this, &KabeForm::trayWatcherAppeared);
    connect(m_trayWatcher, &QDBusServiceWatcher::serviceUnregistered, this, &KabeForm::trayWatcherGone);
    // The watcher's name comes before its host; the icon waits for the host.
    bus.connect(kTrayWatcher, kTrayWatcherPath, kTrayWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(trayHostRegistered()));
}

void KabeForm::trayHostRegistered() {
    if (!m_tray)
        showTrayIcon();
}

void KabeForm::trayWatcherAppeared() {
    if (!m_trayWanted)
        return;
    if (m_tray) {
        // Registered anew with the new watcher.
        m_tray->hide();
        m_tray->show();
    } else {
        showTrayIcon();
    }
}

void KabeForm::trayWatcherGone() {
    // Hidden into a tray that went away: the window comes back, since nothing
    // else could bring it.
    if (m_trayWanted && m_tray && m_trayActivationToggles && !m_unloaded && !isVisible()) {
        setWindowState(Qt::WindowNoState);
        show();
        raise();
        activateWindow();
    }
}

void KabeForm::attach(host::KavoriObj& cobj, RelayPort& relay, const base::Clock& clock, AutoOpTest isAutoOpMember) {
    m_core = std::make_unique<WallCore>(cobj, relay, clock, std::move(isAutoOpMember), *this);
}

bool KabeForm::hidesIntoTray() const { return m_tray && QSystemTrayIcon::isSystemTrayAvailable(); }

void KabeForm::HideIntoTray() {
    if (isVisible() && hidesIntoTray())
        hide();
}

void KabeForm::Form_Resize() {
    if (isMinimized()) {
        if (hidesIntoTray())
            hide();
        return;
    }
    const int innerHeight = PixelsToTwips(m_inner->height());
    const PaneLayout v = VerticalLayout(innerHeight);
    if (v.apply) {
        m_text1->setGeometry(0, TwipsToPixels(660), m_text1->width(), TwipsToPixels(v.text1Height));
        m_message->move(0, TwipsToPixels(v.messageTop));
        m_text2->move(0, TwipsToPixels(v.text2Top));
    }
    const int width = m_inner->width();
    m_text1->setGeometry(0, m_text1->y(), width, m_text1->height());
    m_text2->resize(width, m_text2->height());
    m_message->resize(width, m_message->height());
}

void KabeForm::ToggleWindow() {
    if (windowState() == Qt::WindowNoState && isVisible()) {
        if (hidesIntoTray()) {
            // Straight into the tray, not iconified first: X keeps "iconic"
            // as the start state of a window iconified by the program, and
            // the window manager would map it iconic on the way back.
            hide();
        } else {
            setWindowState(Qt::WindowMinimized);
        }
    } else {
        setWindowState(Qt::WindowNoState);
        show();
        raise();
        activateWindow();
    }
}

void KabeForm::Timer1_Timer() {
    const bool running = m_hooks.isVAzivRunning && m_hooks.isVAzivRunning();
    if (running != m_command1->isEnabled())
        m_command1->setEnabled(running);
    if (int(running) != m_vaziv) {
        m_vaziv = int(running);
        if (m_hooks.vazivChanged)
            m_hooks.vazivChanged(running);
    }
}

void KabeForm::CmdOpen_Click() {
    if (m_core)
        m_core->OpenSelectedChannel();
}

void KabeForm::Message_Enter() {
    if (m_core && m_core->SendInputLine(m_message->text()))
        m_message->clear();
}

void KabeForm::setPaneText(Pane pane, const QString& text, bool moveCaret) {
    // The whole text replaces whatever edits were still waiting.
    pending(pane) = PendingPane{};
    QPlainTextEdit* t = pane == Pane::Text1 ? m_text1 : m_text2;
    // The program keeps the CR LF text; the widget wants plain line breaks.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (shown.endsWith(QLatin1Char('\n')))
        shown.chop(1);
    t->setPlainText(shown);
    if (moveCaret) {
        t->moveCursor(QTextCursor::End);
        t->ensureCursorVisible();
    }
}

void KabeForm::appendPaneLine(Pane pane, const QString& line, int droppedLines, const QString& text, int lines,
                              bool moveCaret) {
    PendingPane& p = pending(pane);
    p.edits.add(line, droppedLines, shownLines(pane == Pane::Text1 ? m_text1 : m_text2));
    p.text = text;
    p.lineCount = lines;
    p.moveCaret = moveCaret;
    if (!m_flushPosted) {
        m_flushPosted = true;
        QMetaObject::invokeMethod(this, &KabeForm::flushPanes, Qt::QueuedConnection);
    }
}

void KabeForm::flushPanes() {
    m_flushPosted = false;
    flushPane(Pane::Text1);
    flushPane(Pane::Text2);
}

void KabeForm::flushPane(Pane pane) {
    PendingPane p = std::exchange(pending(pane), PendingPane{});
    if (p.edits.empty())
        return;
    if (p.edits.wholeText()) {
        setPaneText(pane, p.text, p.moveCaret);
        return;
    }
    QPlainTextEdit* t = pane == Pane::Text1 ? m_text1 : m_text2;
    QTextDocument* doc = t->document();
    const int dropped = p.edits.dropped();
    QTextCursor c(doc);
    c.beginEditBlock();
    if (dropped == shownLines(t)) {
        c.select(QTextCursor::Document);
        c.removeSelectedText();
    } else if (dropped > 0) {
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, dropped);
        c.removeSelectedText();
    }
    c.movePosition(QTextCursor::End);
    if (!doc->isEmpty())
        c.insertBlock();
    c.insertText(p.edits.lines().join(QLatin1Char('\n')));
    c.endEditBlock();
    // A document that did not hold the pane's lines cannot be followed.
    if (shownLines(t) != p.lineCount) {
        setPaneText(pane, p.text, p.moveCaret);
        return;
    }
    // As when the whole text is set: the caret at the start, or at the end
    // with the newest line in view.
    t->moveCursor(p.moveCaret ? QTextCursor::End : QTextCursor::Start);
    if (p.moveCaret)
        t->ensureCursorVisible();
}

void KabeForm::setText1Caret(bool atEnd) {
    flushPane(Pane::Text1);
    m_text1->moveCursor(atEnd ? QTextCursor::End : QTextCursor::Start);
}

void KabeForm::setText1ToolTip(const QString& tip) { m_text1->setToolTip(tip); }

void KabeForm::clearChannelItems() {
    // Emptying the list is no selection event.
    const QSignalBlocker block(m_cboChannel);
    m_cboChannel->clear();
}

void KabeForm::addChannelItem(const QString& text) {
    // A new list starts with nothing selected; Qt would select the first item.
    const QSignalBlocker block(m_cboChannel);
    m_cboChannel->addItem(text);
    if (m_cboChannel->count() == 1)
        m_cboChannel->setCurrentIndex(-1);
}

void KabeForm::selectChannelIndex(int index) { m_cboChannel->setCurrentIndex(index); }

int KabeForm::selectedChannelIndex() const { return m_cboChannel->currentIndex(); }

void KabeForm::closeEvent(QCloseEvent* e) {
    // The close is never refused; the program ends with the window.
    e->accept();
    if (!m_unloaded) {
        m_unloaded = true;
        if (m_hooks.unload)
            m_hooks.unload();
    }
}

void KabeForm::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange)
        Form_Resize();
}

bool KabeForm::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_inner && e->type() == QEvent::Resize) {
        Form_Resize();
    } else if (watched == m_message && e->type() == QEvent::KeyPress) {
        const auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            Message_Enter();
            return true; // swallowed: no character, no sound
        }
    } else if ((watched == m_text1->viewport() || watched == m_text2->viewport()) &&
               e->type() == QEvent::MouseButtonPress) {
        if (static_cast<QMouseEvent*>(e)->button() == Qt::RightButton)
            QApplication::clipboard()->clear();
    }
    return QMainWindow::eventFilter(watched, e);
}

} // namespace wall
