// The connection dialog as the user sees it, offscreen: its controls, the
// clicks that change the relay state, and the modal dialog and message box
// the relay shows through its widget hooks.

#include "FrmZEVA.h"
#include "QtPrinters.h"
#include "RelayDialogs.h"
#include "RelayMessages.h"
#include "ZevaRelay.h"
#include "CaseName.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>

namespace {

using tolvane::test::PrintTo;

using relay::ConnectChoice;
using relay::FrmZEVA;
using relay::RelayState;

// Builds a state with one script per code, with ETags "E0", "E1" and so on. {"OTHER",
// "RMX-KTSAMPLE"} becomes E0/OTHER and E1/RMX-KTSAMPLE, with ScriptCount 2. The combo box later
// lists these as "E0 OTHER" and "E1 RMX-KTSAMPLE".
RelayState stateWith(const std::vector<QString>& codes, qint16 protocol = 2) {
    RelayState s;
    s.ZevaProtocol = protocol;
    for (size_t i = 0; i < codes.size(); ++i)
        s.ScriptList[i] = {QStringLiteral("E%1").arg(i), codes[i]};
    s.ScriptCount = qint16(codes.size());
    return s;
}

template <typename W>
W* child(QWidget& dialog, const char* name) {
    // A missing widget is recorded as a failure under its name, and null is still returned.
    // Callers that go on to use the widget rely on this message or on their own ASSERT.
    W* w = dialog.findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// ---------------------------------------------------------------- controls

struct ControlCase {
    const char* name;
    // This is the objectName of the widget's direct parent, so a control placed in the wrong frame
    // fails even if its geometry matches.
    const char* parent;
    // Null for the combo box, which has no caption to compare.
    const char* property; // the caption's property
    QString caption;
    QRect pixels; // twips / 15
};

// clang-format off
const ControlCase kControls[] = {
    {"Option3", "FrmZEVA", "text", QStringLiteral("『KTW2』に対応したすべての付箋に接続"), {12, 28, 265, 13}},
    {"Option4", "FrmZEVA", "text", QStringLiteral("接続するスクリプトを選択"), {12, 44, 265, 17}},
    {"Frame2", "FrmZEVA", "title", QString(), {8, 72, 437, 117}},
    {"Label1", "Frame2", "text", QStringLiteral("接続するスクリプトを選択してください。"), {12, 12, 261, 17}},
    {"CboTarget", "Frame2", nullptr, QString(), {8, 24, 425, 20}},
    {"Frame1", "Frame2", "title", QStringLiteral("接続プロトコル"), {8, 48, 329, 61}},
    {"Option1", "Frame1", "text", QStringLiteral("『KTW2』で接続(KTW/2.0 対応スクリプトのみ)"), {20, 20, 293, 13}},
    {"Option2", "Frame1", "text", QStringLiteral("『KTW』で接続"), {20, 36, 185, 13}},
    {"CmdConnect", "FrmZEVA", "text", QStringLiteral("接続"), {360, 12, 81, 25}},
    {"CmdCancel", "FrmZEVA", "text", QStringLiteral("ｷｬﾝｾﾙ"), {360, 40, 81, 25}},
};
// clang-format on

class ControlTest : public testing::TestWithParam<ControlCase> {};

TEST_P(ControlTest, CaptionPlaceAndContainer) {
    const ControlCase& c = GetParam();
    // The state is built without a protocol argument, so it starts at protocol 2. Only the layout
    // is under test here.
    RelayState state = stateWith({"OTHER"});
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);

    QWidget* w = child<QWidget>(dialog, c.name);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->parentWidget(), nullptr);
    EXPECT_EQ(w->parentWidget()->objectName(), QLatin1String(c.parent));
    EXPECT_EQ(w->geometry(), c.pixels);
    if (c.property) {
        EXPECT_EQ(w->property(c.property).toString(), c.caption);
    }
}

INSTANTIATE_TEST_SUITE_P(Controls, ControlTest, testing::ValuesIn(kControls),
                         [](const testing::TestParamInfo<ControlCase>& i) { return std::string(i.param.name); });

