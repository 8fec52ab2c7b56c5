// The real program natively on Wayland: on sway with waybar's tray, and on
// weston, where Qt draws the title bar; the desktop and the program run as
// the user nobody, against kavori-sim on a bus that user may join. What is
// checked is what the compositor shows (swaymsg), what the tray's watcher
// holds, what the program writes to tolvane.ini and to stderr.

#include "KavoriSimEnvironment.h"
#include "PrivateBus.h"
#include "QtPrinters.h"
#include "SimControl.h"
#include "SimProcess.h"
#include "WaylandSession.h"
#include "XSession.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

using tolvane::test::SimProcess;
using tolvane::test::WaylandSession;
using tolvane::test::XSession;
using Compositor = WaylandSession::Compositor;

namespace {

constexpr int kTwips = 15; // per pixel
const char kStored[] = "TOP=3000 LEFT=4500 WIDTH=7500 HEIGHT=6000";

QString callLog() { return tolvane::test::simCallLog().join('\n'); }

// The window's size inside sway's title bar and border, in twips.
QString swaySizeTwips(const QJsonObject& window) {
    const QJsonObject r = window.value("window_rect").toObject();
    return QString("WIDTH=%1 HEIGHT=%2").arg(r.value("width").toInt() * kTwips).arg(r.value("height").toInt() * kTwips);
}

// Lines the program wrote to stderr, without the Wayland protocol log
// (WAYLAND_DEBUG) that shows when weston has mapped the window.
QStringList ownLines(const QByteArray& err) {
    QStringList out;
    for (const QString& l : QString::fromLocal8Bit(err).split('\n', Qt::SkipEmptyParts))
        if (!l.startsWith('['))
            out << l;
    return out;
}

// tolvane in a folder of its own, owned by the desktop's user.
class Tolvane {
public:
    ~Tolvane() {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(3000);
        }
    }

    bool install() {
        if (!m_dir.isValid() || !WaylandSession::giveToUser(m_dir.path()))
            return false;
        for (const char* f : {"tolvane", "libpellum.so"}) {
            const QString to = m_dir.filePath(f);
            if (!QFile::copy(tolvane::test::binPath(f), to) ||
                !QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner | QFileDevice::ExeOther) ||
                !WaylandSession::giveToUser(to))
                return false;
        }
        return true;
    }

    void writeStored() {
        QFile ini(iniPath());
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[POS]\r\nTOP=3000\r\nLEFT=4500\r\nWIDTH=7500\r\nHEIGHT=6000\r\n");
        ini.close();
        ASSERT_TRUE(WaylandSession::giveToUser(iniPath()));
    }

    // Read as plain text: the file belongs to the desktop's user, and the
    // program's own reader (rightly) refuses another user's file to root.
    QString saved() const {
        QFile file(iniPath());
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        QMap<QString, QString> pos;
        bool inPos = false;
        for (const QByteArray& raw : file.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.startsWith('['))
                inPos = line.compare("[POS]", Qt::CaseInsensitive) == 0;
            else if (inPos && line.contains('='))
                pos.insert(line.section('=', 0, 0).trimmed().toUpper(), line.section('=', 1).trimmed());
        }
        QStringList t;
        for (const char* key : {"TOP", "LEFT", "WIDTH", "HEIGHT"})
            t << QString::fromLatin1(key) + "=" + pos.value(QString::fromLatin1(key));
        return t.join(' ');
    }
    QString savedSize() const { return saved().section(' ', 2); }

    // Started as the desktop's user; the protocol log on stderr when asked.
    bool start(const WaylandSession& w, bool protocolLog = false) {
        QProcessEnvironment env = w.environment();
        if (protocolLog)
            env.insert("WAYLAND_DEBUG", "client");
        m_proc.setProcessEnvironment(env);
        m_err.clear();
        m_proc.start("setpriv", WaylandSession::asUser(m_dir.filePath("tolvane"), {}));
        return m_proc.waitForStarted(5000);
    }
    // Started on sway and shown.
    bool startShown(const WaylandSession& w) {
        return start(w) && QTest::qWaitFor([&] { return !w.swayWindow("tolvane").isEmpty(); }, 20000);
    }
    // Started on weston; shown once the program has answered the
    // compositor's first configure and drawn.
    bool startOnWeston(const WaylandSession& w) {
        if (!start(w, true))
            return false;
        return QTest::qWaitFor(
            [&] {
                m_err += m_proc.readAllStandardError();
                const qsizetype ack = m_err.indexOf("ack_configure");
                return ack >= 0 && m_err.indexOf(".commit()", ack) >= 0;
            },
            20000);
    }

    // Ended with status 0; stderr of the whole run kept.
    bool ended(int timeoutMs = 10000) {
        const bool done = m_proc.waitForFinished(timeoutMs);
        m_err += m_proc.readAllStandardError();
        return done && m_proc.exitStatus() == QProcess::NormalExit && m_proc.exitCode() == 0;
    }
    void terminate() { ::kill(pid_t(m_proc.processId()), SIGTERM); }
    // What the program has written to stderr so far (of the whole run once
    // it has ended).
    QStringList stderrLines() {
        m_err += m_proc.readAllStandardError();
        return ownLines(m_err);
    }
    qint64 pid() const { return m_proc.processId(); }
    QString dir() const { return m_dir.path(); }
    QString iniPath() const { return m_dir.filePath("tolvane.ini"); }

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    QByteArray m_err;
};

