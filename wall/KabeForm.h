#pragma once
// KabeForm: the main window. Thin: it lays out the controls, forwards user
// actions and shows what WallCore decides.
//
// The window keeps the names its elements have always had (they are the
// object names too, so tests and tools find them). What each one is:
//   Command1       the button "ZEVA接続"/"ZEVA切断": connects the relay to
//                  VAziv's scripts or disconnects it
//   CmdOpen        the button "開く": brings the selected channel's window of
//                  the IRC client forward
//   CboChannel     the drop-down list of open channels (#channel@server)
//   Text1          the upper pane: the selected channel's lines
//   Text2          the lower pane: every other line, in the long form
//   Message        the input line; Enter sends it to the selected channel
//   LblVersion     the version label; Label4, Label5 the titles; Shape1
//                  the grey bar under them; PIC the program's icon
//   Timer1         the one-second timer that enables Command1 while VAziv
//                  runs (Timer1_Timer is its tick)
//   m_file         the menu "ファイル(&F)": m_channel re-reads the channel
//                  list, m_hide hides the window into the tray (where
//                  minimising never reaches the program: Wayland),
//                  m_exit ends the program
//   m_setting      the menu "設定(&S)": m_DestIP edits the ZEVA destination
//   m_pop          the tray's pop-up menu (trayMenu()): m_pop_cancel,
//                  m_pop_con (zevaConnectionItem(), does what Command1 does)
//                  and m_pop_exit
//   Form_Load, Form_Resize, *_Click, Message_Enter: the handlers of the
//                  window's events, named after the element and the event

#include "WallCore.h"
#include "PaneBacklog.h"
#include "WallView.h"

#include <QMainWindow>
#include <functional>
#include <memory>

class QAction;
class QComboBox;
class QDBusServiceWatcher;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace wall {

// What the window asks of the rest of the program.
struct KabeHooks {
    std::function<bool()> isVAzivRunning;       // the VAziv presence test
    std::function<void()> toggleZevaConnection; // Command1 and m_pop_con
    std::function<void()> editDestIp;           // m_DestIP
    std::function<void()> trayExit;             // m_pop_exit, before the window closes
    std::function<void()> unload;               // every way of closing ends here
    // The VAziv test's answer changed (and its first answer): Command1 has
    // followed it already.
    std::function<void(bool running)> vazivChanged;
};

class KabeForm : public QMainWindow, public WallView {
    Q_OBJECT
public:
    explicit KabeForm(KabeHooks hooks, QWidget* parent = nullptr);
    ~KabeForm() override;

    // Registers the tray icon: the window is loaded.
    void Form_Load();
    // What SetTrayIcon does to the tray icon (the system's codes).
    enum class TrayChange { Add = 0, Delete = 2 };
    // Adds the tray icon with the given tip (or changes its tip), or
    // deletes it.
    void SetTrayIcon(const QString& tip, TrayChange change);

    // Attaches the host object: from now on its events reach the wall.
    void attach(host::KavoriObj& cobj, RelayPort& relay, const base::Clock& clock, AutoOpTest isAutoOpMember);
    WallCore* core() const { return m_core.get(); }

    // The layout rule, run on every resize and state change.
    void Form_Resize();
    // Tray double-click: hide a normal window, bring back any other.
    void ToggleWindow();
    void Timer1_Timer();
    void CmdOpen_Click();
    void Message_Enter();
    // Without a tray the window must never hide itself: it could not come back.
    bool hidesIntoTray() const;
    // The menu's way into the tray (m_hide): hides a shown window where a
    // tray can bring it back; nothing otherwise.
    void HideIntoTray();

    QLabel* LblVersion() const { return m_lblVersion; }
    QPushButton* Command1() const { return m_command1; }
    QPushButton* CmdOpen() const { return m_cmdOpen; }
    QComboBox* CboChannel() const { return m_cboChannel; }
    QPlainTextEdit* Text1() const { return m_text1; }
    QPlainTextEdit* Text2() const { return m_text2; }
    QLineEdit* Message() const { return m_message; }
    QTimer* Timer1() const { return m_timer1; }
    QAction* zevaConnectionItem() const { return m_popCon; } // m_pop_con
    QAction* hideItem() const { return m_hide; }             // m_hide
    QMenu* trayMenu() const { return m_popMenu; }            // m_pop
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    bool trayActivationToggles() const { return m_trayActivationToggles; }

    // WallView
    void setPaneText(Pane pane, const QString& text, bool moveCaret) override;
    void appendPaneLine(Pane pane, const QString& line, int droppedLines, const QString& text, int lines,
                        bool moveCaret) override;
    void setText1Caret(bool atEnd) override;
    // Brings both panes up to date now instead of at the next turn of the
    // event loop (for code and tests that read the widgets at once).
    void flushPanes();
    void setText1ToolTip(const QString& tip) override;
    void clearChannelItems() override;
    void addChannelItem(const QString& text) override;
    void selectChannelIndex(int index) override;
    int selectedChannelIndex() const override;

protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private slots:
    void trayHostRegistered();

private:
    // A pane's edits since it was last brought up to date (applied once per
    // turn of the event loop), with what a view that cannot follow them shows.
    struct PendingPane {
        PaneBacklog edits;
        QString text;           // the pane's whole text after the last event
        int lineCount = 0;      // and its number of lines
        bool moveCaret = false; // the last event's caret rule
    };
    void flushPane(Pane pane);
    PendingPane& pending(Pane pane) { return pane == Pane::Text1 ? m_pending1 : m_pending2; }

    void buildControls();
    void buildMenus();
    // The icon once a tray can show it: at once under X11 (Qt's own tray
    // waits for an XEmbed tray), else when a StatusNotifierItem host is
    // registered. Made too early, Qt would keep to a tray that cannot come.
    void showTrayIcon();
    void watchForTray();
    void trayWatcherAppeared();
    void trayWatcherGone();

    KabeHooks m_hooks;
    std::unique_ptr<WallCore> m_core;

    QWidget* m_inner = nullptr;
    QLabel* m_label4 = nullptr;
    QLabel* m_label5 = nullptr;
    QLabel* m_lblVersion = nullptr;
    QFrame* m_shape1 = nullptr;
    QLabel* m_pic = nullptr;
    QPushButton* m_cmdOpen = nullptr;
    QComboBox* m_cboChannel = nullptr;
    QPushButton* m_command1 = nullptr;
    QPlainTextEdit* m_text1 = nullptr;
    QLineEdit* m_message = nullptr;
    QPlainTextEdit* m_text2 = nullptr;
    QTimer* m_timer1 = nullptr;
    QMenu* m_popMenu = nullptr;
    QAction* m_popCon = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QAction* m_hide = nullptr;
    QDBusServiceWatcher* m_trayWatcher = nullptr;
    QString m_trayTip;
    bool m_trayWanted = false; // added and not deleted
    PendingPane m_pending1;
    PendingPane m_pending2;
    bool m_flushPosted = false;
    bool m_trayActivationToggles = false; // a D-Bus tray: no double-click ever arrives
    bool m_unloaded = false;
    int m_vaziv = -1; // the VAziv test's last answer; -1 before the first
};

// The program's icon, drawn rather than shipped as an image.
QIcon ProgramIcon();

} // namespace wall
