#include "DataFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

QString ConfigHome(const QString& xdgConfigHome, const QString& home) {
    if (QDir::isAbsolutePath(xdgConfigHome))
        return QDir::cleanPath(xdgConfigHome);
    if (QDir::isAbsolutePath(home))
        return QDir::cleanPath(home + QLatin1String("/.config"));
    return QString();
}

QString DataFolder::iniPath() const { return settingsDir + QStringLiteral("/tolvane.ini"); }

QString DataFolder::libraryPath() const { return programDir + QStringLiteral("/libpellum.so"); }

QString DataFolder::memberPath() const {
    const QString own = settingsDir + QStringLiteral("/member.txt");
    if (!inConfigHome)
        return own;
    struct stat st {};
    if (::lstat(QFile::encodeName(own).constData(), &st) == 0 || errno != ENOENT)
        return own;
    return programDir + QStringLiteral("/member.txt");
}

bool DataFolder::makeSettingsDir(QString* error) const {
    if (!inConfigHome)
        return true;
    QString path;
    for (const QString& part : settingsDir.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
            if (error)
                *error = QStringLiteral("cannot make the folder %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    return true;
}

QString DataFolder::describe() const {
    QString members = QStringLiteral("member.txt: ") + settingsDir + QStringLiteral("/member.txt");
    if (inConfigHome)
        members += QStringLiteral(" (until it exists: ") + programDir + QStringLiteral("/member.txt)");
    return QStringLiteral("tolvane.ini: ") + iniPath() + QLatin1Char('\n') + members + QLatin1Char('\n');
}

DataFolder ChooseDataFolder(const QString& programDir, bool programDirWritable, const QString& configHome) {
    DataFolder f;
    f.programDir = programDir;
    f.inConfigHome = !programDirWritable && !configHome.isEmpty();
    f.settingsDir = f.inConfigHome ? configHome + QStringLiteral("/tolvane") : programDir;
    return f;
}

bool UserMayWrite(const QString& dir) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(dir).constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

DataFolder DataFolderFor(const QString& programDir) {
    return ChooseDataFolder(programDir, UserMayWrite(programDir),
                            ConfigHome(qEnvironmentVariable("XDG_CONFIG_HOME"), qEnvironmentVariable("HOME")));
}

} // namespace app