// The program's StatusNotifierItem: "service path" of the item whose
// connection belongs to the process; false while there is none.
bool itemOf(qint64 pid, QString& service, QString& path) {
    for (const QString& item : WaylandSession::statusNotifierItems()) {
        const int slash = item.indexOf('/');
        const QString s = slash < 0 ? item : item.left(slash);
        if (QDBusConnection::sessionBus().interface()->servicePid(s).value() == quint64(pid)) {
            service = s;
            path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
            return true;
        }
    }
    return false;
}

// What a click on the item in the panel sends.
void activate(const QString& service, const QString& path) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", "Activate");
    m << 0 << 0;
    const QDBusMessage r = QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
    ASSERT_NE(r.type(), QDBusMessage::ErrorMessage) << r.errorMessage().toStdString();
}

// busctl's answer as JSON (it writes the nested menu layout that QtDBus
// would make us take apart by hand).
QJsonObject busctl(const QStringList& args) {
    QProcess p;
    p.start("busctl", QStringList{"--user", "--json=short", "call", "--"} + args);
    if (!p.waitForFinished(5000))
        return QJsonObject();
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// A click on the entry of the item's menu whose label holds the text, as the
// panel sends it (com.canonical.dbusmenu).
bool clickMenuEntry(const QString& service, const QString& itemPath, const QString& label) {
    QDBusMessage get = QDBusMessage::createMethodCall(service, itemPath, "org.freedesktop.DBus.Properties", "Get");
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    const QDBusMessage r = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (r.type() == QDBusMessage::ErrorMessage || r.arguments().isEmpty())
        return false;
    const QString menu = r.arguments()[0].value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    const QJsonArray layout =
        busctl({service, menu, "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"}).value("data").toArray();
    // u (i a{sv} av): the root's children are variants of (i a{sv} av).
    const QJsonArray children = layout.at(1).toArray().at(2).toArray();
    for (const QJsonValue& c : children) {
        const QJsonArray entry = c.toObject().value("data").toArray();
        const QString text = entry.at(1).toObject().value("label").toObject().value("data").toString();
        if (text.contains(label)) {
            const QString id = QString::number(entry.at(0).toInt());
            busctl({service, menu, "com.canonical.dbusmenu", "Event", "isvu", id, "clicked", "i", "0", "0"});
            return true;
        }
    }
    return false;
}

class WaylandTest : public testing::Test {
protected:
    void bringUp(Compositor c) {
        const QString missing = WaylandSession::missingProgram(c);
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed (scripts/deps.sh installs it)";
        const SimProcess* kavori = tolvane::test::KavoriSimEnvironment::sim();
        ASSERT_TRUE(kavori && kavori->running()) << "kavori-sim is not running";
        ASSERT_TRUE(w.start(c)) << w.error().toStdString();
    }
    void figures(const QString& what) { std::cout << "[ figures  ] " << what.toStdString() << std::endl; }

    WaylandSession w;
};

// --- sway: the stored position is never overwritten -------------------------

class SwayTest : public WaylandTest {
protected:
    void SetUp() override { bringUp(Compositor::Sway); }
};

TEST_F(SwayTest, TheStoredPositionSurvivesEveryEndingAndAnX11RunOpensThere) {
    ASSERT_TRUE(w.startPanel()) << w.error().toStdString();
    Tolvane t;
    ASSERT_TRUE(t.install());
    t.writeStored();
    const struct {
        const char* name;
        std::function<void(Tolvane&)> end;
    } endings[] = {
        {"closed by sway", [&](Tolvane&) { EXPECT_TRUE(w.swaymsg("[app_id=\"tolvane\"] kill")); }},
        {"SIGTERM", [](Tolvane& p) { p.terminate(); }},
        {"the tray menu's 終了",
         [](Tolvane& p) {
             QString service, path;
             ASSERT_TRUE(QTest::qWaitFor([&] { return itemOf(p.pid(), service, path); }, 10000));
             EXPECT_TRUE(clickMenuEntry(service, path, "終了"));
         }},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        const QString before = t.saved();
        ASSERT_TRUE(t.startShown(w));
        // Sized as stored: 500 x 400 pixels inside sway's title bar.
        EXPECT_EQ(swaySizeTwips(w.swayWindow("tolvane")), "WIDTH=7500 HEIGHT=6000");
        e.end(t);
        ASSERT_TRUE(t.ended());
        figures(QString("sway, ended by %1: before %2, after %3").arg(e.name, before, t.saved()));
        EXPECT_EQ(t.saved(), kStored);
        // Not a word from Qt at start, nor later.
        EXPECT_EQ(t.stderrLines(), QStringList());
    }

    // A later X11 run opens where the user left it.
    XSession x;
    const QString missing = XSession::missingProgram(XSession::Wm::Openbox, XSession::Tray::None);
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString() << " is not installed";
    ASSERT_TRUE(x.start(XSession::Wm::Openbox, XSession::Tray::None)) << x.error().toStdString();
    // The folder goes back to the user who runs the X11 program (root here).
    for (const QString& f : {t.dir(), t.iniPath(), t.dir() + "/tolvane", t.dir() + "/libpellum.so"})
        ASSERT_EQ(::chown(QFile::encodeName(f).constData(), 0, 0), 0) << f.toStdString();
    QProcess x11;
    x11.setProcessEnvironment(x.environment());
    x11.start(t.dir() + "/tolvane", {});
    qulonglong window = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (window = x.findWindow("^Tolvane$", true)) != 0; }, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return x.outerGeometry(window) == QRect(300, 200, 500, 400); }, 10000))
        << "X11 shows " << x.outerGeometry(window).x() << "," << x.outerGeometry(window).y();
    ::kill(pid_t(x11.processId()), SIGTERM);
    ASSERT_TRUE(x11.waitForFinished(10000));
    figures("X11 (openbox) after the sway runs: " + t.saved());
    EXPECT_EQ(t.saved(), kStored);
    // No tray there either, and not a word from Qt.
    EXPECT_EQ(ownLines(x11.readAllStandardError()), QStringList());
}