// The state starts at protocol 1. Opening the dialog checks Option1 and writes protocol 2 into the
// state, as the last assertion shows.
TEST(FrmZEVATest, OpensAsAModalWindowWithAllScriptsChosen) {
    RelayState state = stateWith({"OTHER", "RMX-KTSAMPLE"}, 1);
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);

    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("スクリプトへの接続"));
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.size(), QSize(457, 199));
    EXPECT_EQ(dialog.font().family(), QStringLiteral("ＭＳ ゴシック"));
    EXPECT_EQ(dialog.font().pointSize(), 9);
    EXPECT_TRUE(child<QRadioButton>(dialog, "Option3")->isChecked());
    EXPECT_FALSE(child<QRadioButton>(dialog, "Option4")->isChecked());
    EXPECT_TRUE(child<QRadioButton>(dialog, "Option1")->isChecked());
    EXPECT_TRUE(child<QGroupBox>(dialog, "Frame2")->isHidden());
    auto* cbo = child<QComboBox>(dialog, "CboTarget");
    ASSERT_EQ(cbo->count(), 2);
    EXPECT_EQ(cbo->itemText(0), QStringLiteral("E0 OTHER"));
    EXPECT_EQ(cbo->itemText(1), QStringLiteral("E1 RMX-KTSAMPLE"));
    EXPECT_EQ(cbo->currentIndex(), 0);
    EXPECT_EQ(state.ZevaProtocol, 2) << "opening applies Option1, the protocol it shows";
}

// The lower-case code still leads to Option2 and protocol 1, so the check on this script's code
// does not depend on letter case.
TEST(FrmZEVATest, OpensWithKtwChosenForALowerCaseLunoScript) {
    RelayState state = stateWith({"pe-luno-001"}, 2);
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);
    EXPECT_TRUE(child<QRadioButton>(dialog, "Option2")->isChecked());
    EXPECT_FALSE(child<QRadioButton>(dialog, "Option1")->isChecked());
    EXPECT_EQ(state.ZevaProtocol, 1);
}

// ---------------------------------------------------------------- the user's clicks

enum class Do { Option1, Option2, Option3, Option4, NextScript, Connect, Cancel, CloseBox };

struct ClickCase {
    const char* name;
    std::vector<QString> codes;
    std::vector<Do> steps;
    // Any value of 0 or more is compared with QDialog::result() once the dialog has closed.
    int result; // -1: still open
    bool connected;
    // "keep" means the action left the preset value alone, and an empty string means it was
    // cleared. See the preset in ChangesTheRelayState.
    QString targetETag;
    QString targetScript;
    qint16 protocol;
    const char* protocolButton;
    bool frame2;
};

// clang-format off
const ClickCase kClicks[] = {
    {"ConnectRightAwayIsBroadcast", {"OTHER"}, {Do::Connect}, QDialog::Accepted, true, "", "", 2, "Option1", false},
    {"Option4ShowsFrame2", {"OTHER"}, {Do::Option4}, -1, false, "keep", "keep", 2, "Option1", true},
    {"Option3HidesItAgain", {"OTHER"}, {Do::Option4, Do::Option3}, -1, false, "keep", "keep", 2, "Option1", false},
    {"Option2AtOnceThenCancel", {"OTHER"}, {Do::Option4, Do::Option2, Do::Cancel}, QDialog::Rejected, false, "", "", 1,
     "Option2", true},
    {"SoleanChosenAfterOption2Connects", {"OTHER", "RMX-SOLEAN-GP"},
     {Do::Option4, Do::Option2, Do::NextScript, Do::Connect}, QDialog::Accepted, true, "E1", "RMX-SOLEAN-GP", 2,
     "Option1", true},
    {"LunoChosenSwitchesToKtw", {"OTHER", "Pe-Luno-001"}, {Do::Option4, Do::NextScript}, -1, false, "keep", "keep", 1,
     "Option2", true},
    {"Option1AfterLunoConnectsKtw2", {"OTHER", "PE-LUNO-001"}, {Do::Option4, Do::NextScript, Do::Option1, Do::Connect},
     QDialog::Accepted, true, "E1", "PE-LUNO-001", 2, "Option1", true},
    {"CloseBoxTouchesNothing", {"OTHER"}, {Do::Option4, Do::Option2, Do::CloseBox}, QDialog::Rejected, false, "keep",
     "keep", 1, "Option2", true},
};
// clang-format on

class ClickTest : public testing::TestWithParam<ClickCase> {};

