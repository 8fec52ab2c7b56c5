// The main window offscreen: captions, the layout rule, the input line, the
// open button, the VAziv poll, the tray toggle and the clipboard rule.

#include "FakeAutomation.h"
#include "PrivateBus.h"
#include "QtPrinters.h"

#include "Clock.h"
#include "KabeForm.h"
#include "KavoriObj.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <gtest/gtest.h>

using namespace wall;
using tolvane::test::FakeClient;

namespace {

class NoRelay : public RelayPort {
public:
    qint16 protocol() const override { return 2; }
    void RelayPayload(const QString&) override {}
};

class FormTest : public testing::Test {
protected:
    FormTest() : cobj(tolvane::test::fakeAutomation(client)), clock({2001, 1, 1, 9, 5, 0}, -540) {
        KabeHooks hooks;
        hooks.isVAzivRunning = [this] { return vazivRunning; };
        hooks.toggleZevaConnection = [this] { ++toggles; };
        hooks.trayExit = [this] { calls << "trayExit"; };
        hooks.unload = [this] { calls << "unload"; };
        form = std::make_unique<KabeForm>(hooks);
        cobj.StartInit();
        client->servers = {{"net", "me", {"*Console*", "#a"}}};
        form->attach(cobj, relay, clock, {});
        form->core()->RefreshChannelList();
        client->calls.clear();
    }

    void pressEnter() { QTest::keyClick(form->Message(), Qt::Key_Return); }

    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    host::KavoriObj cobj;
    base::FixedClock clock;
    NoRelay relay;
    std::unique_ptr<KabeForm> form;
    bool vazivRunning = false;
    int toggles = 0;
    QStringList calls;
};

// A StatusNotifierItem watcher on the test's private bus, as a desktop with
// a D-Bus tray has one.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
public:
    explicit FakeWatcher(bool host) : m_host(host) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        m_ok = bus.registerObject("/StatusNotifierWatcher", this,
                                  QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSlots) &&
               bus.registerService("org.kde.StatusNotifierWatcher");
    }
    ~FakeWatcher() override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService("org.kde.StatusNotifierWatcher");
        bus.unregisterObject("/StatusNotifierWatcher");
    }
    bool ok() const { return m_ok; }
    bool hostRegistered() const { return m_host; }
public slots:
    void RegisterStatusNotifierItem(const QString&) {}

private:
    bool m_host;
    bool m_ok = false;
};

QStringList actionTexts(const QMenu* m) {
    QStringList out;
    for (const QAction* a : m->actions())
        out << a->text();
    return out;
}

} // namespace

TEST_F(FormTest, CaptionsAndMenusAsDesigned) {
    EXPECT_EQ(form->windowTitle(), "Tolvane");
    EXPECT_EQ(form->CmdOpen()->text(), "開く");
    EXPECT_EQ(form->Command1()->text(), "ZEVA接続");
    EXPECT_EQ(form->LblVersion()->text(), "Ver.0.XX");
    QStringList bar;
    for (QAction* a : form->menuBar()->actions())
        bar << a->text();
    EXPECT_EQ(bar, (QStringList{"ファイル(&F)", "設定(&S)"}));
    EXPECT_EQ(actionTexts(form->menuBar()->actions()[0]->menu()),
              (QStringList{"チャンネル表示の更新(&R)", "トレイに隠す(&H)", "終了(&X)"}));
    const QMenu* setting = form->menuBar()->actions()[1]->menu();
    EXPECT_EQ(actionTexts(setting), QStringList{"ZEVA送信先IPの設定(&I)"});
    EXPECT_FALSE(setting->actions()[0]->isEnabled());
    EXPECT_EQ(actionTexts(form->trayMenu()), (QStringList{"キャンセル(&C)", "ZEVA接続(&P)", "終了(&X)"}));
    EXPECT_TRUE(form->Text1()->isReadOnly());
    EXPECT_TRUE(form->Text2()->isReadOnly());
}

