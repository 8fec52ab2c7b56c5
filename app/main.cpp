// tolvane: the event wall beside the IRC client.

#include "Autostart.h"
#include "EndSignals.h"
#include "PlatformFailure.h"
#include "Platform.h"
#include "Program.h"
#include "SettingsApply.h"
#include "ShowRequest.h"

#include "Constants.h"
#include "Version.h"

#include <QApplication>
#include <QFile>
#include <QSessionManager>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// A printf format: %d is the ZEVA port.
const char kHelp[] = "Usage: tolvane [--help | --version | --where | --autostart on|off]\n"
                     "\n"
                     "The event wall beside the IRC client Kavori. Tolvane attaches to the client's\n"
                     "automation object \"KAVORI.Application\" on the session bus, shows every event\n"
                     "of the client as a time-stamped line, relays it to VAziv's scripts over ZEVA\n"
                     "(TCP 127.0.0.1:%d) once you connect the relay, and asks the client to give\n"
                     "channel operator status to members of member.txt who join.\n"
                     "\n"
                     "Files, in the program's own folder while you may write to it, else (a system\n"
                     "install) in $XDG_CONFIG_HOME/tolvane (default ~/.config/tolvane), made 0700 at\n"
                     "the first save; there a member.txt of the program's folder is read until you\n"
                     "have your own. --where prints the files this run uses.\n"
                     "  tolvane.ini   window position and size, wall font and colours, ZEVA address;\n"
                     "                written when the program ends; the relay's choice ([ZEVA]),\n"
                     "                written when you connect or disconnect\n"
                     "  member.txt    one member a line: nick,address[,channel]\n"
                     "\n"
                     "--autostart on writes $XDG_CONFIG_HOME/autostart/tolvane.desktop (default\n"
                     "~/.config/autostart), which starts this program at login; --autostart off\n"
                     "removes it. It is off until you turn it on. Neither needs a display.\n"
                     "\n"
                     "Start the IRC client first (on Linux: kavori-irc, or the stand-in kavori-sim).\n"
                     "VAziv on Linux is zeva-host (systemctl --user start zeva-host, or zeva-host);\n"
                     "zeva-host --status shows its scripts, zeva-notify turns events into desktop\n"
                     "notifications (zeva-host --enable notify).\n"
                     "Only one copy runs at a time; a second start asks it to show its window\n"
                     "(over the session bus) and ends at once. SIGTERM, SIGINT,\n"
                     "SIGHUP and the end of the desktop session end the program as closing its\n"
                     "window does.\n"
                     "\n"
                     "Exit status: 0 ended normally (or another copy runs), 1 no display or no Qt\n"
                     "platform plugin for it (or the autostart entry cannot be written), 2 a bad\n"
                     "option value, 3 the IRC client cannot be reached.\n"
                     "\n"
                     "Qt's own options (-platform, -display, ...) are accepted too.\n";

bool hasArgument(int argc, char** argv, const char* a, const char* b) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], a) == 0 || std::strcmp(argv[i], b) == 0)
            return true;
    return false;
}

// The value of "--autostart VALUE" or "--autostart=VALUE"; nullopt when the
// option is not given, empty when its value is missing.
std::optional<QString> autostartValue(int argc, char** argv) {
    static const char option[] = "--autostart";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0)
            return i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString();
        if (std::strncmp(argv[i], option, sizeof option - 1) == 0 && argv[i][sizeof option - 1] == '=')
            return QString::fromLocal8Bit(argv[i] + sizeof option);
    }
    return std::nullopt;
}

bool isSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Qt reports a platform it cannot open (no display, a missing plugin) with
// several lines and an abort; the user gets one line naming the cause and
// the cure, and status 1 instead. Qt's other words while the application
// object is made are passed on once it stands.
QtMessageHandler g_previousHandler = nullptr;
QList<std::tuple<QtMsgType, QString, QString>>* g_heldMessages = nullptr;

void startupMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        QStringList words;
        if (g_heldMessages)
            for (const auto& held : *g_heldMessages)
                words << std::get<2>(held);
        words << text;
        const QString line = app::PlatformFailureLine(words, QString::fromLocal8Bit(qgetenv("DISPLAY")),
                                                      QString::fromLocal8Bit(qgetenv("WAYLAND_DISPLAY")));
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (g_heldMessages)
        g_heldMessages->append({type, QString::fromLatin1(context.category ? context.category : ""), text});
}

} // namespace

