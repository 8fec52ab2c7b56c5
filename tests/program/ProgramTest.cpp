// Start-up and shutdown of the whole program, in-process against kavori-sim
// on a private bus, and the real executable for what only a process shows.

#include "PlantedFolder.h"
#include "PrivateBus.h"
#include "QtPrinters.h"
#include "SimProcess.h"

#include "IniFile.h"
#include "KabeForm.h"
#include "NamedMarker.h"
#include "Platform.h"
#include "Program.h"
#include "SimControl.h"
#include "RelayMessages.h"
#include "Settings.h"
#include "ShowRequest.h"
#include "ZevaRelay.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDBusInterface>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using tolvane::test::SimProcess;

namespace {

using tolvane::test::clearSimCallLog;
using tolvane::test::simCallLog;
using tolvane::test::simControl;

// The file is truncated and written, then closed when f leaves scope. A failed open records a
// fatal failure and returns from this helper only, so the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Each test gets a fresh folder standing in for the program's own folder, with libpellum.so copied
// in as it is installed. One kavori-sim process is shared by the whole suite, so a test that stops
// it must start it again before it ends. The hooks collect the step trace, error boxes and exit
// codes in lists instead of acting on them.
class StartupTest : public testing::Test {
protected:
    // The client offers one server, net, with the own nick me, and two channels, #a and #b. The
    // tests below expect "#a@net" as the chosen channel and "me" as the own nick.
    static void SetUpTestSuite() {
        sim = new SimProcess;
        ASSERT_TRUE(sim->start("kavori-sim", {"--server", "net:me", "--channel", "net:#a", "--channel", "net:#b"}))
            << sim->error().toStdString();
    }
    // Deleting the SimProcess ends the client. AClientThatQuitsAndComesBackIsAttachedAgain stops
    // and restarts this same object, so the pointer stays valid until here.
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    // dir is a member, so each test starts with a new empty folder and no tolvane.ini or
    // member.txt from an earlier test. The call log is cleared so that the order checks see only
    // this test's calls.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The program's folder holds its library, as installed.
        ASSERT_TRUE(QFile::copy(tolvane::test::binPath("libpellum.so"), dir.filePath("libpellum.so")));
        clearSimCallLog();
    }

    // programDir makes Program use the temporary folder for its library, settings and member file.
    // exit records the code instead of ending the process, so a test can check what shutdown left
    // behind. The lambdas capture this, so the hooks must not outlive the fixture.
    app::ProgramHooks hooks() {
        app::ProgramHooks h;
        h.programDir = dir.path();
        h.trace = [this](const QString& s) { trace << s; };
        h.errorBox = [this](const QString&, const QString& text) { boxes << text; };
        h.exit = [this](int code) { exitCodes << code; };
        return h;
    }

    static SimProcess* sim;
    QTemporaryDir dir;
    // The names of the start-up steps in the order they ran;
    // RunsItsStepsInOrderAndAttachesAfterTheTray compares the whole list.
    QStringList trace;
    QStringList boxes;
    // One entry per call of the exit hook; a single shutdown is expected to give exactly {0}.
    QList<int> exitCodes;
};

SimProcess* StartupTest::sim = nullptr;

} // namespace

