// The real program on real desktops under Xvfb: with and without a window
// manager (openbox, xfwm4), with an XEmbed tray (trayer) and with a
// StatusNotifierItem tray (xfce4-panel's status tray), against kavori-sim on
// a private bus. What is checked is what the desktop shows (xwininfo, xprop)
// and what the program writes to tolvane.ini.

#include "KavoriSimEnvironment.h"
#include "PrivateBus.h"
#include "QtPrinters.h"
#include "SimProcess.h"
#include "XSession.h"

#include "IniFile.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <iostream>

using tolvane::test::SimProcess;
using tolvane::test::XSession;
using Wm = XSession::Wm;
using Tray = XSession::Tray;

namespace {

// tolvane.ini stores twips: TOP=1500 is 1500 / 15 = 100 px.
constexpr int kTwips = 15; // per pixel
// The number of hide-and-restore rounds in each tray test; the printed figures read "restored N of
// kRounds".
constexpr int kRounds = 6;

// Formats a rectangle as "x,y wxh", for example "200,100 500x400", for failure messages.
std::string str(const QRect& r) {
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// tolvane in a folder of its own (as installed), on the given desktop.
class Tolvane {
public:
    // Only a reference to the session is kept, so the XSession must outlive this object; in the
    // tests it is the fixture's member x.
    explicit Tolvane(const XSession& x) : m_x(x) {}
    // A program still running when the test ends, for example after a failed ASSERT, is killed,
    // with up to 3 s to finish.
    ~Tolvane() {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(3000);
        }
    }

    // Copies the program and its library into the temporary folder and adds owner execute; it
    // returns false at the first copy or permission failure.
    bool install() {
        for (const char* f : {"tolvane", "libpellum.so"}) {
            const QString to = m_dir.filePath(f);
            if (!QFile::copy(tolvane::test::binPath(f), to) ||
                !QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner))
                return false;
        }
        return true;
    }

    // Writes a new tolvane.ini holding only a [POS] section, with CRLF line ends and twip values,
    // and replaces any earlier file.
    void writePos(int top, int left, int width, int height) {
        QFile ini(m_dir.filePath("tolvane.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QString("[POS]\r\nTOP=%1\r\nLEFT=%2\r\nWIDTH=%3\r\nHEIGHT=%4\r\n")
                      .arg(top)
                      .arg(left)
                      .arg(width)
                      .arg(height)
                      .toUtf8());
    }

    // TOP, LEFT, WIDTH, HEIGHT as saved, in pixels, as a rectangle.
    QRect savedRect() const {
        // With no ini it returns an empty QRect; otherwise each value is divided by kTwips with
        // integer division, so LEFT=3000 becomes x = 200.
        app::IniFile ini;
        if (!ini.load(m_dir.filePath("tolvane.ini")))
            return QRect();
        const auto v = [&](const char16_t* key) { return ini.value(u"POS", key, {}, 16).toInt(); };
        return QRect(v(u"LEFT") / kTwips, v(u"TOP") / kTwips, v(u"WIDTH") / kTwips, v(u"HEIGHT") / kTwips);
    }
    // Returns the stored strings in LEFT TOP WIDTH HEIGHT order, so the check compares the exact
    // text rather than pixels after division.
    QString savedTexts() const {
        app::IniFile ini;
        if (!ini.load(m_dir.filePath("tolvane.ini")))
            return QString();
        QStringList t;
        for (const char16_t* key : {u"LEFT", u"TOP", u"WIDTH", u"HEIGHT"})
            t << QString::fromUtf16(key) + "=" + ini.value(u"POS", key, {}, 16);
        return t.join(' ');
    }

    // Started and shown; with a window manager, framed.
    bool start(bool framed) {
        // The program runs with the session's environment, and its output is forwarded into the
        // test's own log.
        m_proc.setProcessEnvironment(m_x.environment());
        m_proc.setProcessChannelMode(QProcess::ForwardedChannels);
        m_proc.start(m_dir.filePath("tolvane"), {});
        if (!m_proc.waitForStarted(5000))
            return false;
        // m_window is assigned inside the wait, so once the wait succeeds it holds the id of the
        // window titled exactly Tolvane.
        if (!QTest::qWaitFor([&] { return (m_window = m_x.findWindow("^Tolvane$", true)) != 0; }, 20000))
            return false;
        // Without a window manager there is no frame or WM_STATE to wait for, so an unframed start
        // succeeds as soon as the window exists.
        return !framed ||
               QTest::qWaitFor([&] { return m_x.hasFrame(m_window) && m_x.wmState(m_window) == "Normal"; }, 10000);
    }

    // 終了(&X) of the file menu, with the keyboard.
    bool exitFromFileMenu() {
        // Up to three tries while the program runs: activate, focus, then alt+f and x 150 ms
        // apart; if it has not ended within 5 s, two Escapes close any open menu before the next
        // try.
        for (int attempt = 0; attempt < 3 && m_proc.state() != QProcess::NotRunning; ++attempt) {
            m_x.run("xdotool", {"windowactivate", "--sync", QString::number(m_window)});
            m_x.run("xdotool", {"windowfocus", "--sync", QString::number(m_window)});
            m_x.run("xdotool", {"key", "--clearmodifiers", "--delay", "150", "alt+f", "x"});
            if (m_proc.waitForFinished(5000))
                break;
            m_x.run("xdotool", {"key", "Escape", "Escape"});
        }
        // Succeeds only on a normal exit with code 0; a program still running after three tries
        // gives false.
        return m_proc.state() == QProcess::NotRunning && m_proc.exitStatus() == QProcess::NormalExit &&
               m_proc.exitCode() == 0;
    }

    qulonglong window() const { return m_window; }
    QString dir() const { return m_dir.path(); }

private:
    const XSession& m_x;
    QTemporaryDir m_dir;
    QProcess m_proc;
    qulonglong m_window = 0;
};

// One desktop per test.
class DesktopTest : public testing::Test {
protected:
    // A missing desktop program skips the test instead of failing it; kavori-sim must already be
    // running from the global environment.
    void bringUp(Wm wm, Tray tray) {
        const QString missing = XSession::missingProgram(wm, tray);
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed (scripts/deps.sh installs it)";
        const SimProcess* kavori = tolvane::test::KavoriSimEnvironment::sim();
        ASSERT_TRUE(kavori && kavori->running()) << "kavori-sim is not running";
        ASSERT_TRUE(x.start(wm, tray)) << x.error().toStdString();
    }

