#pragma once
// A private X desktop for end-to-end tests: Xvfb, optionally a window manager
// (openbox or xfwm4), and a tray: trayer (XEmbed) or xfce4-panel with its
// status tray plugin (StatusNotifierItem, on the test's session bus). xdotool,
// xwininfo and xprop act on it and read it as a person would.
//
// Every process the session starts, and every one the session bus started
// for it, is ended by its process id when the session goes away.

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace tolvane::test {

class XSession {
public:
    enum class Wm { None, Openbox, Xfwm4 };
    enum class Tray { None, XEmbed, StatusNotifier };

    XSession() = default;
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // The first program this desktop needs that is not installed; empty when
    // all are there.
    static QString missingProgram(Wm wm, Tray tray);
    static QString name(Wm wm);

    // Starts Xvfb on a free display, then the window manager and the tray,
    // each once it is ready for the next. False with error() set when one did
    // not come up in time. The StatusNotifier tray uses the session bus of
    // this process (a private one in tests).
    bool start(Wm wm = Wm::None, Tray tray = Tray::XEmbed);
    void stop();
    QString display() const { return m_display; }
    QString error() const { return m_error; }
    // For programs run on this desktop: its display, private folders.
    QProcessEnvironment environment() const { return m_env; }

    // Starts a program of ours on this display (with the test's own
    // environment otherwise, its errors passed through unless the test reads
    // them) and waits for its visible window named by windowRegex; the
    // window, or 0.
    enum class Errors { PassThrough, Read };
    qulonglong startWindowed(QProcess& proc, const QString& program, const QString& windowRegex, int timeoutMs = 20000,
                             Errors errors = Errors::PassThrough) const;

    // Runs a short X client (xdotool, xwininfo, xprop) on this display and
    // returns its standard output; empty on failure.
    QString run(const QString& program, const QStringList& args, int timeoutMs = 10000) const;

    // The first window whose name matches the regular expression exactly
    // (xdotool's --name), visible ones only when asked; 0 when none.
    qulonglong findWindow(const QString& nameRegex, bool onlyVisible) const;
    // A visible window matching nameRegex other than the given one; 0: none.
    qulonglong otherWindow(const QString& nameRegex, qulonglong notThis) const;
    bool isViewable(qulonglong window) const;
    // Centre of the XEmbed tray's panel (with one icon in it, the icon).
    bool trayIconCentre(int& x, int& y) const;

    // The window as the desktop shows it: its outer rectangle, frame
    // included (_NET_FRAME_EXTENTS); invalid when it cannot be read.
    QRect outerGeometry(qulonglong window) const;
    bool hasFrame(qulonglong window) const;
    // ICCCM WM_STATE: "Normal", "Iconic", or empty (withdrawn, none).
    QString wmState(qulonglong window) const;
    // _NET_WM_STATE holds _NET_WM_STATE_HIDDEN (minimised).
    bool netWmHidden(qulonglong window) const;
    qulonglong activeWindow() const;

    // The first StatusNotifierItem registered with the watcher, as
    // "service path"; Activate(x, y) on it is what a click on it sends.
    bool statusNotifierItem(QString& service, QString& path) const;

private:
    bool startXvfb();
    bool startWm(Wm wm);
    bool startXEmbedTray();
    bool startStatusNotifierTray();
    QProcess& spawn(const QString& program, const QStringList& args, const QProcessEnvironment& env);
    void endBusStartedProcesses();

    QTemporaryDir m_home;
    QProcessEnvironment m_env;
    QProcess m_xvfb;
    std::vector<std::unique_ptr<QProcess>> m_children; // in start order
    QString m_display;
    QString m_error;
};

} // namespace tolvane::test
