#pragma once
// KabeForm: the main window. Thin: it lays out the controls, forwards user
// actions and shows what WallCore decides.

#include "WallCore.h"
#include "PaneBacklog.h"
#include "WallView.h"

#include <QMainWindow>
#include <functional>
#include <memory>

class QAction;
class QComboBox;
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
};

class KabeForm : public QMainWindow, public WallView {
    Q_OBJECT
public:
    explicit KabeForm(KabeHooks hooks, QWidget* parent = nullptr);
    ~KabeForm() override;

    // Registers the tray icon: the window is loaded.
    void Form_Load();
    // Adds (0) or deletes (2) the tray icon with the given tip.
    void SetTrayIcon(const QString& tip, int action);

    // Attaches the host object: from now on its events reach the wall.
    void attach(host::KavoriObj& cobj, RelayPort& relay, const relay::Clock& clock, AutoOpTest isAutoOpMember);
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

    QLabel* LblVersion() const { return m_lblVersion; }
    QPushButton* Command1() const { return m_command1; }
    QPushButton* CmdOpen() const { return m_cmdOpen; }
    QComboBox* CboChannel() const { return m_cboChannel; }
    QPlainTextEdit* Text1() const { return m_text1; }
    QPlainTextEdit* Text2() const { return m_text2; }
    QLineEdit* Message() const { return m_message; }
    QTimer* Timer1() const { return m_timer1; }
    QAction* m_pop_con() const { return m_popCon; }
    QMenu* m_pop() const { return m_popMenu; }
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
    PendingPane m_pending1;
    PendingPane m_pending2;
    bool m_flushPosted = false;
    bool m_trayActivationToggles = false; // a D-Bus tray: no double-click ever arrives
    bool m_unloaded = false;
};

// The program's icon, drawn rather than shipped as an image.
QIcon ProgramIcon();

} // namespace wall
