#pragma once
// The attack of another user on a program folder open to all: nobody
// replaces libpellum.so with a library whose constructor leaves a trace,
// writes a member.txt that names mallory, and links tolvane.ini to a file of
// the user's elsewhere.

#include "OtherUser.h"
#include "SimProcess.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace tolvane::test {

class PlantedFolder {
public:
    static constexpr const char* kVictimText = "the user's own file\n";
    static constexpr const char* kPlantedJoin = "mallory m@evil.example.jp #a";

    // The file the planted library creates when its code runs.
    QString proof() const { return m_elsewhere.filePath(QStringLiteral("planted-code-ran")); }
    QString victim() const { return m_elsewhere.filePath(QStringLiteral("victim.txt")); }

    QByteArray victimBytes() const {
        QFile f(victim());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(gone)");
    }

    // Opens folder to all and plants the three files there as nobody; the
    // error in words, or empty text.
    QString plant(const QString& folder) {
        if (!m_elsewhere.isValid())
            return QStringLiteral("no temporary folder");
        QFile v(victim());
        if (!v.open(QIODevice::WriteOnly) || v.write(kVictimText) < 0)
            return QStringLiteral("cannot write the victim's file");
        v.close();
        // A copy of the library that nobody may read, in a folder nobody may pass.
        const QString source = m_elsewhere.filePath(QStringLiteral("planted.so"));
        if (!QFile::copy(binPath(QStringLiteral("librelay_planted.so")), source) ||
            ::chmod(QFile::encodeName(m_elsewhere.path()).constData(), 0755) != 0 ||
            ::chmod(QFile::encodeName(source).constData(), 0755) != 0 ||
            ::chmod(QFile::encodeName(folder).constData(), 0777) != 0)
            return QStringLiteral("cannot stage the planted library");
        const int status = asNobody(QStringLiteral("cd %1 && rm -f libpellum.so && cp %2 libpellum.so && "
                                                   "printf 'mallory,m@evil.example.jp\\r\\n' > member.txt && "
                                                   "ln -s %3 tolvane.ini")
                                        .arg(shellWord(folder), shellWord(source), shellWord(victim())));
        return status == 0 ? QString() : QStringLiteral("nobody could not plant the files: status %1").arg(status);
    }

private:
    QTemporaryDir m_elsewhere; // root's: the victim's file and the library's source
};

} // namespace tolvane::test