TEST_F(StartupTest, RunsItsStepsInOrderAndAttachesAfterTheTray) {
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    // "tray" comes before "StartInit" and "host", so the tray exists before the client is touched.
    // "shown" is the last step.
    EXPECT_EQ(trace, (QStringList{"marker", "form", "appdir", "reset", "tray", "members", "StartInit", "host",
                                  "settings", "font", "channels", "place", "shown"}));
    // Show the client, switch the six events on in their order, then read
    // the lists.
    const QStringList log = simCallLog();
    ASSERT_GE(log.size(), 8) << log.join('\n').toStdString();
    EXPECT_EQ(log.mid(0, 7), (QStringList{"Invoke 10", "Put 6 b:true", "Put 1 b:true", "Put 2 b:true", "Put 3 b:true",
                                          "Put 4 b:true", "Put 5 b:true"}));
    // The eighth entry is matched by its start only, so whatever follows "Invoke 26" in it may
    // vary.
    EXPECT_TRUE(log[7].startsWith("Invoke 26")) << log[7].toStdString();

    wall::KabeForm* f = p.form();
    EXPECT_EQ(f->LblVersion()->text(), "Ver.0.55");
    EXPECT_TRUE(f->Timer1()->isActive());
    EXPECT_EQ(f->Timer1()->interval(), 1000);
    // No VAziv marker is held in this test, so the button starts disabled.
    EXPECT_FALSE(f->Command1()->isEnabled()) << "VAziv does not run";
    EXPECT_EQ(f->CboChannel()->currentText(), "#a@net");
    EXPECT_EQ(f->trayIcon()->toolTip(), "Tolvane Ver.0.55");
    EXPECT_TRUE(f->isVisible());
    EXPECT_TRUE(marker::exists(app::kPresenceMarker));
    // ShutDown removes the presence marker and calls the exit hook exactly once, with 0.
    p.ShutDown();
    EXPECT_FALSE(marker::exists(app::kPresenceMarker));
    EXPECT_EQ(exitCodes, QList<int>{0});
}

TEST_F(StartupTest, FirstStartWithoutFilesUsesDefaultsAndShutdownWritesAllKeys) {
    {
        app::Program p(hooks());
        ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
        EXPECT_EQ(p.members().MemberCount(), 0);
        EXPECT_EQ(p.form()->Text1()->font().family(), "ＭＳ ゴシック");
        p.form()->close(); // every way of closing runs the shutdown
        EXPECT_EQ(exitCodes, QList<int>{0});
    }
    const QString ini = dir.filePath("tolvane.ini");
    ASSERT_TRUE(QFile::exists(ini));
    // This table lists what the shutdown must write when start-up found no files: the default
    // font, the colours and the address.
    const struct {
        const char* section;
        const char* key;
        const char* value; // nullptr: present, any value
    } keys[] = {{"POS", "TOP", nullptr},
                {"POS", "LEFT", nullptr},
                {"POS", "WIDTH", nullptr},
                {"POS", "HEIGHT", nullptr},
                {"FONT", "NAME", "ＭＳ ゴシック"},
                {"FONT", "SIZE", "9"},
                {"FONT", "BOLD", "False"},
                {"FONT", "ITALIC", "False"},
                {"FONT", "UNDER", "False"},
                {"FONT", "STRIKE", "False"},
                {"FONT", "COLOR", "0"},
                {"FONT", "BKCOLOR", "16777215"},
                {"CONFIG", "IP", "127.0.0.1"}};
    // Each key is read with "<missing>" as its default and at most 128 characters, so a key that
    // is present but empty still counts as written.
    app::IniFile file;
    ASSERT_TRUE(file.load(ini));
    for (const auto& k : keys) {
        const QString v =
            file.value(QString::fromUtf8(k.section), QString::fromUtf8(k.key), QStringLiteral("<missing>"), 128);
        EXPECT_NE(v, "<missing>") << k.key;
        // The four POS keys have no fixed value here because they come from the window as it was
        // placed; only their presence is checked.
        if (k.value) {
            EXPECT_EQ(v, QString::fromUtf8(k.value)) << k.key;
        }
    }
}