int main(int argc, char** argv) {
    if (hasArgument(argc, argv, "--help", "-h")) {
        std::printf(kHelp, tolvane::kZevaPort);
        return 0;
    }
    if (hasArgument(argc, argv, "--version", "-v")) {
        std::printf("tolvane %s\n", tolvane::kVersion);
        return 0;
    }

    if (hasArgument(argc, argv, "--where", "--where")) {
        QCoreApplication core(argc, argv);
        const app::DataFolder data = app::DataFolderFor(app::ResolveLongPath(QCoreApplication::applicationDirPath()));
        std::fputs(data.describe().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (const std::optional<QString> value = autostartValue(argc, argv)) {
        const app::AutostartOutcome outcome = app::SetAutostart(
            *value,
            app::AutostartFile(QFile::decodeName(qgetenv("XDG_CONFIG_HOME")), QFile::decodeName(qgetenv("HOME"))),
            app::RunningProgram());
        std::fprintf(outcome.status == 0 ? stdout : stderr, "%s\n", outcome.message.toLocal8Bit().constData());
        return outcome.status;
    }

    app::Program program;
    // A second copy ends here, before it touches the display: it only asks
    // the running copy to show its window.
    if (program.AnotherInstanceRuns()) {
        QCoreApplication core(argc, argv);
        const bool answered = app::AskRunningCopyToShow(QDBusConnection::sessionBus(),
                                                        QString::fromLatin1(qgetenv("XDG_ACTIVATION_TOKEN")), 2000);
        std::fputs(answered ? "tolvane: already running; asked the running copy to show its window.\n"
                            : "tolvane: already running; the running copy did not answer the request to show "
                              "its window.\n",
                   stdout);
        return 0;
    }

    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY") && !isSet("QT_QPA_PLATFORM") &&
        !hasArgument(argc, argv, "-platform", "-display")) {
        std::fputs("tolvane: no display: start it in a desktop session (DISPLAY or WAYLAND_DISPLAY is not set).\n",
                   stderr);
        return 1;
    }

    QList<std::tuple<QtMsgType, QString, QString>> held;
    g_heldMessages = &held;
    g_previousHandler = qInstallMessageHandler(startupMessages);
    QApplication qapp(argc, argv);
    qInstallMessageHandler(g_previousHandler);
    g_heldMessages = nullptr;
    for (const auto& [type, category, text] : held) {
        // Gone on under X11 without the Wayland plugin: one line of ours.
        if (const QString fallback = app::PlatformFallbackLine(text); !fallback.isEmpty()) {
            std::fprintf(stderr, "%s\n", fallback.toLocal8Bit().constData());
            continue;
        }
        const QByteArray cat = category.toLatin1();
        QMessageLogContext context(nullptr, 0, nullptr, cat.isEmpty() ? nullptr : cat.constData());
        qt_message_output(type, context, text);
    }

    QApplication::setApplicationName(QStringLiteral("tolvane"));
    // Hidden into the tray the window is no "last window": closing a message
    // box then must not end the program. Only shutdown ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    app::InstallFontSubstitutions();

    // From here a signal ends the program through its shutdown; one that
    // comes during start-up waits in the socket until the event loop runs.
    process::EndSignals endSignals([&program](int) { program.End(); });
    // The session's end: its manager first asks the program to save, then to
    // quit (Qt turns that into the application's quit).
    QObject::connect(&qapp, &QGuiApplication::commitDataRequest, &qapp,
                     [&program](QSessionManager&) { program.SaveNow(); });
    QObject::connect(&qapp, &QCoreApplication::aboutToQuit, &qapp, [&program] { program.End(); });

    int status = 1;
    switch (program.StartUp()) {
    case app::Program::Start::Running: status = QApplication::exec(); break;
    case app::Program::Start::SecondInstance: status = 0; break;
    case app::Program::Start::HostUnavailable: status = 3; break;
    }
    endSignals.stop();
    // Widgets must go before the application object does.
    program.Dispose();
    return status;
}