TEST_F(FormTest, LayoutFollowsTheInnerHeight) {
    form->show();
    const int menu = form->menuBar()->height();
    struct Row {
        int innerPx;
        int text1H, messageY, text2Y; // pixels
    } rows[] = {{326, 206, 250, 274}, {500, 380, 424, 448}, {200, 80, 124, 148}};
    for (const Row& r : rows) {
        form->resize(500, r.innerPx + menu);
        QCoreApplication::processEvents();
        EXPECT_EQ(form->Text1()->height(), r.text1H) << r.innerPx;
        EXPECT_EQ(form->Message()->y(), r.messageY) << r.innerPx;
        EXPECT_EQ(form->Text2()->y(), r.text2Y) << r.innerPx;
        EXPECT_EQ(form->Text1()->width(), 500);
        EXPECT_EQ(form->Text2()->width(), 500);
        EXPECT_EQ(form->Message()->width(), 500);
    }
    // At 1800 twips (120 px) or less the last vertical layout stays, the
    // widths still follow.
    form->resize(300, 100 + menu);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->Text1()->height(), 80);
    EXPECT_EQ(form->Message()->y(), 124);
    EXPECT_EQ(form->Text1()->width(), 300);
}

TEST_F(FormTest, EnterSendsRealTextAndSwallowsTheKey) {
    struct Row {
        const char* text;
        bool sent;
    } rows[] = {{"", false}, {"    ", false}, {" hello world ", true}};
    for (const Row& r : rows) {
        client->calls.clear();
        form->Message()->setText(QString::fromUtf8(r.text));
        pressEnter();
        EXPECT_EQ(client->actions().size(), r.sent ? 1 : 0) << r.text;
        EXPECT_EQ(form->Message()->text(), r.sent ? QString() : QString::fromUtf8(r.text)) << r.text;
    }
    EXPECT_EQ(client->actions(), QStringList{"PrivMessage i:1 s:#a s: hello world "});

    // Japanese text arrives through the input method, not key clicks.
    client->calls.clear();
    form->Message()->setText(QStringLiteral("こんにちは"));
    pressEnter();
    EXPECT_EQ(client->actions(), QStringList{QStringLiteral("PrivMessage i:1 s:#a s:こんにちは")});

    // Nothing selected: the text stays.
    client->servers.clear();
    form->core()->RefreshChannelList();
    form->Message()->setText("kept");
    pressEnter();
    EXPECT_EQ(form->Message()->text(), "kept");
}

TEST_F(FormTest, PanesShowExactlyTheKeptTextAsLinesComeAndGo) {
    // What the widget shows must be the program's own pane text, whether it
    // followed one event or a burst of them, line by line or set whole.
    const auto shown = [](const QString& kept) {
        QString s = kept;
        s.replace("\r\n", "\n");
        s.replace('\r', '\n'); // the widget breaks a line at a lone CR too
        if (s.endsWith('\n'))
            s.chop(1);
        return s;
    };
    const QStringList texts = {"short",
                               QString(700, QChar(0x3042)),
                               "line\nbreak inside",
                               "cr\rinside",
                               QString(2100, 'x'),
                               "after the long one",
                               "embedded\r\ncr lf"};
    // Bursts of every size up to more lines than a pane keeps; the panes are
    // brought up to date when the event loop turns.
    const int bursts[] = {1, 1, 2, 3, 1, 5, 8, 40, 1, 13, 2, 70, 1};
    int i = 0;
    for (int round = 0; round < 6; ++round) {
        for (int burst : bursts) {
            for (int k = 0; k < burst; ++k, ++i) {
                const QString text = texts[i % texts.size()] + QString::number(i);
                if (i % 11 == 10)
                    cobj.NumericEvt("net", i, text);
                else
                    cobj.MsgEvt("net", i % 3 ? "#a" : "#other", "bob", "", 0, text);
            }
            QCoreApplication::processEvents();
            ASSERT_EQ(form->Text1()->toPlainText(), shown(form->core()->paneText(Pane::Text1))) << i;
            ASSERT_EQ(form->Text2()->toPlainText(), shown(form->core()->paneText(Pane::Text2))) << i;
        }
    }
    // A chat line leaves the caret at the end of the pane it went to; a
    // numeric line puts it back at the start; the last event of a burst
    // decides.
    cobj.NumericEvt("net", 1, "no caret");
    cobj.MsgEvt("net", "#a", "bob", "", 0, "caret at the end");
    form->flushPanes();
    EXPECT_EQ(form->Text1()->textCursor().position(), form->Text1()->document()->characterCount() - 1);
    cobj.MsgEvt("net", "#a", "bob", "", 0, "caret at the end");
    cobj.NumericEvt("net", 1, "no caret");
    form->flushPanes();
    EXPECT_EQ(form->Text1()->textCursor().position(), 0);
}