TEST_F(StartupTest, TrayExitKeepsTheStartupGeometry) {
    // TOP=-5 is read as "10", as the next check shows. The [Other] section is there to prove that
    // saving keeps sections it does not own.
    writeFile(dir.filePath("tolvane.ini"),
              "[POS]\r\nTOP=-5\r\nLEFT=300\r\nWIDTH=9000\r\nHEIGHT=6000\r\n[Other]\r\nkeep=me\r\n");
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    EXPECT_EQ(p.settings().PosTop, "10");
    // The window is moved after start-up, yet the file afterwards holds TOP 10 and LEFT 300. The
    // tray exit writes the geometry taken at start-up, not the moved position.
    p.form()->move(50, 60);
    // The third action of the tray menu is taken to be exit, so changing the menu's order breaks
    // this line.
    p.form()->trayMenu()->actions()[2]->trigger(); // the tray menu's exit
    EXPECT_EQ(p.ExitFromTray(), 1);
    app::IniFile file;
    ASSERT_TRUE(file.load(dir.filePath("tolvane.ini")));
    EXPECT_EQ(file.value(u"POS", u"TOP", QString(), 128), "10");
    EXPECT_EQ(file.value(u"POS", u"LEFT", QString(), 128), "300");
    EXPECT_EQ(file.value(u"POS", u"WIDTH", QString(), 128), "9000");
    EXPECT_EQ(file.value(u"POS", u"HEIGHT", QString(), 128), "6000");
    EXPECT_EQ(file.value(u"Other", u"keep", QString(), 128), "me");
}

TEST_F(StartupTest, LoadsTheMemberFileAndOpsAJoiningMember) {
    // A comment line followed by one entry. The joining nick and host below are not the same text
    // as the entry's, yet the op is still sent.
    writeFile(dir.filePath("member.txt"), "# members\r\noper,o@home.example.jp,#a\r\n");
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    EXPECT_EQ(p.members().MemberCount(), 1);
    clearSimCallLog();
    simControl("RaiseIRCEvent", {"net", 5, "operator o@work.example.jp #a"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return simCallLog().join('\n').contains("Invoke 22"); }, 5000))
        << simCallLog().join('\n').toStdString();
    // The exact call sends "/MODE #a +o operator" for channel #a.
    EXPECT_TRUE(simCallLog().contains(R"(Invoke 22 i:1 s:"#a" s:"/MODE #a +o operator")"))
        << simCallLog().join('\n').toStdString();
    p.ShutDown();
}

TEST_F(StartupTest, TheUsersOwnLineComesBackWithTheOwnNick) {
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    p.form()->Message()->setText(QStringLiteral("自分の発言"));
    QTest::keyClick(p.form()->Message(), Qt::Key_Return);
    // The input field is empty at once after Return, before the echo comes back from the client.
    EXPECT_EQ(p.form()->Message()->text(), QString());
    // The client echoes the line as a chat event with an empty nick; the
    // wall asks for the own nick and reverses the brackets.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.form()->Text1()->toPlainText().contains(">me< 自分の発言"); }, 5000))
        << p.form()->Text1()->toPlainText().toStdString();
    EXPECT_TRUE(simCallLog().contains(R"(Invoke 17 i:1 s:"$initnick" s:"")")) << simCallLog().join('\n').toStdString();
    p.ShutDown();
}

TEST_F(StartupTest, Command1AndTheTrayItemReachTheRelay) {
    app::ProgramHooks h = hooks();
    QStringList messages;
    // relayHooks swaps the relay's message output for a list, so the texts are checked without a
    // box appearing.
    h.relayHooks = [&](relay::RelayHooks& r) { r.message = [&](const QString& text) { messages << text; }; };
    app::Program p(h);
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    EXPECT_EQ(p.zevaRelay()->protocol(), 2);
    // It is enabled by hand because no VAziv marker is held, which leaves it disabled; the click
    // and the tray item then both go through the relay.
    p.form()->Command1()->setEnabled(true);
    QTest::mouseClick(p.form()->Command1(), Qt::LeftButton);
    p.form()->zevaConnectionItem()->trigger();
    // VAziv does not run: told twice, nothing connected, captions as they were.
    EXPECT_EQ(messages, (QStringList{"VAzivが起動していません。", "VAzivが起動していません。"}));
    EXPECT_EQ(p.form()->Command1()->text(), "ZEVA接続");
    EXPECT_EQ(p.form()->zevaConnectionItem()->text(), "ZEVA接続(&P)");
    EXPECT_FALSE(p.zevaRelay()->state().ZevaConnected);
    p.ShutDown();
}

TEST_F(StartupTest, Command1FollowsVAzivsMarkerAsItAppearsAndGoes) {
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    QPushButton* command1 = p.form()->Command1();
    EXPECT_FALSE(command1->isEnabled());
    // While VAziv is missing the button and the lower pane say how to start it.
    EXPECT_EQ(command1->toolTip(), relay::VAzivMissingToolTip());
    EXPECT_TRUE(command1->toolTip().contains("systemctl --user start zeva-host"));
    // The lower pane is flushed before its text is counted, so a notice that is still pending is
    // included.
    p.form()->flushPanes();
    EXPECT_EQ(p.form()->Text2()->toPlainText().count(relay::VAzivMissingNotice()), 1);
    {
        // The Holder releases the marker when the block ends, which lets the poll disable the
        // button again after the block.
        marker::Holder vaziv;
        ASSERT_TRUE(vaziv.acquire(app::kVAzivMarker));
        // The one-second poll notices within about a second.
        EXPECT_TRUE(QTest::qWaitFor([&] { return command1->isEnabled(); }, 3000));
        EXPECT_TRUE(command1->toolTip().isEmpty());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !command1->isEnabled(); }, 3000));
    EXPECT_EQ(command1->toolTip(), relay::VAzivMissingToolTip());
    p.form()->flushPanes();
    EXPECT_EQ(p.form()->Text2()->toPlainText().count(relay::VAzivMissingNotice()), 2) << "said again when it went";
    p.ShutDown();
}