    // Shown, not minimised, and the window the user works in.
    bool shownAndActive(qulonglong w) const {
        // All four conditions must hold: a window that is viewable but not active does not count
        // as restored.
        return x.isViewable(w) && x.wmState(w) == "Normal" && !x.netWmHidden(w) && x.activeWindow() == w;
    }

    XSession x;
};

// --- The window keeps its size and place from run to run -------------------

class GeometryTest : public DesktopTest, public testing::WithParamInterface<Wm> {
protected:
    void SetUp() override { bringUp(GetParam(), Tray::None); }
    // Wm::None has no frame to wait for.
    bool framed() const { return GetParam() != Wm::None; }
};

TEST_P(GeometryTest, AnUntouchedWindowKeepsItsPlaceAndSizeFromRunToRun) {
    Tolvane t(x);
    ASSERT_TRUE(t.install());
    t.writePos(1500, 3000, 7500, 6000); // 100 px down, 200 px right, 500 x 400 px outside
    // The ini written above, in pixels: LEFT 3000/15 = 200, TOP 1500/15 = 100, 7500/15 = 500,
    // 6000/15 = 400.
    const QRect stored(200, 100, 500, 400);
    // Each run starts from the ini the previous exit wrote, so the exact text has to survive three
    // save-and-load cycles.
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(t.start(framed()));
        // The desktop shows the stored outer rectangle, frame included.
        EXPECT_TRUE(QTest::qWaitFor([&] { return x.outerGeometry(t.window()) == stored; }, 5000))
            << str(x.outerGeometry(t.window()));
        ASSERT_TRUE(t.exitFromFileMenu());
        // The saved figures are printed before the check, so they appear whether it passes or not.
        std::cout << "[ figures  ] " << XSession::name(GetParam()).toStdString() << " run " << run << ": "
                  << t.savedTexts().toStdString() << std::endl;
        EXPECT_EQ(t.savedTexts(), "LEFT=3000 TOP=1500 WIDTH=7500 HEIGHT=6000");
    }
}

