/*
 * Decides where tolvane.ini and member.txt live and derives their paths. DataFolderFor feeds
 * ChooseDataFolder the program folder, whether the effective user may write to it, and the current
 * user's config home. The resulting DataFolder builds each path from programDir or settingsDir.
 * memberPath falls back to the program folder while the config folder has no member.txt.
 * ConfigHome runs trust::UserFolders on the two given values instead of the real environment.
 */
#include "DataFolder.h"

#include "Trust.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

QString ConfigHome(const QString& xdgConfigHome, const QString& home) {
    const QByteArray config = QFile::encodeName(xdgConfigHome), homeBytes = QFile::encodeName(home);
    const trust::UserFolders f = trust::UserFolders::from(
        [&](const char* name) -> const char* {
            const QByteArray& value = std::strcmp(name, "XDG_CONFIG_HOME") == 0 ? config
                                      : std::strcmp(name, "HOME") == 0          ? homeBytes
                                                                                : QByteArray();
            return value.isNull() ? nullptr : value.constData();
        },
        std::string());
    return QFile::decodeName(QByteArray::fromStdString(f.configHome));
}

QString DataFolder::iniPath() const { return settingsDir + QStringLiteral("/tolvane.ini"); }

QString DataFolder::libraryPath() const { return programDir + QStringLiteral("/libpellum.so"); }

QString DataFolder::memberPath() const {
    const QString own = settingsDir + QStringLiteral("/member.txt");
    if (!inConfigHome)
        return own;
    struct stat st {};
    // lstat counts any entry, a link included, and any error other than ENOENT also keeps the own
    // path; only a definite absence falls back.
    if (::lstat(QFile::encodeName(own).constData(), &st) == 0 || errno != ENOENT)
        return own;
    return programDir + QStringLiteral("/member.txt");
}

bool DataFolder::makeSettingsDir(QString* error) const {
    // In the program folder there is nothing to make.
    if (!inConfigHome)
        return true;
    const trust::Fd made = trust::makeFolder(QFile::encodeName(settingsDir).toStdString());
    // A refused folder is the save's to report, with its fix.
    if (made.isOpen() || made.state() == trust::Fd::State::Refused)
        return true;
    if (error)
        *error = QStringLiteral("cannot make the folder %1: %2")
                     .arg(QFile::decodeName(QByteArray::fromStdString(made.path())),
                          QString::fromLocal8Bit(std::strerror(made.error() ? made.error() : ENOENT)));
    return false;
}

QString DataFolder::describe() const {
    // Always the settings folder's path, whether or not the file is there yet; the program folder
    // is shown only as the fallback.
    QString members = QStringLiteral("member.txt: ") + settingsDir + QStringLiteral("/member.txt");
    if (inConfigHome)
        members += QStringLiteral(" (until it exists: ") + programDir + QStringLiteral("/member.txt)");
    return QStringLiteral("tolvane.ini: ") + iniPath() + QLatin1Char('\n') + members + QLatin1Char('\n');
}

DataFolder ChooseDataFolder(const QString& programDir, bool programDirWritable, const QString& configHome) {
    DataFolder f;
    f.programDir = programDir;
    // Example: an unwritable "/usr/lib/tolvane" with config home "/home/u/.config" gives
    // settingsDir "/home/u/.config/tolvane"; an empty config home keeps the program folder.
    f.inConfigHome = !programDirWritable && !configHome.isEmpty();
    f.settingsDir = f.inConfigHome ? configHome + QStringLiteral("/tolvane") : programDir;
    return f;
}

bool UserMayWrite(const QString& dir) {
    // AT_EACCESS tests with the effective IDs; creating a file needs both write and search
    // permission on the folder.
    return ::faccessat(AT_FDCWD, QFile::encodeName(dir).constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

DataFolder DataFolderFor(const QString& programDir) {
    return ChooseDataFolder(programDir, UserMayWrite(programDir),
                            QFile::decodeName(QByteArray::fromStdString(trust::UserFolders::current().configHome)));
}

} // namespace app