TEST_F(StartupTest, WithoutTheRelaysSectionNothingConnectsAndDisconnectingForgetsIt) {
    const QString ini = dir.filePath("tolvane.ini");
    app::ProgramHooks h = hooks();
    QStringList messages;
    h.relayHooks = [&](relay::RelayHooks& r) { r.message = [&](const QString& text) { messages << text; }; };
    {
        marker::Holder vaziv; // a VAziv that holds its marker and serves nothing
        ASSERT_TRUE(vaziv.acquire(app::kVAzivMarker));
        app::Program p(h);
        ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
        // A VAziv marker is held but tolvane.ini has no relay section, so no reconnecting is
        // started.
        EXPECT_FALSE(p.zevaRelay()->reconnecting()) << "no section: nothing is tried";
        p.ShutDown();
    }
    // The shutdown of the first Program did not add a relay section.
    EXPECT_EQ(app::LoadZevaSection(ini), std::nullopt);

    // After this the section exists, so the Program below starts with a remembered choice.
    ASSERT_TRUE(app::SaveZevaSection(ini, app::ZevaSection{"2", "ONE", "RMX-KTSAMPLE"}));
    app::Program p(h);
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    // Connected (as the remembered choice would leave it); ZEVA切断 forgets.
    p.zevaRelay()->state().ZevaConnected = true;
    p.form()->Command1()->setEnabled(true);
    QTest::mouseClick(p.form()->Command1(), Qt::LeftButton);
    EXPECT_EQ(messages, QStringList{relay::DisconnectedMessage()});
    EXPECT_EQ(app::LoadZevaSection(ini), std::nullopt);
    p.ShutDown();
    EXPECT_EQ(app::LoadZevaSection(ini), std::nullopt) << "the shutdown brought it back";
    app::IniFile file;
    ASSERT_TRUE(file.load(ini));
    // The geometry keys are still written by this shutdown, next to the section that was removed.
    EXPECT_EQ(file.value(u"POS", u"WIDTH", QString(), 16), "5925") << "the settings are saved as before";
}