TEST_P(GeometryTest, AMovedAndResizedWindowIsSavedAsMovedAndResized) {
    Tolvane t(x);
    ASSERT_TRUE(t.install());
    t.writePos(1500, 3000, 7500, 6000);
    ASSERT_TRUE(t.start(framed()));
    const QRect placed(200, 100, 500, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return x.outerGeometry(t.window()) == placed; }, 5000))
        << str(x.outerGeometry(t.window()));
    const QString w = QString::number(t.window());
    // The window is resized first and then moved, each with --sync.
    x.run("xdotool", {"windowsize", "--sync", w, "560", "430"});
    x.run("xdotool", {"windowmove", "--sync", w, "130", "90"});
    QRect moved;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            moved = x.outerGeometry(t.window());
            // Waits until both the position and the size differ from placed; the last rectangle
            // read is kept in moved for the later comparisons.
            return moved.isValid() && moved.topLeft() != placed.topLeft() && moved.size() != placed.size();
        },
        5000))
        << str(moved);
    ASSERT_TRUE(t.exitFromFileMenu());
    // The comparison is in pixels, after savedRect divides the twips.
    EXPECT_EQ(t.savedRect(), moved) << str(t.savedRect()) << " saved, the desktop showed " << str(moved);

    // And the next start shows it there again.
    ASSERT_TRUE(t.start(framed()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return x.outerGeometry(t.window()) == moved; }, 5000))
        << str(x.outerGeometry(t.window())) << " instead of " << str(moved);
    ASSERT_TRUE(t.exitFromFileMenu());
    EXPECT_EQ(t.savedRect(), moved);
}

// Each test is named after its window manager through XSession::name.
INSTANTIATE_TEST_SUITE_P(WindowManagers, GeometryTest, testing::Values(Wm::None, Wm::Openbox, Wm::Xfwm4),
                         [](const auto& info) { return XSession::name(info.param).toStdString(); });

// --- An XEmbed tray brings the window back every time ----------------------

class XEmbedTrayTest : public DesktopTest, public testing::WithParamInterface<Wm> {
protected:
    void SetUp() override { bringUp(GetParam(), Tray::XEmbed); }

    // Two presses of button 1, 60 ms apart, at the tray icon's centre; the test fails if the icon
    // cannot be found.
    void doubleClickIcon() {
        int ix = 0, iy = 0;
        ASSERT_TRUE(x.trayIconCentre(ix, iy));
        x.run("xdotool",
              {"mousemove", QString::number(ix), QString::number(iy), "click", "--repeat", "2", "--delay", "60", "1"});
    }
};

// A round that fails to hide ends the test; a round that fails to restore is counted, and the test
// waits for the window to become viewable so the next round can start.
TEST_P(XEmbedTrayTest, EachDoubleClickHidesOrRestoresTheWindow) {
    Tolvane t(x);
    ASSERT_TRUE(t.install());
    ASSERT_TRUE(t.start(true));
    const qulonglong w = t.window();
    int restored = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        doubleClickIcon();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !x.isViewable(w); }, 5000)) << "not hidden";
        doubleClickIcon();
        const bool back = QTest::qWaitFor([&] { return shownAndActive(w); }, 5000);
        EXPECT_TRUE(back) << "viewable " << x.isViewable(w) << ", WM_STATE " << x.wmState(w).toStdString()
                          << ", hidden " << x.netWmHidden(w) << ", active " << (x.activeWindow() == w);
        // The bool adds 1 or 0 to the count.
        restored += back;
        if (!back) { // the next round needs it shown
            ASSERT_TRUE(QTest::qWaitFor([&] { return x.isViewable(w); }, 5000));
        }
    }
    std::cout << "[ figures  ] XEmbed tray, " << XSession::name(GetParam()).toStdString() << ": restored " << restored
              << " of " << kRounds << std::endl;
}

TEST_P(XEmbedTrayTest, AWindowMinimisedByTheWindowManagerComesBackFromTheTray) {
    Tolvane t(x);
    ASSERT_TRUE(t.install());
    ASSERT_TRUE(t.start(true));
    const qulonglong w = t.window();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // The window manager minimises the window; the wait that follows expects the program to
        // hide it, leaving it not viewable and no longer Iconic.
        x.run("xdotool", {"windowminimize", "--sync", QString::number(w)});
        // Minimised means hidden: only the tray icon is left.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !x.isViewable(w) && x.wmState(w) != "Iconic"; }, 5000))
            << "WM_STATE " << x.wmState(w).toStdString();
        doubleClickIcon();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownAndActive(w); }, 5000))
            << "viewable " << x.isViewable(w) << ", WM_STATE " << x.wmState(w).toStdString();
    }
}

