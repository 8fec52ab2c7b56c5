#pragma once
// The XDG autostart entry that starts Tolvane at login
// ($XDG_CONFIG_HOME/autostart/tolvane.desktop). Off until the user turns it
// on with `tolvane --autostart on`.

#include <QByteArray>
#include <QString>

namespace app {

// The entry's file: $XDG_CONFIG_HOME/autostart/tolvane.desktop, or
// $HOME/.config/autostart/tolvane.desktop when XDG_CONFIG_HOME is unset,
// empty or relative (which the XDG rules say to ignore). Empty when neither
// gives an absolute folder.
QString AutostartFile(const QString& xdgConfigHome, const QString& home);

// program as one argument of a desktop entry's Exec= key: quoted when it
// holds a reserved character, "%" doubled.
QString DesktopExecArgument(const QString& program);

// The menu entry's text with Exec= starting program, enabled for GNOME's
// session too.
QByteArray AutostartEntry(const QString& program);

struct AutostartOutcome {
    int status;      // 0 done, 1 the file could not be written or removed, 2 bad value
    QString message; // one line, for stdout when status is 0, else stderr
};

// value "on" writes the entry at file (making its folder, replacing the file
// atomically); "off" removes it, and an entry that is not there is no error.
AutostartOutcome SetAutostart(const QString& value, const QString& file, const QString& program);

// The running program's own file, links resolved; empty if unknown.
QString RunningProgram();

} // namespace app