TEST_F(FormTest, AWholeTextSetReplacesTheEditsStillWaiting) {
    // Picking another channel rebuilds Text1 from the history at once; a
    // line of the old channel that was still waiting must not come after it.
    client->servers[0].channels << "#b";
    form->core()->RefreshChannelList();
    cobj.MsgEvt("net", "#a", "bob", "", 0, "in a");
    cobj.MsgEvt("net", "#b", "bob", "", 0, "in b");
    int b = -1;
    for (int i = 0; i < form->CboChannel()->count(); ++i)
        if (form->CboChannel()->itemText(i).startsWith("#b"))
            b = i;
    ASSERT_GE(b, 0);
    form->CboChannel()->setCurrentIndex(b);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->Text1()->toPlainText(), "09:05 <bob> in b");
    EXPECT_EQ(form->Text1()->toPlainText(), form->core()->paneText(Pane::Text1).trimmed());
}

TEST_F(FormTest, PanesKeepNothingOfTheLinesThatWentOut) {
    // Each event edits the panes line by line; an undo record per edit made
    // the program grow for as long as it ran.
    for (int i = 0; i < 500; ++i) {
        cobj.MsgEvt("net", i % 2 ? "#a" : "#other", "bob", "", 0, QStringLiteral("line %1").arg(i));
        cobj.NumericEvt("other", i, "numeric");
        form->flushPanes();
    }
    for (QPlainTextEdit* pane : {form->Text1(), form->Text2()}) {
        EXPECT_EQ(pane->document()->availableUndoSteps(), 0) << pane->objectName().toStdString();
        EXPECT_EQ(pane->document()->availableRedoSteps(), 0) << pane->objectName().toStdString();
    }
}

TEST_F(FormTest, OpenButtonCallsTheClientInOrder) {
    QTest::mouseClick(form->CmdOpen(), Qt::LeftButton);
    EXPECT_EQ(client->actions(), (QStringList{"ShowServerWindow i:1", "Join i:1 s:#a",
                                              "ExecScript i:1 s:/nicon s:", "ExecScript i:1 s:/active s:"}));
}

TEST_F(FormTest, Command1FollowsTheVAzivMarker) {
    form->Command1()->setEnabled(false);
    vazivRunning = true;
    form->Timer1_Timer();
    EXPECT_TRUE(form->Command1()->isEnabled());
    vazivRunning = false;
    form->Timer1_Timer();
    EXPECT_FALSE(form->Command1()->isEnabled());
    // The tray item stays available either way.
    EXPECT_TRUE(form->zevaConnectionItem()->isEnabled());
    form->zevaConnectionItem()->trigger();
    EXPECT_EQ(toggles, 1);
}

TEST_F(FormTest, TrayToggleFromEachWindowState) {
    form->show();
    form->ToggleWindow(); // normal -> minimised
    EXPECT_TRUE(form->windowState() & Qt::WindowMinimized);
    // Offscreen there is no tray: the window must stay reachable.
    EXPECT_TRUE(form->isVisible());
    form->ToggleWindow(); // minimised -> normal
    EXPECT_EQ(form->windowState(), Qt::WindowNoState);
    EXPECT_TRUE(form->isVisible());
    form->setWindowState(Qt::WindowMaximized);
    form->ToggleWindow(); // maximised -> normal
    EXPECT_EQ(form->windowState(), Qt::WindowNoState);
}