// A second copy is started in the same folder and environment while the first one's window is
// hidden.
TEST_P(XEmbedTrayTest, ASecondStartBringsTheHiddenWindowBackActive) {
    Tolvane t(x);
    ASSERT_TRUE(t.install());
    ASSERT_TRUE(t.start(true));
    const qulonglong w = t.window();
    doubleClickIcon();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !x.isViewable(w); }, 5000)) << "not hidden";
    QProcess second;
    second.setProcessEnvironment(x.environment());
    second.start(t.dir() + "/tolvane", {});
    ASSERT_TRUE(second.waitForFinished(10000)) << "the second start did not end";
    EXPECT_EQ(second.exitCode(), 0);
    // The second copy's standard output is read separately from the first, and must be exactly
    // this one line.
    EXPECT_EQ(second.readAllStandardOutput(), "tolvane: already running; asked the running copy to show its window.\n");
    const bool back = QTest::qWaitFor([&] { return shownAndActive(w); }, 5000);
    EXPECT_TRUE(back) << "viewable " << x.isViewable(w) << ", WM_STATE " << x.wmState(w).toStdString() << ", active "
                      << (x.activeWindow() == w);
    // The same window id is found again, so no new window was made.
    EXPECT_EQ(x.findWindow("^Tolvane$", true), w) << "a window of its own";
}

// The XEmbed tray cases run only with a window manager; Wm::None is not in this list.
INSTANTIATE_TEST_SUITE_P(WindowManagers, XEmbedTrayTest, testing::Values(Wm::Openbox, Wm::Xfwm4),
                         [](const auto& info) { return XSession::name(info.param).toStdString(); });

// --- A StatusNotifierItem tray: each activation toggles --------------------

class StatusNotifierTrayTest : public DesktopTest {
protected:
    // The StatusNotifierItem tray is tested only under xfwm4.
    void SetUp() override { bringUp(Wm::Xfwm4, Tray::StatusNotifier); }

    // What the panel sends for a click on the item.
    void activate() {
        // Sends Activate with (0, 0) to the service and path that statusNotifierItem found,
        // waiting up to 5 s; an error reply fails the test.
        QDBusMessage m = QDBusMessage::createMethodCall(m_service, m_path, "org.kde.StatusNotifierItem", "Activate");
        m << 0 << 0;
        const QDBusMessage r = QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
        ASSERT_NE(r.type(), QDBusMessage::ErrorMessage) << r.errorMessage().toStdString();
    }

    // Empty until statusNotifierItem fills them while the test waits for the item.
    QString m_service, m_path;
};

TEST_F(StatusNotifierTrayTest, EachActivationHidesOrRestoresTheWindow) {
    Tolvane t(x);
    ASSERT_TRUE(t.install());
    ASSERT_TRUE(t.start(true));
    // statusNotifierItem fills m_service and m_path, which activate needs, so this wait must come
    // before the first activation.
    ASSERT_TRUE(QTest::qWaitFor([&] { return x.statusNotifierItem(m_service, m_path); }, 10000))
        << "the program registered no StatusNotifierItem";
    const qulonglong w = t.window();
    int restored = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        activate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !x.isViewable(w); }, 5000)) << "not hidden";
        activate();
        const bool back = QTest::qWaitFor([&] { return shownAndActive(w); }, 5000);
        EXPECT_TRUE(back) << "viewable " << x.isViewable(w) << ", WM_STATE " << x.wmState(w).toStdString();
        restored += back;
        if (!back) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return x.isViewable(w); }, 5000));
        }
    }
    std::cout << "[ figures  ] StatusNotifierItem tray, xfwm4: restored " << restored << " of " << kRounds << std::endl;

    // Minimised through the window manager, it is hidden; one click brings it back.
    // The click waits for the program to have hidden the window itself (no
    // longer iconic): a click before that would find it shown, and hide it.
    x.run("xdotool", {"windowminimize", "--sync", QString::number(w)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !x.isViewable(w) && x.wmState(w) != "Iconic"; }, 5000))
        << "WM_STATE " << x.wmState(w).toStdString();
    activate();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownAndActive(w); }, 5000));
    // Ending from the file menu after the rounds checks that the program still exits normally with
    // code 0.
    EXPECT_TRUE(t.exitFromFileMenu());
}

// Registered before main() runs: the shared test main knows no environment.
[[maybe_unused]] testing::Environment* const kKavoriEnvironment =
    testing::AddGlobalTestEnvironment(new tolvane::test::KavoriSimEnvironment);

} // namespace
