#include "Platform.h"

#include "NamedMarker.h"

#include <QFile>

#include <cstdlib>
#include <sys/stat.h>

namespace app {

bool CreatePresenceMarker(marker::Holder& holder, QString* guardOff) {
    // Two copies starting at once both find no marker; only one gets it.
    std::string why;
    switch (holder.tryAcquire(kPresenceMarker, &why)) {
    case marker::Acquired::Held: return false;
    case marker::Acquired::Busy: return true;
    case marker::Acquired::Unavailable: break;
    }
    if (guardOff)
        *guardOff = QString::fromLocal8Bit(why.c_str());
    return false;
}

void ReleasePresenceMarker(marker::Holder& holder) { holder.release(); }

bool IsVAzivRunning() {
    // Asked every second: kept open, the answer costs one system call.
    static marker::Tester tester;
    return tester.exists(kVAzivMarker);
}

QString ResolveLongPath(const QString& dir) {
    const QByteArray native = QFile::encodeName(dir);
    char* resolved = ::realpath(native.constData(), nullptr);
    if (!resolved)
        return QString();
    QString out = QFile::decodeName(resolved);
    std::free(resolved);
    struct stat st {};
    if (::stat(QFile::encodeName(out).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QString();
    // The data files are AppDir + "/name": the root folder is the empty text.
    return out == QLatin1String("/") ? QString() : out;
}

bool FileExists(const QString& path) {
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p.isEmpty())
        return false;
    const QString name = p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.startsWith(QLatin1Char('.')))
        return false;
    struct stat st {};
    return ::stat(QFile::encodeName(p).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace app
