/*
 * Turns Qt's platform messages into one line for stderr that names the cause of a failed or
 * degraded start. PlatformFailureLine first looks for a missing plugin through
 * MissingPlatformPlugin. If there is none, it checks the messages for Wayland connection words
 * with saysAny, and otherwise it names the X display. PlatformFallbackLine speaks only when the
 * missing plugin's name begins with wayland.
 */
#include "PlatformFailure.h"

#include <QRegularExpression>

namespace app {

namespace {

const QString kWayland = QStringLiteral("wayland");

// Does a case-insensitive substring test across all messages and returns on the first hit, so an
// empty list gives false.
bool saysAny(const QStringList& words, const char* part) {
    for (const QString& w : words)
        if (w.contains(QLatin1String(part), Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace

QString MissingPlatformPlugin(const QString& qtWords) {
    // Static, so the pattern is built once; capture 1 is the plugin name between the quotes, and a
    // message that does not match gives an empty string.
    static const QRegularExpression missing(QStringLiteral("Could not find the Qt platform plugin \"([^\"]+)\""));
    const QRegularExpressionMatch m = missing.match(qtWords);
    return m.hasMatch() ? m.captured(1) : QString();
}

QString PlatformFailureLine(const QStringList& qtWords, const QString& display, const QString& waylandDisplay) {
    // A missing plugin is the cause even when Qt tried X11 after it.
    for (const QString& w : qtWords) {
        // Messages are scanned in Qt's order, so the first one that names a missing plugin decides
        // the line, even if later messages mention other failures.
        const QString plugin = MissingPlatformPlugin(w);
        if (plugin.startsWith(kWayland))
            return QStringLiteral("tolvane: cannot start on Wayland: Qt's platform plugin \"%1\" is not installed; "
                                  "install the package qt6-wayland, or run tolvane under XWayland with "
                                  "QT_QPA_PLATFORM=xcb.")
                .arg(plugin);
        if (!plugin.isEmpty())
            return QStringLiteral("tolvane: cannot start: Qt's platform plugin \"%1\" is not installed; "
                                  "choose another with QT_QPA_PLATFORM (xcb for X11, wayland for Wayland).")
                .arg(plugin);
    }
    if (saysAny(qtWords, "wl_display") || saysAny(qtWords, "platform plugin \"wayland"))
        return QStringLiteral("tolvane: cannot connect to the Wayland display%1; start it in a Wayland session, "
                              "or under X11 with QT_QPA_PLATFORM=xcb.")
            .arg(waylandDisplay.isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(waylandDisplay));
    // Example: a DISPLAY of ":0" gives "cannot open the display :0."; when DISPLAY is unset, the
    // space is dropped as well.
    return QStringLiteral("tolvane: cannot open the display%1.")
        .arg(display.isEmpty() ? QString() : QLatin1Char(' ') + display);
}

QString PlatformFallbackLine(const QString& qtWords) {
    if (!MissingPlatformPlugin(qtWords).startsWith(kWayland))
        return QString();
    return QStringLiteral("tolvane: Qt's platform plugin for Wayland is not installed (package qt6-wayland); "
                          "running under XWayland.");
}

} // namespace app
