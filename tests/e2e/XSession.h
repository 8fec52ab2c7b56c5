#pragma once
// A private X display for end-to-end tests: Xvfb with an XEmbed tray
// (trayer), and xdotool to act on it as a person would.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tolvane::test {

class XSession {
public:
    XSession() = default;
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Starts Xvfb on a free display and trayer on it. False with error() set
    // when either did not come up in time.
    bool start();
    QString display() const { return m_display; }
    QString error() const { return m_error; }

    // Runs a short X client (xdotool, xwininfo, import) on this display and
    // returns its standard output; empty on failure.
    QString run(const QString& program, const QStringList& args, int timeoutMs = 10000) const;

    // The first window whose name matches the regular expression exactly
    // (xdotool's --name), visible ones only when asked; 0 when none.
    qulonglong findWindow(const QString& nameRegex, bool onlyVisible) const;
    // A visible window matching nameRegex other than the given one; 0: none.
    qulonglong otherWindow(const QString& nameRegex, qulonglong notThis) const;
    bool isViewable(qulonglong window) const;
    // Centre of the tray's panel (with one icon in it, the icon).
    bool trayIconCentre(int& x, int& y) const;

private:
    QProcess m_xvfb;
    QProcess m_trayer;
    QString m_display;
    QString m_error;
};

} // namespace tolvane::test
