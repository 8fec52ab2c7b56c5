/*
 * Runs a private headless Wayland desktop for end-to-end tests by starting sway or weston through
 * setpriv as an unprivileged account, with a temporary home and a 0700 runtime folder handed to
 * that account. start builds m_env from the system environment, strips display and session
 * variables, points HOME and the XDG folders into the temporary home, launches the compositor and
 * polls the runtime folder until its sockets appear. On sway it also waits until swaymsg reports
 * the headless output. m_env then carries WAYLAND_DISPLAY (and SWAYSOCK), so run, swaymsg and
 * startPanel all reach the same compositor; failures set m_error and return false.
 */
#include "WaylandSession.h"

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
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::test {
namespace {

// The account every desktop process runs as: asUser passes this name and kGroup to setpriv, and
// giveToUser looks it up with getpwnam.
const char kUser[] = "nobody";
const char kGroup[] = "nogroup";
// Used both as the bus service and as the interface argument of Properties.Get; stopPanel waits
// for this name to leave the session bus.
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// True only when the file opened and every byte was written; a short write counts as failure.
bool writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Every window floats where it is put, as on a stacking desktop; a test
// tiles one on purpose. No X server: the program must run natively.
const char kSwayConfig[] = "output HEADLESS-1 resolution 1024x768 position 0 0\n"
                           "xwayland disable\n"
                           "default_border normal\n"
                           "for_window [app_id=\".*\"] floating enable\n";

// Only the tray module is configured, so the StatusNotifierItem host is the one thing startPanel
// waits for.
const char kWaybarConfig[] = R"({"layer": "top", "position": "top", "height": 26,
 "modules-left": [], "modules-center": [], "modules-right": ["tray"],
 "tray": {"icon-size": 18, "spacing": 4}})";

} // namespace

WaylandSession::~WaylandSession() { stop(); }

QString WaylandSession::name(Compositor c) { return c == Compositor::Sway ? "sway" : "weston"; }

QString WaylandSession::missingProgram(Compositor c) {
    QStringList needed{"setpriv"};
    if (c == Compositor::Sway)
        needed << "sway"
               << "swaymsg"
               << "waybar"
               << "grim"
               << "wtype"
               << "busctl";
    else
        needed << "weston";
    // Checked in list order, so setpriv is reported before any compositor tool; the first one not
    // found on PATH is returned.
    for (const QString& p : needed)
        if (QStandardPaths::findExecutable(p).isEmpty())
            return p;
    // Qt loads platform plugins from PluginsPath/platforms; with no libqwayland* there, no Qt
    // program can open a window on this desktop.
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
    if (QDir(plugins).entryList({"libqwayland*"}).isEmpty())
        return "Qt's Wayland plugin (qt6-wayland)";
    return QString();
}

// Real and effective uid and gid become the desktop's account and supplementary groups are
// cleared; the caller starts "setpriv" with this list, and the program's own arguments follow its
// name.
QStringList WaylandSession::asUser(const QString& program, const QStringList& args) {
    return QStringList{"--reuid=" + QString::fromLatin1(kUser), "--regid=" + QString::fromLatin1(kGroup),
                       "--clear-groups", program} +
           args;
}

bool WaylandSession::giveToUser(const QString& path) {
    // Fails when the account is unknown or chown is refused; uid and gid both come from the passwd
    // entry.
    const passwd* pw = ::getpwnam(kUser);
    return pw && ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}

