/*
 * Builds and maintains the XDG autostart desktop entry. AutostartFile derives the entry's path
 * from the config home, and AutostartEntry copies the menu entry's text with its Exec= line
 * replaced by the program path that DesktopExecArgument escapes. SetAutostart checks the on/off
 * value, then either removes the file or makes its folder and writes the entry through a
 * QSaveFile. RunningProgram gives the resolved path of the running executable, which SetAutostart
 * needs for "on".
 */
#include "Autostart.h"

#include "DataFolder.h"
#include "MenuEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace app {

QString AutostartFile(const QString& xdgConfigHome, const QString& home) {
    const QString config = ConfigHome(xdgConfigHome, home);
    if (config.isEmpty())
        return QString();
    // cleanPath folds a trailing or doubled slash, so a config home of "/home/u/.config/" still
    // gives "/home/u/.config/autostart/tolvane.desktop".
    return QDir::cleanPath(config + QLatin1String("/autostart/tolvane.desktop"));
}

QString DesktopExecArgument(const QString& program) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString arg = program;
    bool quote = false;
    // One reserved character anywhere makes the whole argument quoted: "/opt/my app/tolvane" is
    // quoted because of its space.
    for (QChar c : program)
        quote = quote || reserved.contains(c);
    if (quote) {
        QString inside;
        for (QChar c : program) {
            // Inside double quotes only these four characters take a backslash: "/a b/$x" becomes
            // "/a b/\$x" wrapped in quotes.
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                inside += QLatin1Char('\\');
            inside += c;
        }
        arg = QLatin1Char('"') + inside + QLatin1Char('"');
    }
    // Then the key's own escapes, as for any string value, and the field
    // codes' "%".
    QString out;
    // This second layer also doubles backslashes added by the first, so the quoted "/a b/\$x" is
    // written as "/a b/\\$x" in quotes, and "/opt/100%" (nothing reserved) becomes "/opt/100%%".
    for (QChar c : arg) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '%': out += QLatin1String("%%"); break;
        default: out += c;
        }
    }
    return out;
}

QByteArray AutostartEntry(const QString& program) {
    QByteArray out;
    // Empty lines of the menu entry are dropped, and each kept line gets its "\n" back.
    for (const QByteArray& line : QByteArray(kMenuEntry).split('\n')) {
        if (line.isEmpty())
            continue;
        // Every line that begins with "Exec=" is replaced, not just the first.
        out += line.startsWith("Exec=") ? "Exec=" + DesktopExecArgument(program).toUtf8() : line;
        out += '\n';
    }
    // Appended behind the last copied line, so it joins whatever group ends the menu entry.
    return out + "X-GNOME-Autostart-enabled=true\n";
}

namespace {

// Status 1 with the program's prefix, for every failure to read, write or remove.
AutostartOutcome failed(const QString& text) { return {1, QStringLiteral("tolvane: ") + text}; }

} // namespace

AutostartOutcome SetAutostart(const QString& value, const QString& file, const QString& program) {
    // Checked before the file, so a bad value gives status 2 even when there is no config home.
    if (value != QLatin1String("on") && value != QLatin1String("off"))
        return {2, QStringLiteral("tolvane: --autostart takes on or off, not \"%1\"").arg(value)};
    if (file.isEmpty())
        return failed(QStringLiteral("no folder for the autostart entry: neither XDG_CONFIG_HOME nor HOME names an "
                                     "absolute folder"));

    if (value == QLatin1String("off")) {
        const QFileInfo info(file);
        // QFileInfo::exists follows a symbolic link, so a dangling link reads as absent; isSymLink
        // keeps it to be removed.
        if (!info.exists() && !info.isSymLink())
            return {0, QStringLiteral("tolvane: autostart is off (%1 was not there)").arg(file)};
        QFile entry(file);
        if (!entry.remove())
            return failed(QStringLiteral("cannot remove %1: %2").arg(file, entry.errorString()));
        return {0, QStringLiteral("tolvane: autostart is off (removed %1)").arg(file)};
    }

    // Only "on" needs the program; "off" has already returned.
    if (program.isEmpty())
        return failed(QStringLiteral("cannot tell where this program lies, so no autostart entry can start it"));
    const QString folder = QFileInfo(file).path();
    std::error_code error;
    // create_directories makes every missing parent and reports no error when the folder already
    // exists.
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
    if (error)
        return failed(QStringLiteral("cannot make the folder %1: %2")
                          .arg(folder, QString::fromLocal8Bit(error.message().c_str())));
    // A temporary file renamed over the old entry: the session never reads
    // half an entry.
    QSaveFile entry(file);
    const QByteArray text = AutostartEntry(program);
    // A short write counts as failure; without commit the QSaveFile discards its temporary file,
    // leaving any old entry in place.
    if (!entry.open(QIODevice::WriteOnly) || entry.write(text) != text.size() || !entry.commit())
        return failed(QStringLiteral("cannot write %1: %2").arg(file, entry.errorString()));
    return {0, QStringLiteral("tolvane: autostart is on (%1 starts %2 at login)").arg(file, program)};
}

QString RunningProgram() {
    // realpath with a null buffer allocates the result, hence the std::free; the link resolves to
    // the executable's own file.
    char* real = ::realpath("/proc/self/exe", nullptr);
    if (!real)
        return QString();
    const QString out = QFile::decodeName(real);
    std::free(real);
    return out;
}

} // namespace app
