/*
 * Runs a private X desktop for end-to-end tests and answers questions about its windows. Xvfb
 * starts first and gives the display number; a window manager (openbox or xfwm4, the latter with
 * its own xfconfd) and a tray (trayer or xfce4-panel) follow, all sharing an environment that
 * keeps their settings in the session's temporary home. Each helper process goes into m_children
 * with a log in that home, and stop ends them in reverse order, then any other bus peers, then
 * Xvfb. The queries run xdotool, xwininfo or xprop on the session's display through run and parse
 * their text; a failed or timed-out tool gives empty output, which the queries turn into 0, false,
 * an empty string or an empty rect.
 */
#include "XSession.h"

#include "ChildWait.h"
#include "LeakStacks.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <climits>
#include <csignal>
#include <sys/types.h>

namespace tolvane::test {
namespace {

// Both the bus name and the property interface queried in watcherProperty.
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// The fields of /proc/PID/stat after the command; empty when there is no
// such process.
QStringList procStat(qint64 pid) {
    // In /proc/PID/stat the command sits in parentheses and may itself hold spaces or ')', so the
    // fields are taken after the last ')': "123 (my prog) S 1 ..." gives ["S", "1", ...], where
    // field 0 is the state and field 1 the parent's pid.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(')'), -1).split(' ', Qt::SkipEmptyParts);
}

// A zombie has ended; only its parent can still collect it.
bool processExists(qint64 pid) {
    const QStringList f = procStat(pid);
    // A process that is gone or is a zombie (state Z) both count as not existing, so endProcess
    // stops waiting for a zombie it cannot collect.
    return !f.isEmpty() && f[0] != QLatin1String("Z");
}

// Ends a process that is not our child by its id: asked first, then forced.
void endProcess(qint64 pid) {
    ::kill(pid_t(pid), SIGTERM);
    // If it still exists once the 3 s wait is over, it is forced with SIGKILL.
    if (!waitFor([&] { return !processExists(pid); }, 3000))
        ::kill(pid_t(pid), SIGKILL);
}

QDBusVariant watcherProperty(const QString& property) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kWatcher, QStringLiteral("/StatusNotifierWatcher"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcher << property;
    // A query must not make the bus launch a watcher; with none present the reply is invalid and
    // an empty QDBusVariant is returned, which reads as false or an empty list.
    get.setAutoStartService(false);
    const QDBusReply<QDBusVariant> r = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
    return r.isValid() ? r.value() : QDBusVariant();
}

// The program the session bus would start for a service, from its .service file.
QString serviceExec(const QString& service) {
    // Looked up in the data folders of this test process's environment, not in the session's
    // m_env.
    const QString file =
        QStandardPaths::locate(QStandardPaths::GenericDataLocation, "dbus-1/services/" + service + ".service");
    QFile f(file);
    if (file.isEmpty() || !f.open(QIODevice::ReadOnly))
        return QString();
    // MultilineOption lets ^ match at any line; \S+ keeps only the program, so "Exec=prog --flag"
    // gives "prog".
    const auto m =
        QRegularExpression("^Exec=(\\S+)", QRegularExpression::MultilineOption).match(QString::fromUtf8(f.readAll()));
    return m.hasMatch() ? m.captured(1) : QString();
}

// A panel with only the status tray, so that the panel's first start asks
// nothing.
const char kPanelConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

} // namespace

// Ending the session with its owner ends every process it started.
XSession::~XSession() { stop(); }

QString XSession::name(Wm wm) {
    switch (wm) {
    case Wm::None: return QStringLiteral("none");
    case Wm::Openbox: return QStringLiteral("openbox");
    case Wm::Xfwm4: return QStringLiteral("xfwm4");
    }
    // Reached only by a value outside the enumeration.
    return QString();
}

// Gives the first needed tool not on PATH, or an empty string when all are found; the X tools are
// checked before the window manager and tray.
QString XSession::missingProgram(Wm wm, Tray tray) {
    QStringList needed{"Xvfb", "xdotool", "xwininfo", "xprop"};
    if (wm != Wm::None)
        needed << name(wm);
    if (tray == Tray::XEmbed)
        needed << "trayer";
    if (tray == Tray::StatusNotifier)
        needed << "xfce4-panel";
    for (const QString& p : needed) {
        if (QStandardPaths::findExecutable(p).isEmpty())
            return p;
    }
    return QString();
}

// The QProcess is owned by m_children through a unique_ptr, so the returned reference stays valid
// as the vector grows. Output and errors go together to "<program>.log" in the session home, for
// example "xfwm4.log". It does not wait for the start; callers check that.
QProcess& XSession::spawn(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    m_children.push_back(std::make_unique<QProcess>());
    QProcess& p = *m_children.back();
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardOutputFile(m_home.filePath(QFileInfo(program).fileName() + ".log"));
    p.start(program, args);
    return p;
}

// Short-circuits in order: X, then the window manager, then the tray; the first failure leaves its
// reason in m_error and stops the rest.
bool XSession::start(Wm wm, Tray tray) {
    if (!m_home.isValid()) {
        m_error = "no temporary folder";
        return false;
    }
    return startXvfb() && startWm(wm) &&
           (tray == Tray::None || (tray == Tray::XEmbed ? startXEmbedTray() : startStatusNotifierTray()));
}

bool XSession::startXvfb() {
    // Xvfb picks a free display and writes its number to the given fd.
    m_xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    if (!m_xvfb.waitForStarted(5000)) {
        m_error = "Xvfb did not start: " + m_xvfb.errorString();
        return false;
    }
    // A line already buffered is taken at once; otherwise each try waits up to 100 ms for more
    // output.
    if (!waitFor([&] { return m_xvfb.canReadLine() || (m_xvfb.waitForReadyRead(100) && m_xvfb.canReadLine()); },
                 10000)) {
        m_error = "Xvfb gave no display number: " + QString::fromUtf8(m_xvfb.readAllStandardError());
        return false;
    }
    // A line "99" becomes ":99".
    m_display = ":" + QString::fromUtf8(m_xvfb.readLine()).trimmed();

    // The desktop's programs keep their settings and caches here, never in
    // the user's folders, and start no accessibility bus or settings daemon.
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("DISPLAY", m_display);
    // Without these, Qt and GTK children could pick Wayland or another platform instead of this
    // display.
    m_env.remove("WAYLAND_DISPLAY");
    m_env.remove("QT_QPA_PLATFORM");
    m_env.remove("SESSION_MANAGER");
    for (const char* dir : {"config", "cache", "data"}) {
        const QString path = m_home.filePath(dir);
        QDir().mkpath(path);
        m_env.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(dir).toUpper()), path);
    }
    m_env.insert("NO_AT_BRIDGE", "1");
    m_env.insert("GSETTINGS_BACKEND", "memory");
    m_env.insert("GIO_USE_VFS", "local");
    withFullLeakStacks(m_env);
    return true;
}