TEST_F(SwayTest, AResizeIsSavedTiledAndFullscreenSizesAreNot) {
    Tolvane t;
    ASSERT_TRUE(t.install());
    t.writeStored();

    // The user's resize is kept.
    ASSERT_TRUE(t.startShown(w));
    ASSERT_TRUE(w.swaymsg("[app_id=\"tolvane\"] resize set 560 430"));
    QString resized;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (resized = swaySizeTwips(w.swayWindow("tolvane"))) != "WIDTH=7500 HEIGHT=6000"; }, 5000));
    t.terminate();
    ASSERT_TRUE(t.ended());
    figures(QString("sway, resized: before %1, after %2").arg(kStored, t.saved()));
    EXPECT_EQ(t.saved(), "TOP=3000 LEFT=4500 " + resized);
    EXPECT_EQ(t.stderrLines(), QStringList());

    // Tiled or fullscreen, the size is sway's, not the user's.
    const struct {
        const char* name;
        const char* command;
    } states[] = {{"tiled", "floating disable"}, {"fullscreen", "fullscreen enable"}};
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        const QString before = t.saved();
        ASSERT_TRUE(t.startShown(w));
        EXPECT_EQ(swaySizeTwips(w.swayWindow("tolvane")), resized) << "opened at the saved size";
        ASSERT_TRUE(w.swaymsg(QString("[app_id=\"tolvane\"] %1").arg(s.command)));
        QString shown;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (shown = swaySizeTwips(w.swayWindow("tolvane"))) != resized; }, 5000));
        t.terminate();
        ASSERT_TRUE(t.ended());
        figures(QString("sway, %1 (shown %2): before %3, after %4").arg(s.name, shown, before, t.saved()));
        EXPECT_EQ(t.saved(), before);
    }
}

// --- sway: the tray icon comes with the panel; hiding without minimise -----