TEST_F(StartupTest, ASecondStartShowsTheHiddenWindowOverTheSessionBus) {
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    p.form()->hide();
    ASSERT_FALSE(p.form()->isVisible());
    // The second start: a connection of its own, as another process has.
    QDBusConnection second = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second-start");
    ASSERT_TRUE(second.isConnected());
    // Not waited for here: this copy answers from its own event loop.
    const QDBusPendingCall call = second.asyncCall(app::ShowCall("token-1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return call.isFinished(); }, 5000));
    EXPECT_FALSE(call.isError()) << call.error().message().toStdString();
    EXPECT_TRUE(p.form()->isVisible());
    EXPECT_FALSE(p.form()->isMinimized());
    p.ShutDown();
    // Once this copy has ended nobody answers, and the asking ends in time.
    QElapsedTimer t;
    t.start();
    // After ShutDown nothing serves the call, and the 2000 ms limit ends the wait; 2500 ms gives
    // slack above it.
    EXPECT_FALSE(app::AskRunningCopyToShow(second, QString(), 2000));
    EXPECT_LT(t.elapsed(), 2500);
    // Dropping the named connection lets a later test connect under the same name again.
    QDBusConnection::disconnectFromBus("second-start");
}

TEST_F(StartupTest, ASecondInstanceEndsAtOnceWithoutWindowOrTray) {
    marker::Holder first;
    // The test itself holds the marker, as a copy that is already running would.
    ASSERT_TRUE(first.acquire(app::kPresenceMarker));
    app::Program p(hooks());
    // Start-up stops at the marker step, so no form, tray or client call is made.
    EXPECT_EQ(p.StartUp(), app::Program::Start::SecondInstance);
    EXPECT_EQ(p.form(), nullptr);
    EXPECT_EQ(trace, QStringList{"marker"});
    EXPECT_TRUE(simCallLog().isEmpty()) << "the second copy talked to the client";
    // The first copy's marker stays in place.
    EXPECT_TRUE(marker::exists(app::kPresenceMarker));
}

TEST_F(StartupTest, AMissingClientIsOneClearErrorAndNoHang) {
    app::ProgramHooks h = hooks();
    // Building the automation throws as if no one owned the client's name on the bus, so start-up
    // fails before it can attach.
    h.automation = []() -> std::unique_ptr<host::Automation> {
        throw host::HostError("org.freedesktop.DBus.Error.ServiceUnknown", "no owner");
    };
    app::Program* running = nullptr;
    bool trayShownUnderTheBox = true;
    // The box callback records whether the tray icon is visible at the moment the box appears.
    // running is checked for null first, because it is set just before StartUp.
    h.errorBox = [&](const QString&, const QString& text) {
        boxes << text;
        trayShownUnderTheBox = running && running->form()->trayIcon()->isVisible();
    };
    {
        app::Program p(h);
        running = &p;
        // The result is HostUnavailable with exactly one box, which names the client's bus name
        // and the error name.
        EXPECT_EQ(p.StartUp(), app::Program::Start::HostUnavailable);
        EXPECT_FALSE(trayShownUnderTheBox) << "the tray icon outlived the start behind the box";
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_TRUE(boxes[0].contains("KAVORI.Application"));
        EXPECT_TRUE(boxes[0].contains("ServiceUnknown"));
    }
    // This check runs after p has been destroyed at the end of the block, so the marker must be
    // gone by then.
    EXPECT_FALSE(marker::exists(app::kPresenceMarker)) << "a failed start kept the marker";
}

TEST_F(StartupTest, TheSessionsEndRunsTheShutdown) {
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    // What Qt does when the session manager ends the session.
    QEvent quit(QEvent::Quit);
    // sendEvent delivers the Quit event at once, without a loop turn, so the shutdown's effects
    // can be checked on the next line.
    QCoreApplication::sendEvent(qApp, &quit);
    EXPECT_EQ(exitCodes, QList<int>{0});
    EXPECT_TRUE(trace.contains("shutdown"));
    EXPECT_TRUE(QFile::exists(dir.filePath("tolvane.ini")));
    EXPECT_FALSE(marker::exists(app::kPresenceMarker));
}

TEST_F(StartupTest, NothingOfTheProgramRunsAfterTheShutdown) {
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    p.ShutDown();
    clearSimCallLog();
    // Events are raised after ShutDown while p is still alive. The 300 ms wait gives the event
    // loop time to deliver anything that was still attached.
    simControl("RaiseIRCEvent", {"net", 5, "late l@example.jp #a"});
    simControl("RaiseMessageEvent", {"net", "#a", "late", "", QVariant::fromValue<short>(0), "too late"});
    QTest::qWait(300);
    EXPECT_TRUE(simCallLog().isEmpty()) << simCallLog().join('\n').toStdString();
    EXPECT_FALSE(p.form()->Timer1()->isActive());
    EXPECT_FALSE(p.form()->Text1()->toPlainText().contains("too late"));
    // The tray icon is hidden by the shutdown, not only by destroying p.
    EXPECT_FALSE(p.form()->trayIcon()->isVisible());
}

TEST_F(StartupTest, AClientThatQuitsAndComesBackIsAttachedAgain) {
    const QStringList simArgs = {"--server", "net:me", "--channel", "net:#a", "--channel", "net:#b"};
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    QPlainTextEdit* lower = p.form()->Text2();
    const QString gone = QStringLiteral("*** IRCクライアント (KAVORI.Application) が終了しました");
    const QString back = QStringLiteral("*** IRCクライアント (KAVORI.Application) に再接続しました");
    qint64 slowest = 0;
    // Every round adds one "gone" notice and one "back" notice, so after round n each count is
    // exactly n.
    for (int round = 1; round <= 20; ++round) {
        sim->stop();
        // Waiting for the nth notice shows that this stop was noticed before the client is started
        // again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return lower->toPlainText().count(gone) == round; }, 5000)) << round;
        // While it is gone, a line typed in is lost as any refused call.
        p.form()->Message()->setText("nobody hears this");
        QTest::keyClick(p.form()->Message(), Qt::Key_Return);

        ASSERT_TRUE(sim->start("kavori-sim", simArgs)) << sim->error().toStdString();
        QElapsedTimer sinceReturn;
        sinceReturn.start();
        // The new client raises events once the program has switched them on.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The call succeeds only once the new client has events switched on, so polling it
                // measures how long reattaching takes. Each round's text differs so that its own
                // line can be found.
                QDBusReply<bool> raised =
                    simControl("RaiseMessageEvent", {"net", "#a", "bob", "", QVariant::fromValue<short>(0),
                                                     QStringLiteral("round %1").arg(round)});
                return raised.isValid() && raised.value();
            },
            5000))
            << round;
        // The slowest reattach over all rounds is kept and printed, then bounded at 5000 ms.
        slowest = std::max(slowest, sinceReturn.elapsed());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return p.form()->Text1()->toPlainText().contains(QStringLiteral("<bob> round %1").arg(round)); },
            5000))
            << round;
        EXPECT_EQ(lower->toPlainText().count(back), round);
        EXPECT_EQ(p.form()->CboChannel()->currentText(), "#a@net");
    }
    std::printf("events flowed again at most %lld ms after the client came back\n", (long long)slowest);
    EXPECT_LT(slowest, 5000);
    EXPECT_EQ(lower->toPlainText().count(gone), 20);

    // One attachment: an event is handled once.
    simControl("RaiseMessageEvent", {"net", "#a", "bob", "", QVariant::fromValue<short>(0), "after the restarts"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.form()->Text1()->toPlainText().contains("after the restarts"); }, 5000));
    // The extra 200 ms gives a second delivery time to appear before the line is counted.
    QTest::qWait(200);
    EXPECT_EQ(p.form()->Text1()->toPlainText().count("after the restarts"), 1);
    p.ShutDown();
}