TEST_P(ClickTest, ChangesTheRelayState) {
    const ClickCase& c = GetParam();
    // Every case starts at protocol 2, so any other protocol it expects must have been set by a
    // click.
    RelayState state = stateWith(c.codes, 2);
    // What the relay would have cleared; shows which action touches them.
    state.TargetETag = state.TargetScript = QStringLiteral("keep");
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);
    dialog.show();
    // The dialog must be exposed before the simulated mouse and key events can reach its widgets.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    for (Do d : c.steps) {
        switch (d) {
        case Do::Option1: QTest::mouseClick(child<QRadioButton>(dialog, "Option1"), Qt::LeftButton); break;
        case Do::Option2: QTest::mouseClick(child<QRadioButton>(dialog, "Option2"), Qt::LeftButton); break;
        case Do::Option3: QTest::mouseClick(child<QRadioButton>(dialog, "Option3"), Qt::LeftButton); break;
        case Do::Option4: QTest::mouseClick(child<QRadioButton>(dialog, "Option4"), Qt::LeftButton); break;
        // The selection moves with a Down key on the focused combo box, as a user would move it,
        // rather than by setting the index directly.
        case Do::NextScript: {
            auto* cbo = child<QComboBox>(dialog, "CboTarget");
            cbo->setFocus();
            QTest::keyClick(cbo, Qt::Key_Down);
            break;
        }
        case Do::Connect: QTest::mouseClick(child<QPushButton>(dialog, "CmdConnect"), Qt::LeftButton); break;
        case Do::Cancel: QTest::mouseClick(child<QPushButton>(dialog, "CmdCancel"), Qt::LeftButton); break;
        // close() goes through the window's close path, like the title-bar close box. The cases
        // expect Rejected with the targets untouched.
        case Do::CloseBox: dialog.close(); break;
        }
    }

    // -1 means no step should have closed the dialog, so both the widget and the choice must still
    // report it open.
    if (c.result < 0) {
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(choice.closed());
    } else {
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), c.result);
    }
    EXPECT_EQ(state.ZevaConnected, c.connected);
    EXPECT_EQ(state.TargetETag, c.targetETag);
    EXPECT_EQ(state.TargetScript, c.targetScript);
    EXPECT_EQ(state.ZevaProtocol, c.protocol);
    // The checked protocol button must match the state's protocol after every sequence, including
    // ones that changed it indirectly.
    EXPECT_TRUE(child<QRadioButton>(dialog, c.protocolButton)->isChecked());
    EXPECT_EQ(!child<QGroupBox>(dialog, "Frame2")->isHidden(), c.frame2);
}

INSTANTIATE_TEST_SUITE_P(Clicks, ClickTest, testing::ValuesIn(kClicks),
                         [](const testing::TestParamInfo<ClickCase>& i) { return std::string(i.param.name); });

// Shows the dialog and waits until it is exposed, so that clicks reach it, then returns the named
// radio button.
QRadioButton* opened(FrmZEVA& dialog, const char* name) {
    dialog.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    return child<QRadioButton>(dialog, name);
}

// A click on the option already selected applies its effect too.
TEST(FrmZEVATest, ClickOnTheSelectedOption1AppliesItAgain) {
    RelayState state = stateWith({"OTHER"}, 2);
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);
    QRadioButton* option1 = opened(dialog, "Option1");
    ASSERT_TRUE(option1->isChecked());
    // The state is changed behind the dialog's back. Only a handler that runs on a click of an
    // already checked button can restore 2.
    state.ZevaProtocol = 1; // however it came there: the button shows KTW2

    // Clicking a checked auto-exclusive radio button leaves it checked and does not toggle it. The
    // expected protocol therefore has to come from the dialog reacting to the click itself.
    QTest::mouseClick(option1, Qt::LeftButton);

    EXPECT_TRUE(option1->isChecked());
    EXPECT_EQ(state.ZevaProtocol, 2);
}

TEST(FrmZEVATest, ClickOnTheSelectedOption2AppliesItAgain) {
    RelayState state = stateWith({"PE-LUNO-001"}, 2);
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);
    QTest::mouseClick(opened(dialog, "Option4"), Qt::LeftButton);
    QRadioButton* option2 = child<QRadioButton>(dialog, "Option2");
    ASSERT_TRUE(option2->isChecked());
    state.ZevaProtocol = 2;

    QTest::mouseClick(option2, Qt::LeftButton);

    EXPECT_TRUE(option2->isChecked());
    EXPECT_EQ(state.ZevaProtocol, 1);
}