TEST_F(SwayTest, TheTrayIconComesWithThePanelAndTheWindowHidesIntoIt) {
    Tolvane t;
    ASSERT_TRUE(t.install());
    ASSERT_TRUE(t.startShown(w)); // no panel yet: no tray at all
    QString service, path;
    EXPECT_FALSE(itemOf(t.pid(), service, path));

    // A panel that starts after the program.
    ASSERT_TRUE(w.startPanel()) << w.error().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return itemOf(t.pid(), service, path); }, 10000))
        << "no item after waybar started";
    // And again after the panel restarts.
    ASSERT_TRUE(w.stopPanel());
    ASSERT_TRUE(w.startPanel()) << w.error().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return itemOf(t.pid(), service, path); }, 10000))
        << "no item after waybar restarted";

    // Nothing from Qt at start, with no tray and with one that comes later.
    EXPECT_EQ(t.stderrLines(), QStringList());

    // One screenshot of the window and the panel's tray, to look at.
    const QString shot = w.userFolder() + "/sway-waybar.png";
    w.run("grim", {shot}, 15000);
    EXPECT_TRUE(QFile::exists(shot)) << "grim took no screenshot";
    const QString kept = QDir(tolvane::test::binPath("..")).absoluteFilePath("shots/wayland-sway-waybar.png");
    QDir().mkpath(QFileInfo(kept).path());
    QFile::remove(kept);
    if (QFile::copy(shot, kept))
        figures("screenshot " + kept);

    // The tray's click hides and brings back the window.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        activate(service, path);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.swayWindow("tolvane").isEmpty(); }, 5000)) << "not hidden";
        activate(service, path);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.swayWindow("tolvane").isEmpty(); }, 5000)) << "not back";
    }

    // The file menu's トレイに隠す(&H) hides it, by the keyboard.
    ASSERT_TRUE(w.swaymsg("[app_id=\"tolvane\"] focus"));
    w.run("wtype", {"-s", "300", "-M", "alt", "-k", "f", "-m", "alt", "-s", "300", "-k", "h"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.swayWindow("tolvane").isEmpty(); }, 5000)) << "the menu did not hide";
    activate(service, path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.swayWindow("tolvane").isEmpty(); }, 5000));

    // Hidden when the panel goes away: the window comes back, as nothing
    // else could bring it.
    activate(service, path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.swayWindow("tolvane").isEmpty(); }, 5000));
    ASSERT_TRUE(w.stopPanel());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.swayWindow("tolvane").isEmpty(); }, 5000))
        << "hidden with no tray to bring it back";

    t.terminate();
    EXPECT_TRUE(t.ended());
    // Qt 6.4 may warn of a keyboard focus sway sends for the surface of the
    // window before it was hidden; that is Qt's and sway's business.
    for (const QString& line : t.stderrLines())
        figures("stderr after hiding and restoring: " + line);
}