// Another user, with the program's folder open to all, plants a library,
// a member file and a link in place of the settings. None of it is used,
// and the lower pane says which file and why.
TEST_F(StartupTest, FilesPlantedInAFolderOpenToAllAreRefused) {
    if (!tolvane::test::canActAsNobody())
        GTEST_SKIP() << "needs root to act as nobody";
    tolvane::test::PlantedFolder planted;
    const QString proof = planted.proof();
    // In-process, the proof path has to be set in this process's own environment; it is removed at
    // the end of the test.
    qputenv("TOLVANE_PLANTED_PROOF", QFile::encodeName(proof));
    const QString error = planted.plant(dir.path());
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    app::ProgramHooks h = hooks();
    QStringList messages;
    h.relayHooks = [&](relay::RelayHooks& r) { r.message = [&](const QString& text) { messages << text; }; };
    app::Program p(h);
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    // The planted member.txt is not read, so there are no members.
    EXPECT_EQ(p.members().MemberCount(), 0);

    // The reason uses p.AppDir(), which is the path that appears in each notice, and ends the same
    // for all four notices.
    const QString because =
        QStringLiteral("フォルダ %1 は他のユーザーも書き込めます (モード 0777)。chmod go-w %1 で直せます")
            .arg(p.AppDir());
    QPlainTextEdit* lower = p.form()->Text2();
    for (const QString& notice : {QStringLiteral("*** libpellum.so を読み込みません (ZEVA接続は使えません): "),
                                  QStringLiteral("*** member.txt を読み込みませんでした (自動オペはしません): "),
                                  QStringLiteral("*** tolvane.ini を読み込みませんでした (既定の設定を使います): ")})
        EXPECT_TRUE(QTest::qWaitFor([&] { return lower->toPlainText().contains(notice + because); }, 5000))
            << notice.toStdString() << "\n"
            << lower->toPlainText().toStdString();

    // The planted member joins: no op. The line after it shows the JOIN was
    // handled by then.
    clearSimCallLog();
    simControl("RaiseIRCEvent", {"net", 5, tolvane::test::PlantedFolder::kPlantedJoin});
    simControl("RaiseMessageEvent", {"net", "#a", "bob", "", QVariant::fromValue<short>(0), "after the join"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.form()->Text1()->toPlainText().contains("after the join"); }, 5000));
    // No "Invoke 22" appears, so no MODE call was sent for the planted member.
    EXPECT_FALSE(simCallLog().join('\n').contains("Invoke 22")) << simCallLog().join('\n').toStdString();

    // Connecting loads no planted code; the box says why.
    p.form()->Command1()->setEnabled(true);
    QTest::mouseClick(p.form()->Command1(), Qt::LeftButton);
    // The click gives exactly one message: the text with a CR LF break, then the same reason.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QStringLiteral("libpellum.so を読み込めません。\r\n") + because);
    EXPECT_FALSE(QFile::exists(proof)) << "the planted library ran";

    p.ShutDown();
    const QString notSaved = QStringLiteral("*** tolvane.ini に設定を保存しませんでした: ") + because;
    EXPECT_TRUE(QTest::qWaitFor([&] { return lower->toPlainText().contains(notSaved); }, 5000))
        << lower->toPlainText().toStdString();
    EXPECT_EQ(planted.victimBytes(), tolvane::test::PlantedFolder::kVictimText);
    // The link is still in place after the shutdown, so the settings were not written through it.
    EXPECT_TRUE(QFileInfo(dir.filePath("tolvane.ini")).isSymLink()) << "written into a folder others can change";
    qunsetenv("TOLVANE_PLANTED_PROOF");
}

