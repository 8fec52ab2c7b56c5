// tolvane: the event wall beside the IRC client.

#include "Program.h"
#include "SettingsApply.h"

#include <QApplication>

int main(int argc, char** argv) {
    app::Program program;
    // A second copy ends here, silently, before it touches the display.
    if (program.AnotherInstanceRuns())
        return 0;

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tolvane"));
    // Hidden into the tray the window is no "last window": closing a message
    // box then must not end the program. Only shutdown ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    app::InstallFontSubstitutions();

    int status = 1;
    switch (program.StartUp()) {
    case app::Program::Start::Running:
        status = QApplication::exec();
        break;
    case app::Program::Start::SecondInstance:
        status = 0;
        break;
    case app::Program::Start::HostUnavailable:
        status = 3;
        break;
    }
    // Widgets must go before the application object does.
    program.Dispose();
    return status;
}
