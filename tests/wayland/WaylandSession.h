#pragma once
// A private Wayland desktop for end-to-end tests: sway (wlroots, headless,
// server-side title bars) with waybar as its StatusNotifierItem tray, or
// weston (headless, where Qt draws its own title bar). Compositors refuse to
// run as root, so the desktop, and every program the test runs on it, runs
// as the user nobody (setpriv) with a runtime folder of its own (0700). The
// session bus must be one that user may join (ensureSharedPrivateBus).
//
// swaymsg moves, resizes, tiles and closes windows, grim takes screenshots,
// wtype types (with a pause between keys: without it the first is lost).

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace tolvane::test {

class WaylandSession {
public:
    enum class Compositor { Sway, Weston };

    WaylandSession() = default;
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    static QString name(Compositor c);
    // The first program this desktop needs that is not installed (or the
    // Wayland plugin of Qt); empty when all are there.
    static QString missingProgram(Compositor c);
    // The command that runs a program as the desktop's user.
    static QStringList asUser(const QString& program, const QStringList& args);
    // Hands a file or folder to the desktop's user.
    static bool giveToUser(const QString& path);

    // Starts the compositor as the desktop's user and waits until it
    // serves. False with error() set when it did not.
    bool start(Compositor c);
    void stop();
    QString error() const { return m_error; }
    // For programs on this desktop: WAYLAND_DISPLAY, the runtime folder, a
    // home, the session bus of this process; no DISPLAY.
    QProcessEnvironment environment() const { return m_env; }
    // A folder of the desktop's user that the test may read (screenshots).
    QString userFolder() const { return m_home.path(); }

    // The panel (waybar, on sway only) with its tray; start waits until its
    // StatusNotifierItem host is registered, stop until the watcher's name is
    // gone.
    bool startPanel();
    bool stopPanel();

    // Runs a short client on this desktop as its user (swaymsg, grim,
    // wtype); its standard output, empty on failure.
    QString run(const QString& program, const QStringList& args, int timeoutMs = 10000) const;
    bool swaymsg(const QString& command) const;
    // sway's node of the shown window with this app_id; empty when there is
    // none (not mapped, or hidden).
    QJsonObject swayWindow(const QString& appId) const;

    // The StatusNotifierItems registered with the tray's watcher.
    static QStringList statusNotifierItems();

private:
    bool waitForSocket(const QString& prefix, QString& found, int timeoutMs);

    Compositor m_compositor = Compositor::Sway;
    QTemporaryDir m_home;
    QString m_runtime;
    QProcessEnvironment m_env;
    QProcess m_compositorProcess;
    std::unique_ptr<QProcess> m_panel;
    QString m_error;
};

} // namespace tolvane::test