TEST(TrayActivationTest, AClickTogglesOnlyWhereNoDoubleClickCanArrive) {
    enum class Desktop { NoWatcher, WatcherWithoutHost, WatcherWithHost };
    const struct {
        Desktop desktop;
        QSystemTrayIcon::ActivationReason reason;
        bool toggles;
    } cases[] = {
        // An XEmbed tray sends a click before its double-click: only the latter toggles.
        {Desktop::NoWatcher, QSystemTrayIcon::Trigger, false},
        {Desktop::NoWatcher, QSystemTrayIcon::DoubleClick, true},
        {Desktop::WatcherWithoutHost, QSystemTrayIcon::Trigger, false},
        // A StatusNotifierItem host only ever activates.
        {Desktop::WatcherWithHost, QSystemTrayIcon::Trigger, true},
        {Desktop::WatcherWithHost, QSystemTrayIcon::DoubleClick, true},
        {Desktop::WatcherWithHost, QSystemTrayIcon::Context, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "desktop " << int(c.desktop) << ", reason " << int(c.reason));
        std::unique_ptr<FakeWatcher> watcher;
        if (c.desktop != Desktop::NoWatcher) {
            watcher = std::make_unique<FakeWatcher>(c.desktop == Desktop::WatcherWithHost);
            ASSERT_TRUE(watcher->ok());
        }
        KabeForm form{KabeHooks{}};
        form.Form_Load();
        EXPECT_EQ(form.trayActivationToggles(), c.desktop == Desktop::WatcherWithHost);
        form.show();
        emit form.trayIcon()->activated(c.reason);
        // Hidden into the tray where there is one, minimised where not.
        const bool toggled = !(form.windowState() == Qt::WindowNoState && form.isVisible());
        EXPECT_EQ(toggled, c.toggles);
        form.SetTrayIcon(QString(), wall::KabeForm::TrayChange::Delete);
    }
}

// Where minimising never reaches the program (Wayland), the file menu hides
// the window, but only into a tray that can bring it back (offscreen there
// is none; the Wayland desktop tests hide into a real one).
TEST_F(FormTest, TheMenuNeverHidesTheWindowWithoutATray) {
    form->Form_Load();
    form->show();
    QMenu* file = form->menuBar()->actions()[0]->menu();
    emit file->aboutToShow();
    EXPECT_FALSE(form->hideItem()->isEnabled());
    form->hideItem()->trigger();
    form->HideIntoTray();
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->windowState(), Qt::WindowNoState);
}

TEST_F(FormTest, RightClickOnAPaneEmptiesTheClipboard) {
    form->show();
    for (QPlainTextEdit* pane : {form->Text1(), form->Text2()}) {
        QApplication::clipboard()->setText("secret");
        QTest::mousePress(pane->viewport(), Qt::LeftButton);
        QTest::mouseRelease(pane->viewport(), Qt::LeftButton);
        EXPECT_EQ(QApplication::clipboard()->text(), "secret");
        QTest::mousePress(pane->viewport(), Qt::RightButton);
        QTest::mouseRelease(pane->viewport(), Qt::RightButton);
        EXPECT_EQ(QApplication::clipboard()->text(), QString());
    }
}

TEST_F(FormTest, EveryWayOfClosingUnloadsOnceAndTrayExitComesFirst) {
    form->show();
    QAction* popExit = form->trayMenu()->actions()[2];
    popExit->trigger();
    EXPECT_EQ(calls, (QStringList{"trayExit", "unload"}));
    form->close();
    EXPECT_EQ(calls.size(), 2);
}

#include "KabeFormTest.moc"