bool WaylandSession::waitForSocket(const QString& prefix, QString& found, int timeoutMs) {
    return waitFor(
        [&] {
            // QDir::System is needed because sockets are not regular files; only the entry name,
            // not its path, goes to found.
            for (const QString& n : QDir(m_runtime).entryList({prefix + "*"}, QDir::System | QDir::Files)) {
                if (!n.endsWith(".lock")) {
                    found = n;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

bool WaylandSession::start(Compositor c) {
    m_compositor = c;
    m_runtime = m_home.filePath("run");
    // The runtime folder must exist before chmod, and it is handed to the account only after it
    // has been made; any failed step ends start here.
    if (!m_home.isValid() || !QDir().mkpath(m_runtime) || ::chmod(QFile::encodeName(m_runtime), 0700) != 0 ||
        !giveToUser(m_home.path()) || !giveToUser(m_runtime)) {
        m_error = "cannot make the desktop's folders for " + QString::fromLatin1(kUser);
        return false;
    }
    m_env = QProcessEnvironment::systemEnvironment();
    // Removed so that nothing started with m_env can reach the tester's own display, compositor or
    // session manager.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SWAYSOCK", "SESSION_MANAGER"})
        m_env.remove(v);
    m_env.insert("HOME", m_home.path());
    m_env.insert("XDG_RUNTIME_DIR", m_runtime);
    for (const char* dir : {"config", "cache", "data"}) {
        const QString path = m_home.filePath(dir);
        QDir().mkpath(path);
        giveToUser(path);
        m_env.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(dir).toUpper()), path);
    }
    m_env.insert("NO_AT_BRIDGE", "1");
    m_env.insert("GSETTINGS_BACKEND", "memory");
    m_env.insert("GIO_USE_VFS", "local");
    withFullLeakStacks(m_env);
    withSuppressionsIn(m_env, m_home.path());

    // Compositor-only variables go into this copy, so m_env, which clients use, never carries the
    // WLR settings.
    QProcessEnvironment env = m_env;
    QStringList command;
    if (c == Compositor::Sway) {
        const QString config = m_home.filePath("sway.conf");
        if (!writeFile(config, kSwayConfig)) {
            m_error = "cannot write sway's configuration";
            return false;
        }
        // The headless wlroots backend with no input devices and the software renderer.
        env.insert("WLR_BACKENDS", "headless");
        env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        env.insert("WLR_RENDERER", "pixman");
        command = asUser("sway", {"-c", config});
    } else {
        // weston is given the socket name wayland-t; the wait below finds it through the wayland-
        // prefix, as with sway.
        command = asUser("weston", {"--backend=headless-backend.so", "--use-pixman", "--socket=wayland-t",
                                    "--width=1024", "--height=768", "--idle-time=0"});
    }
    m_compositorProcess.setProcessEnvironment(env);
    m_compositorProcess.setProcessChannelMode(QProcess::MergedChannels);
    // Standard output and errors together, in a log named after the compositor inside the
    // temporary home.
    m_compositorProcess.setStandardOutputFile(m_home.filePath(name(c) + ".log"));
    m_compositorProcess.start("setpriv", command);
    if (!m_compositorProcess.waitForStarted(5000)) {
        m_error = name(c) + " did not start";
        return false;
    }
    QString socket;
    if (!waitForSocket("wayland-", socket, 15000)) {
        m_error = name(c) + " made no Wayland socket";
        return false;
    }
    // Only the socket's name is stored; clients look it up inside XDG_RUNTIME_DIR.
    m_env.insert("WAYLAND_DISPLAY", socket);
    if (c == Compositor::Sway) {
        QString ipc;
        if (!waitForSocket("sway-ipc.", ipc, 10000)) {
            m_error = "sway made no IPC socket";
            return false;
        }
        m_env.insert("SWAYSOCK", m_runtime + "/" + ipc);
        // An existing socket does not yet prove sway serves; the IPC reply must name the HEADLESS
        // output. run gives empty text on failure, so the check repeats until the deadline.
        if (!waitFor([&] { return run("swaymsg", {"-t", "get_outputs"}).contains("HEADLESS"); }, 10000)) {
            m_error = "sway does not answer";
            return false;
        }
    }
    return true;
}

void WaylandSession::stop() {
    // stopPanel returns at once when no panel was started, so stop may run more than once, as from
    // the destructor.
    stopPanel();
    stopProcess(m_compositorProcess);
}

bool WaylandSession::startPanel() {
    const QString config = m_home.filePath("waybar.json");
    if (!writeFile(config, kWaybarConfig)) {
        m_error = "cannot write waybar's configuration";
        return false;
    }
    // Each call makes a new QProcess; the log is appended so output from earlier panel runs stays
    // in waybar.log.
    m_panel = std::make_unique<QProcess>();
    m_panel->setProcessEnvironment(m_env);
    m_panel->setProcessChannelMode(QProcess::MergedChannels);
    m_panel->setStandardOutputFile(m_home.filePath("waybar.log"), QIODevice::Append);
    m_panel->start("setpriv", asUser("waybar", {"-c", config}));
    // An invalid reply, such as before the watcher is on the bus, counts as false, so waitFor
    // keeps polling.
    const auto hostRegistered = [] {
        QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, "/StatusNotifierWatcher",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
        const QDBusReply<QDBusVariant> r = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
        return r.isValid() && r.value().variant().toBool();
    };
    if (!m_panel->waitForStarted(5000) || !waitFor(hostRegistered, 15000)) {
        m_error = "waybar registered no tray host";
        return false;
    }
    return true;
}

bool WaylandSession::stopPanel() {
    if (!m_panel)
        return true;
    stopProcess(*m_panel);
    m_panel.reset();
    // True once the watcher's name has left the session bus within 5 s, false when it is still
    // registered.
    return waitFor([] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(kWatcher).value(); },
                   5000);
}

QString WaylandSession::run(const QString& program, const QStringList& args, int timeoutMs) const {
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start("setpriv", asUser(program, args));
    // A timeout, crash or nonzero exit kills the process and returns empty text, which callers
    // cannot tell apart from empty output.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        p.kill();
        p.waitForFinished(1000);
        return QString();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

bool WaylandSession::swaymsg(const QString& command) const {
    // A plain text match on swaymsg's JSON reply; the empty text of a failed run counts as false.
    return run("swaymsg", {command}).contains("\"success\": true");
}

QJsonObject WaylandSession::swayWindow(const QString& appId) const {
    // Depth-first walk with an explicit stack through both tiled nodes and floating_nodes; the
    // first visible node with the app_id wins. Unparsable output gives an empty root, and the walk
    // ends at once.
    const QJsonDocument tree = QJsonDocument::fromJson(run("swaymsg", {"-r", "-t", "get_tree"}).toUtf8());
    std::vector<QJsonObject> nodes{tree.object()};
    while (!nodes.empty()) {
        const QJsonObject n = nodes.back();
        nodes.pop_back();
        if (n.value("app_id").toString() == appId && n.value("visible").toBool())
            return n;
        for (const char* kind : {"nodes", "floating_nodes"})
            for (const QJsonValue& child : n.value(kind).toArray())
                nodes.push_back(child.toObject());
    }
    return QJsonObject();
}

QStringList WaylandSession::statusNotifierItems() {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get");
    get << kWatcher << QStringLiteral("RegisteredStatusNotifierItems");
    // Keeps the bus from starting a watcher for this query; when none is running the reply is an
    // error and the list comes back empty.
    get.setAutoStartService(false);
    const QDBusReply<QDBusVariant> r = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
    return r.isValid() ? r.value().variant().toStringList() : QStringList();
}

} // namespace tolvane::test