TEST_F(StartupTest, ALinkInPlaceOfTheSettingsIsReplacedByAFileAtTheEnd) {
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath("victim.txt");
    writeFile(victim, "[POS]\r\nTOP=4000\r\n");
    ASSERT_TRUE(QFile::link(victim, dir.filePath("tolvane.ini")));
    app::Program p(hooks());
    ASSERT_EQ(p.StartUp(), app::Program::Start::Running);
    // The victim says TOP=4000, yet PosTop is "10", the same value TOP=-5 gives in
    // TrayExitKeepsTheStartupGeometry.
    EXPECT_EQ(p.settings().PosTop, "10") << "read through the link";
    const QString notice =
        QStringLiteral(
            "*** tolvane.ini を読み込みませんでした (既定の設定を使います): %1/tolvane.ini はシンボリックリンクです")
            .arg(p.AppDir());
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.form()->Text2()->toPlainText().contains(notice); }, 5000))
        << p.form()->Text2()->toPlainText().toStdString();
    p.ShutDown();

    // The victim's file still holds its own bytes, so the shutdown did not write through the link.
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), "[POS]\r\nTOP=4000\r\n");
    const QFileInfo ini(dir.filePath("tolvane.ini"));
    // The shutdown left a regular file in place of the link, and that file holds the geometry.
    EXPECT_FALSE(ini.isSymLink());
    EXPECT_TRUE(ini.isFile());
    app::IniFile file;
    ASSERT_TRUE(file.load(ini.filePath()));
    EXPECT_FALSE(file.value(u"POS", u"WIDTH", QString(), 128).isEmpty());
}