TEST_F(SwayTest, EnterAndOpenMakeTheirClientCalls) {
    Tolvane t;
    ASSERT_TRUE(t.install());
    tolvane::test::clearSimCallLog();
    ASSERT_TRUE(t.startShown(w));
    ASSERT_TRUE(w.swaymsg("[app_id=\"tolvane\"] focus"));
    // The input line has the focus first.
    w.run("wtype", {"-s", "300", " hello from sway ", "-k", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([] { return callLog().contains("Invoke 21 "); }, 5000)) << callLog().toStdString();
    EXPECT_TRUE(callLog().contains(R"(Invoke 21 i:1 s:"#a" s:" hello from sway ")")) << callLog().toStdString();
    // The input line, then 開く.
    w.run("wtype", {"-s", "300", "-k", "Tab", "-s", "300", "-k", "space"});
    ASSERT_TRUE(QTest::qWaitFor([] { return callLog().contains("/active"); }, 5000)) << callLog().toStdString();
    EXPECT_TRUE(callLog().contains(R"(Invoke 19 i:1 s:"#a")")) << callLog().toStdString();
    EXPECT_TRUE(callLog().contains(R"(s:"/nicon")")) << callLog().toStdString();
    t.terminate();
    EXPECT_TRUE(t.ended());
    EXPECT_EQ(t.stderrLines(), QStringList());
}

// --- weston: Qt's own title bar ---------------------------------------------

TEST_F(WaylandTest, OnWestonThePositionAndSizeSurviveRuns) {
    bringUp(Compositor::Weston);
    Tolvane t;
    ASSERT_TRUE(t.install());
    t.writeStored();
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const QString before = t.saved();
        ASSERT_TRUE(t.startOnWeston(w));
        t.terminate();
        ASSERT_TRUE(t.ended());
        figures(QString("weston run %1, ended by SIGTERM: before %2, after %3").arg(run).arg(before, t.saved()));
        // Neither the title bar's offset nor a grown size.
        EXPECT_EQ(t.saved(), kStored);
        EXPECT_EQ(t.stderrLines(), QStringList());
    }
}

// --- without Qt's Wayland plugin, beside an X server (XWayland) ---------------

// As on a machine without qt6-wayland: Qt finds only its X11 plugin (qt.conf
// beside the program points at a folder holding just that one).
TEST(XWaylandTest, WithoutTheWaylandPluginItRunsUnderX11AndSaysSoInOneLine) {
    const QString missing = XSession::missingProgram(XSession::Wm::None, XSession::Tray::None);
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString() << " is not installed";
    XSession x;
    ASSERT_TRUE(x.start(XSession::Wm::None, XSession::Tray::None)) << x.error().toStdString();
    QTemporaryDir dir;
    const QString qtPlugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    ASSERT_TRUE(QDir().mkpath(dir.filePath("plugins/platforms")));
    ASSERT_TRUE(QFile::link(qtPlugins + "/platforms/libqxcb.so", dir.filePath("plugins/platforms/libqxcb.so")));
    ASSERT_TRUE(QFile::link(qtPlugins + "/xcbglintegrations", dir.filePath("plugins/xcbglintegrations")));
    QFile conf(dir.filePath("qt.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("[Paths]\nPlugins=" + QFile::encodeName(dir.filePath("plugins")) + "\n");
    conf.close();
    for (const char* f : {"tolvane", "libpellum.so"})
        ASSERT_TRUE(QFile::copy(tolvane::test::binPath(f), dir.filePath(f))) << f;

    QProcessEnvironment env = x.environment();
    env.insert("WAYLAND_DISPLAY", "wayland-0"); // a Wayland session...
    env.insert("XDG_SESSION_TYPE", "wayland");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(dir.filePath("tolvane"), {});
    qulonglong window = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (window = x.findWindow("^Tolvane$", true)) != 0; }, 20000))
        << p.readAllStandardError().toStdString();
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    // ...served by its X server, with one line of ours instead of Qt's.
    EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardError()),
              "tolvane: Qt's platform plugin for Wayland is not installed (package qt6-wayland); running under "
              "XWayland.\n");
}

// Before anything touches D-Bus: the desktop's user joins this bus.
[[maybe_unused]] testing::Environment* const kKavoriEnvironment = testing::AddGlobalTestEnvironment(
    new tolvane::test::KavoriSimEnvironment([] { tolvane::test::ensureSharedPrivateBus(); }));

} // namespace

// --- sway: a second start brings the hidden window back ----------------------

TEST_F(SwayTest, ASecondStartShowsTheWindowHiddenInTheTray) {
    ASSERT_TRUE(w.startPanel()) << w.error().toStdString();
    Tolvane t;
    ASSERT_TRUE(t.install());
    ASSERT_TRUE(t.startShown(w));
    QString service, path;
    ASSERT_TRUE(QTest::qWaitFor([&] { return itemOf(t.pid(), service, path); }, 10000));
    activate(service, path); // a click on the tray icon hides the window
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.swayWindow("tolvane").isEmpty(); }, 5000)) << "not hidden";

    // Another user on the same bus (this test runs as root) is refused.
    QDBusMessage foreign =
        QDBusMessage::createMethodCall("org.tolvane.Tolvane", "/org/tolvane/Tolvane", "org.tolvane.Tolvane", "Show");
    foreign << QString();
    const QDBusMessage refused = QDBusConnection::sessionBus().call(foreign, QDBus::Block, 5000);
    EXPECT_EQ(refused.errorName(), "org.freedesktop.DBus.Error.AccessDenied") << refused.errorMessage().toStdString();
    QTest::qWait(300);
    EXPECT_TRUE(w.swayWindow("tolvane").isEmpty()) << "shown for another user";

    QProcess second;
    second.setProcessEnvironment(w.environment());
    second.start("setpriv", WaylandSession::asUser(t.dir() + "/tolvane", {}));
    ASSERT_TRUE(second.waitForFinished(10000)) << "the second start did not end";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput(), "tolvane: already running; asked the running copy to show its window.\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.swayWindow("tolvane").isEmpty(); }, 5000)) << "still hidden";
    figures(QString("sway, shown by a second start: focused %1")
                .arg(w.swayWindow("tolvane").value("focused").toBool() ? "yes" : "no"));
    t.terminate();
    ASSERT_TRUE(t.ended());
    EXPECT_EQ(t.stderrLines(), QStringList());
}
