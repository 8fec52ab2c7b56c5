#pragma once
// Where tolvane.ini and member.txt live. The program folder holds them while
// the user may write to it (a build tree, an install under ~/.local); a
// system install (/usr/lib/tolvane, root's) cannot keep the user's settings,
// so they go to the user's config folder, $XDG_CONFIG_HOME/tolvane. A
// member.txt of the program folder is read there until the user has one.
// Both folders and their files pass the same ownership check when used
// (base/TrustedFiles.h).

#include <QString>

namespace app {

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config; empty when
// neither names an absolute folder.
QString ConfigHome(const QString& xdgConfigHome, const QString& home);

struct DataFolder {
    QString programDir;  // libpellum.so; the data files too when the user's
    QString settingsDir; // where tolvane.ini is read and saved
    bool inConfigHome = false;

    QString iniPath() const;
    QString libraryPath() const;
    // The user's member.txt; in the config folder, the program folder's
    // until the user has one (any entry by that name counts, so a refused
    // one is reported rather than passed over).
    QString memberPath() const;
    // Makes the config folder before the first save: each missing folder
    // 0700, as the XDG rules ask. An existing folder is left as it is (the
    // save judges it). False with *error set when one cannot be made.
    bool makeSettingsDir(QString* error) const;
    // "tolvane.ini: PATH" and "member.txt: PATH" lines, for --where.
    QString describe() const;
};

// The rule: the program folder when programDirWritable, else the config
// folder (the program folder when there is no config home).
DataFolder ChooseDataFolder(const QString& programDir, bool programDirWritable, const QString& configHome);

// The effective user may create files in the folder.
bool UserMayWrite(const QString& dir);

// The rule for the running user and environment.
DataFolder DataFolderFor(const QString& programDir);

} // namespace app