TEST(FrmZEVATest, ArrowKeysBetweenTheOptionsClickThem) {
    RelayState state = stateWith({"OTHER"}, 2);
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);
    QTest::mouseClick(opened(dialog, "Option4"), Qt::LeftButton);
    QRadioButton* option1 = child<QRadioButton>(dialog, "Option1");
    // Arrow keys move the check between the auto-exclusive buttons in Frame1. Down from Option1
    // checks Option2 (protocol 1), and Up checks Option1 again (protocol 2).
    option1->setFocus();

    QTest::keyClick(option1, Qt::Key_Down);
    EXPECT_TRUE(child<QRadioButton>(dialog, "Option2")->isChecked());
    EXPECT_EQ(state.ZevaProtocol, 1);

    QTest::keyClick(child<QRadioButton>(dialog, "Option2"), Qt::Key_Up);
    EXPECT_TRUE(option1->isChecked());
    EXPECT_EQ(state.ZevaProtocol, 2);
}

// The earlier attempt left KTW behind (Option2, then cancelled): the dialog
// opens showing KTW2, and connecting uses KTW2.
TEST(FrmZEVATest, ReopenedAfterKtwWasLeftBehindShowsAndUsesKtw2) {
    RelayState state = stateWith({"OTHER"}, 2);
    {
        ConnectChoice choice(state);
        choice.fill();
        FrmZEVA dialog(choice);
        QTest::mouseClick(opened(dialog, "Option4"), Qt::LeftButton);
        QTest::mouseClick(child<QRadioButton>(dialog, "Option2"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(dialog, "CmdCancel"), Qt::LeftButton);
        ASSERT_EQ(state.ZevaProtocol, 1);
    }
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);
    QRadioButton* option1 = opened(dialog, "Option1");
    EXPECT_TRUE(option1->isChecked());
    EXPECT_EQ(state.ZevaProtocol, 2);
    QTest::mouseClick(child<QRadioButton>(dialog, "Option4"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(dialog, "CmdConnect"), Qt::LeftButton);
    EXPECT_TRUE(state.ZevaConnected);
    EXPECT_EQ(state.ZevaProtocol, 2);
}

// PE-LUNO-001 listed first is selected at opening (KTW); connecting to all
// scripts still relays KTW2 lines.
TEST(FrmZEVATest, BroadcastWithLunoFirstConnectsWithKtw2) {
    RelayState state = stateWith({"PE-LUNO-001", "OTHER"}, 2);
    ConnectChoice choice(state);
    choice.fill();
    FrmZEVA dialog(choice);
    EXPECT_TRUE(opened(dialog, "Option2")->isChecked());
    EXPECT_EQ(state.ZevaProtocol, 1);

    // Option3 is still checked, so this is a connection to all scripts. It leaves the state in
    // broadcast mode at protocol 2 and moves the button back to Option1.
    QTest::mouseClick(child<QPushButton>(dialog, "CmdConnect"), Qt::LeftButton);

    EXPECT_TRUE(state.ZevaConnected);
    EXPECT_FALSE(state.singleMode());
    EXPECT_EQ(state.ZevaProtocol, 2);
    EXPECT_EQ(state.payloadProtocol(), 2);
    EXPECT_TRUE(child<QRadioButton>(dialog, "Option1")->isChecked());
}

// ---------------------------------------------------------------- modal flow

// Hands each modal window that opens to the next step, in order. A window
// still open when the time is up is closed, so a test fails instead of
// hanging in its modal loop.
class ModalDriver {
public:
    using Step = std::function<void(QWidget*)>;

    // The deadline starts when the driver is built and is not reset for each window. The driver
    // must therefore exist before the call that opens the modal windows.
    explicit ModalDriver(std::deque<Step> steps, int timeoutMs = 10000)
        : m_steps(std::move(steps)), m_deadline(timeoutMs) {
        // The timer fires inside whatever event loop is running, including a modal dialog's nested
        // loop. That is how the steps run while the code under test is blocked.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start(10);
    }

    bool allDone() const { return m_steps.empty(); }

private:
    void poll() {
        QWidget* w = QApplication::activeModalWidget();
        // m_handled stops a window that is still showing from being given a second step. Because
        // it is a QPointer, it becomes null once that window is destroyed.
        if (w && w != m_handled && w->isVisible() && !m_steps.empty()) {
            m_handled = w;
            Step step = std::move(m_steps.front());
            m_steps.pop_front();
            step(w);
        } else if (w && m_deadline.hasExpired()) {
            ADD_FAILURE() << "modal window left open: " << w->objectName().toStdString();
            w->close();
        }
    }

    std::deque<Step> m_steps;
    QDeadlineTimer m_deadline;
    QTimer m_timer;
    QPointer<QWidget> m_handled;
};

// Answers GetList with a fixed list; sends are not expected here.
class ListOnlyPellum final : public relay::PellumApi {
public:
    // Every request gets the same reply: one script with ETag 12AB and code RMX-KTSAMPLE. The
    // success message checked below is built from these.
    std::optional<qint32> GetList(const char*, char* reply, QString*) override {
        std::strcpy(reply, "ETag: 12AB , RMX-KTSAMPLE\r\nConnection: close\r\n");
        return 0;
    }
    std::optional<qint32> Send(const char*, const char*, char*, QString*) override { return 0; }
    bool bindSend(QString*) override { return true; }
};

struct Box {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
};

// The returned step keeps a reference to seen, so the Box must outlive the driver's use of it.
// Inside the lambda, an ASSERT only leaves the lambda. A box that is left open is then closed by
// the driver's deadline.
ModalDriver::Step answerBox(Box& seen) {
    return [&seen](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << "expected a message box, got " << w->metaObject()->className();
        seen = {box->windowTitle(), box->text(), box->textFormat()};
        ASSERT_NE(box->button(QMessageBox::Ok), nullptr);
        box->button(QMessageBox::Ok)->click();
    };
}

TEST(RelayWidgetHooksTest, ConnectThroughTheRealDialogAndMessageBox) {
    QWidget window;
    // The widget hooks open the relay's dialogs with window as their parent, which the first step
    // checks. The captions hook is replaced only to capture the first caption.
    relay::RelayHooks hooks = relay::WidgetRelayHooks(&window);
    QString command1;
    hooks.captions = [&](const QString& c1, const QString&) { command1 = c1; };
    relay::ZevaRelay relay(std::move(hooks), std::make_unique<ListOnlyPellum>());

    Box box;
    // The steps take the windows in the order they open. First comes the connection dialog: pick
    // one script, which is the only one listed, and connect. Then comes the success message box,
    // whose contents are recorded and answered with OK.
    ModalDriver driver({
        [&window](QWidget* w) {
            ASSERT_EQ(w->objectName(), QStringLiteral("FrmZEVA"));
            EXPECT_EQ(w->parentWidget(), &window);
            QTest::mouseClick(w->findChild<QRadioButton*>(QStringLiteral("Option4")), Qt::LeftButton);
            QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("CmdConnect")), Qt::LeftButton);
        },
        answerBox(box),
    });
    // This call blocks in each modal loop in turn and returns only after both windows have closed,
    // so the checks below see the final state.
    relay.ToggleZevaConnection();

    EXPECT_TRUE(driver.allDone());
    EXPECT_TRUE(relay.state().ZevaConnected);
    EXPECT_EQ(relay.state().TargetScript, QStringLiteral("RMX-KTSAMPLE"));
    EXPECT_EQ(command1, QStringLiteral("ZEVA切断"));
    EXPECT_EQ(box.title, QStringLiteral("Tolvane"));
    EXPECT_EQ(box.text, QStringLiteral("スクリプトへの接続に成功しました。\n\nETag: 12AB\nScriptCode: RMX-KTSAMPLE"));
}

TEST(RelayWidgetHooksTest, MessageBoxShowsMarkupAsPlainText) {
    Box box;
    ModalDriver driver({answerBox(box)});
    // No parent is given. The expected text shows that CR LF becomes LF and that the tags stay as
    // literal characters under PlainText.
    relay::ShowRelayMessage(nullptr, QStringLiteral("<b>ETag</b>\r\nx"));
    EXPECT_TRUE(driver.allDone());
    EXPECT_EQ(box.format, Qt::PlainText);
    EXPECT_EQ(box.text, QStringLiteral("<b>ETag</b>\nx"));
}

} // namespace