// This test runs the built executable with no fixture and no kavori-sim. The bus address points at
// a socket that does not exist in the new runtime folder.
TEST(ExecutableTest, SecondCopyAndMissingClientEndAtOnce) {
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // A bus on which nobody owns the client's name.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime.filePath("nobus"));

    QProcess missing;
    missing.setProcessEnvironment(env);
    missing.start(tolvane::test::binPath("tolvane"), {});
    // Exit code 3 and a stderr line naming the client are expected once the bus cannot be reached.
    ASSERT_TRUE(missing.waitForFinished(20000)) << "hung without its client";
    EXPECT_EQ(missing.exitCode(), 3);
    EXPECT_TRUE(missing.readAllStandardError().contains("KAVORI.Application"));

    marker::Holder first; // the marker of a copy already running
    // The marker is placed through this process's environment, so XDG_RUNTIME_DIR is set here to
    // the child's runtime folder.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    ASSERT_TRUE(first.acquire(app::kPresenceMarker));
    env.remove("QT_QPA_PLATFORM");
    // If the copy tried to open this display it would fail with status 1, as
    // WithoutADisplayOneLineAndStatusOne shows; a status of 0 shows it ended at the marker step
    // first.
    env.insert("DISPLAY", ":987"); // no such display: the copy must not even try it
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(tolvane::test::binPath("tolvane"), {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // No bus here: it says in one line that the running copy did not answer.
    const QByteArray said = second.readAllStandardOutput();
    EXPECT_EQ(said.count('\n'), 1) << said.toStdString();
    EXPECT_TRUE(said.startsWith("tolvane: already running;")) << said.toStdString();
    EXPECT_TRUE(second.readAllStandardError().isEmpty());
}

TEST(PlatformTest, FileExistsAndResolveLongPath) {
    QTemporaryDir d;
    writeFile(d.filePath("plain.txt"), "x");
    writeFile(d.filePath(".hidden"), "x");
    QDir(d.path()).mkdir("sub");
    QFile::link(d.filePath("sub"), d.filePath("link"));
    struct {
        QString path;
        bool exists;
    } rows[] = {{d.filePath("plain.txt"), true}, {d.filePath("plain.txt/"), true}, {d.filePath(".hidden"), false},
                {d.filePath("sub"), false},      {d.filePath("none"), false},      {QString(), false}};
    for (const auto& r : rows)
        EXPECT_EQ(app::FileExists(r.path), r.exists) << r.path.toStdString();

    // real is the canonical form of the temporary folder; the two results below are compared
    // against it.
    const QString real = app::ResolveLongPath(d.path());
    // A link to a folder resolves to the folder's real path, and a trailing slash is dropped.
    EXPECT_EQ(app::ResolveLongPath(d.filePath("link")), real + "/sub");
    EXPECT_EQ(app::ResolveLongPath(d.filePath("sub") + "/"), real + "/sub");
    // Both a missing path and a path to a plain file give an empty string.
    EXPECT_EQ(app::ResolveLongPath(d.filePath("none/deeper")), QString());
    EXPECT_EQ(app::ResolveLongPath(d.filePath("plain.txt")), QString());
}