bool XSession::startWm(Wm wm) {
    if (wm == Wm::None)
        return true;
    // HOME is set only for the window manager and panel; run and startWindowed do not get it.
    QProcessEnvironment env = m_env;
    env.insert("HOME", m_home.path());
    if (wm == Wm::Xfwm4) {
        // xfwm4 reads its settings through xfconfd; one of ours, on this
        // session's folders, rather than one the bus would start.
        const QString xfconfd = serviceExec("org.xfce.Xfconf");
        // Without a service file, xfwm4 is started with no xfconfd of the session's own.
        if (!xfconfd.isEmpty()) {
            spawn(xfconfd, {}, env);
            if (!waitFor(
                    [] {
                        // Polled on this test process's session bus, for up to 10 s.
                        return QDBusConnection::sessionBus()
                            .interface()
                            ->isServiceRegistered("org.xfce.Xfconf")
                            .value();
                    },
                    10000)) {
                m_error = "xfconfd did not come up";
                return false;
            }
        }
        spawn("xfwm4", {"--compositor=off", "--sm-client-disable"}, env);
    } else {
        spawn("openbox", {"--sm-disable"}, env);
    }
    // In both branches the window manager was the last process spawned, so back() is it.
    if (!m_children.back()->waitForStarted(5000)) {
        m_error = name(wm) + " did not start";
        return false;
    }
    // A window manager announces itself on the root window.
    if (!waitFor([&] { return run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"); }, 15000)) {
        m_error = name(wm) + " did not take the screen";
        return false;
    }
    return true;
}

bool XSession::startXEmbedTray() {
    QProcess& trayer = spawn("trayer",
                             {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                              "--SetDockType", "true", "--expand", "false"},
                             m_env);
    if (!trayer.waitForStarted(5000)) {
        m_error = "trayer did not start: " + trayer.errorString();
        return false;
    }
    // trayer's panel window has the class name "panel"; trayIconCentre finds it by the same
    // search.
    if (!waitFor([&] { return !run("xdotool", {"search", "--classname", "panel"}).isEmpty(); }, 10000)) {
        m_error = "trayer shows no panel";
        return false;
    }
    return true;
}

bool XSession::startStatusNotifierTray() {
    // Uses XDG_CONFIG_HOME from startXvfb, so this must run after it.
    const QString channel = m_env.value("XDG_CONFIG_HOME") + "/xfce4/xfconf/xfce-perchannel-xml";
    QDir().mkpath(channel);
    QFile config(channel + "/xfce4-panel.xml");
    if (!config.open(QIODevice::WriteOnly) || config.write(kPanelConfig) < 0) {
        m_error = "cannot write the panel configuration";
        return false;
    }
    config.close();
    QProcessEnvironment env = m_env;
    env.insert("HOME", m_home.path());
    // xfwm4's start may already have an xfconfd on the bus; a second one is then not spawned.
    if (!QDBusConnection::sessionBus().interface()->isServiceRegistered("org.xfce.Xfconf").value()) {
        const QString xfconfd = serviceExec("org.xfce.Xfconf");
        if (!xfconfd.isEmpty())
            spawn(xfconfd, {}, env);
    }
    QProcess& panel = spawn("xfce4-panel", {"--disable-wm-check"}, env);
    if (!panel.waitForStarted(5000)) {
        m_error = "xfce4-panel did not start: " + panel.errorString();
        return false;
    }
    // Qt picks the D-Bus tray only if a host is registered when the icon is made.
    if (!waitFor([] { return watcherProperty("IsStatusNotifierHostRegistered").variant().toBool(); }, 20000)) {
        m_error = "xfce4-panel registered no StatusNotifierItem host";
        return false;
    }
    return true;
}

void XSession::endBusStartedProcesses() {
    // Whatever else is on the bus and is not ours to wait for (such as a
    // service the bus started for the desktop) ends with the desktop.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return;
    const qint64 self = QCoreApplication::applicationPid();
    const QStringList names = bus->registeredServiceNames().value();
    for (const QString& n : names) {
        // Only unique names (":1.42") are looked at, one for each connection on the bus, so
        // well-known names add no repeats.
        if (!n.startsWith(':'))
            continue;
        const qint64 pid = bus->servicePid(n).value();
        // pid 0 (unknown), init and this test process itself are never ended.
        if (pid <= 1 || pid == self)
            continue;
        bool child = false;
        for (const auto& p : m_children)
            child = child || p->processId() == pid;
        // A child of this process is ended by whoever started it.
        const bool mine = procStat(pid).value(1).toLongLong() == self;
        if (!child && !mine)
            endProcess(pid);
    }
}

// Reverse order of spawning. Other bus peers are ended only while Xvfb still runs, that is, when
// the session got that far; Xvfb itself is stopped last.
void XSession::stop() {
    // Tray first, window manager and its settings daemon next, X last.
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        stopProcess(**it);
    if (m_xvfb.state() != QProcess::NotRunning)
        endBusStartedProcesses();
    m_children.clear();
    stopProcess(m_xvfb);
}

QString XSession::run(const QString& program, const QStringList& args, int timeoutMs) const {
    QProcess p;
    // Before startXvfb m_env is empty, so the system environment is used; DISPLAY is always the
    // session's.
    QProcessEnvironment env = m_env.isEmpty() ? QProcessEnvironment::systemEnvironment() : m_env;
    env.insert("DISPLAY", m_display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    // A timeout or crash kills the tool and gives an empty string, which callers read as nothing
    // found.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished(1000);
        return QString();
    }
    // Trimmed so a single window id parses directly with toULongLong.
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

qulonglong XSession::findWindow(const QString& nameRegex, bool onlyVisible) const {
    QStringList args{"search"};
    if (onlyVisible)
        args << "--onlyvisible";
    args << "--name" << nameRegex;
    const QString out = run("xdotool", args);
    // Only the first match is used; non-numeric output parses as 0.
    return out.isEmpty() ? 0 : out.split('\n').first().toULongLong();
}

qulonglong XSession::otherWindow(const QString& nameRegex, qulonglong notThis) const {
    const QString out = run("xdotool", {"search", "--onlyvisible", "--name", nameRegex});
    // Lets a test find a dialog or message box that shares the main window's title.
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        if (line.toULongLong() != notThis)
            return line.toULongLong();
    }
    return 0;
}

bool XSession::isViewable(qulonglong window) const {
    return run("xwininfo", {"-id", QString::number(window)}).contains("Map State: IsViewable");
}

bool XSession::trayIconCentre(int& x, int& y) const {
    const QString panel = run("xdotool", {"search", "--classname", "panel"}).split('\n').first();
    const QString geo = run("xdotool", {"getwindowgeometry", "--shell", panel});
    const auto num = [&](const char* key) {
        const auto m = QRegularExpression(QString("%1=(-?\\d+)").arg(key)).match(geo);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    const int px = num("X"), py = num("Y"), w = num("WIDTH"), h = num("HEIGHT");
    if (px < 0 || w <= 0)
        return false;
    // The panel's centre: X=900, WIDTH=120 gives x=960.
    x = px + w / 2;
    y = py + h / 2;
    return true;
}

QRect XSession::outerGeometry(qulonglong window) const {
    const QString info = run("xwininfo", {"-id", QString::number(window)});
    const auto num = [&](const char* label) {
        const auto m = QRegularExpression(QString("%1:\\s+(-?\\d+)").arg(label)).match(info);
        return m.hasMatch() ? m.captured(1).toInt() : INT_MIN;
    };
    const int x = num("Absolute upper-left X"), y = num("Absolute upper-left Y");
    const int w = num("Width"), h = num("Height");
    if (x == INT_MIN || y == INT_MIN || w <= 0 || h <= 0)
        return QRect();
    // left, right, top, bottom
    int l = 0, r = 0, t = 0, b = 0;
    // _NET_FRAME_EXTENTS lists left, right, top, bottom; with no frame all stay 0 and the inner
    // rect is returned.
    const auto m = QRegularExpression("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)")
                       .match(run("xprop", {"-id", QString::number(window), "_NET_FRAME_EXTENTS"}));
    if (m.hasMatch()) {
        l = m.captured(1).toInt();
        r = m.captured(2).toInt();
        t = m.captured(3).toInt();
        b = m.captured(4).toInt();
    }
    // Inner (100,50) 400x300 with extents 1,1,24,1 gives QRect(99,26,402,325).
    return QRect(x - l, y - t, w + l + r, h + t + b);
}

bool XSession::hasFrame(qulonglong window) const {
    // xprop prints "=" only when the property is set on the window.
    return run("xprop", {"-id", QString::number(window), "_NET_FRAME_EXTENTS"}).contains("=");
}

QString XSession::wmState(qulonglong window) const {
    // Gives the word after "window state:", such as Normal or Iconic, or an empty string.
    const auto m =
        QRegularExpression("window state: (\\w+)").match(run("xprop", {"-id", QString::number(window), "WM_STATE"}));
    return m.hasMatch() ? m.captured(1) : QString();
}

bool XSession::netWmHidden(qulonglong window) const {
    return run("xprop", {"-id", QString::number(window), "_NET_WM_STATE"}).contains("_NET_WM_STATE_HIDDEN");
}

// 0 when xdotool fails or prints nothing.
qulonglong XSession::activeWindow() const { return run("xdotool", {"getactivewindow"}).toULongLong(); }

bool XSession::statusNotifierItem(QString& service, QString& path) const {
    const QStringList items = watcherProperty("RegisteredStatusNotifierItems").variant().toStringList();
    if (items.isEmpty())
        return false;
    // "service/path", or a bare service serving the usual path.
    const QString item = items.first();
    // Only the first registered item is used.
    const int slash = item.indexOf('/');
    service = slash < 0 ? item : item.left(slash);
    path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
    return true;
}

qulonglong XSession::startWindowed(QProcess& proc, const QString& program, const QString& windowRegex, int timeoutMs,
                                   Errors errors) const {
    // The program gets the system environment with only DISPLAY changed, not the session's m_env.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    env.remove("QT_QPA_PLATFORM");
    withFullLeakStacks(env);
    proc.setProcessEnvironment(env);
    // With Errors::Read stderr stays in the QProcess for the caller to read after it ends;
    // otherwise it goes to the test's own stderr.
    proc.setProcessChannelMode(errors == Errors::Read ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    proc.start(program, {});
    if (!proc.waitForStarted(5000))
        return 0;
    QDeadlineTimer deadline(timeoutMs);
    qulonglong window = 0;
    // Every try runs xdotool; events are processed between tries so the caller's Qt objects keep
    // working. 0 means no start or no visible window before the deadline; the process is left
    // running either way.
    while ((window = findWindow(windowRegex, true)) == 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return window;
}

} // namespace tolvane::test
