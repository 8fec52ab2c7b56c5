#include "StsPolicies.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace irc {
namespace {

constexpr qint64 MaxFileBytes = 1 << 20;
constexpr qint64 MaxDurationS = qint64(10) * 365 * 86400;

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString mode(mode_t m) { return QStringLiteral("%1").arg(m & 07777, 4, 8, QLatin1Char('0')); }

bool isHostWord(const QString& host) {
    return !host.isEmpty() && host.size() <= 255 && !host.contains(QLatin1Char(' ')) &&
           !host.contains(QLatin1Char('\n')) && !host.contains(QLatin1Char('\r')) && !host.contains(QChar(0));
}

} // namespace

QString StsPolicies::defaultPath() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/tolvane/sts");
}

StsPolicies::StsPolicies(const QString& path, qint64 nowS, Reporter report)
    : m_path(path), m_report(std::move(report)) {
    if (m_path.isEmpty())
        return;
    load(nowS >= 0 ? nowS : QDateTime::currentSecsSinceEpoch());
}

void StsPolicies::fail(const QString& what) {
    m_error = QStringLiteral("STS policies %1: %2").arg(m_path, what);
    if (m_report)
        m_report(m_error);
}

// The folder is the user's alone (0700); one others may write to could
// swap the file under us.
bool StsPolicies::folderReady(QString& why) const {
    const QByteArray dir = QFile::encodeName(QFileInfo(m_path).absolutePath());
    struct stat st {};
    if (::lstat(dir.constData(), &st) != 0) {
        if (errno != ENOENT) {
            why = QStringLiteral("cannot look at its folder: %1").arg(errnoText());
            return false;
        }
        QDir().mkpath(QFileInfo(QString::fromLocal8Bit(dir)).absolutePath());
        if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
            why = QStringLiteral("cannot make its folder: %1").arg(errnoText());
            return false;
        }
        if (::lstat(dir.constData(), &st) != 0) {
            why = QStringLiteral("cannot look at its folder: %1").arg(errnoText());
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        why = QStringLiteral("its folder is not a folder of yours");
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = QStringLiteral("its folder may be written by others (mode %1)").arg(mode(st.st_mode));
        return false;
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU) {
        why = QStringLiteral("its folder is not open to you (mode %1)").arg(mode(st.st_mode));
        return false;
    }
    return true;
}

void StsPolicies::load(qint64 nowS) {
    QString why;
    if (!folderReady(why)) {
        fail(why);
        return;
    }
    // Not through a symlink, and never blocking on a FIFO put in its place.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) // none yet is no failure
            fail(errno == ELOOP ? QStringLiteral("is a symlink; it is not followed")
                                : QStringLiteral("cannot read it: %1").arg(errnoText()));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        fail(QStringLiteral("is not a regular file of yours; it is not read"));
        return;
    }
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail(QStringLiteral("cannot read it"));
        return;
    }
    const QByteArray content = f.read(MaxFileBytes);
    if (st.st_size > MaxFileBytes)
        fail(QStringLiteral("is larger than 1 MiB; only its first part is read"));
    // Expired and broken lines go first; only then is the number bounded,
    // keeping the policies that hold longest.
    QList<std::pair<QString, Policy>> kept;
    for (const QByteArray& line : content.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() != 3)
            continue;
        bool okPort = false, okExpiry = false;
        const int port = words[1].toInt(&okPort);
        const qint64 expires = words[2].toLongLong(&okExpiry);
        const QString host = QString::fromUtf8(words[0]).toLower();
        if (okPort && okExpiry && port > 0 && port <= 65535 && expires > nowS && expires <= nowS + MaxDurationS &&
            isHostWord(host))
            kept.append({host, Policy{port, expires}});
    }
    if (kept.size() > MaxPolicies) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.second.expiresS > b.second.expiresS; });
        fail(QStringLiteral("holds %1 policies; the %2 that hold longest are kept").arg(kept.size()).arg(MaxPolicies));
        kept.resize(MaxPolicies);
    }
    for (const auto& [host, policy] : kept)
        m_policies.insert(host, policy);
}

std::optional<int> StsPolicies::portFor(const QString& host, qint64 nowS) const {
    const auto it = m_policies.constFind(host.toLower());
    if (it == m_policies.cend() || it->expiresS <= nowS)
        return std::nullopt;
    return it->port;
}

void StsPolicies::set(const QString& host, int port, qint64 durationS, qint64 nowS) {
    const QString key = host.toLower();
    if (!isHostWord(key))
        return;
    if (durationS <= 0)
        m_policies.remove(key);
    else if (m_policies.size() < MaxPolicies || m_policies.contains(key))
        m_policies.insert(key, Policy{port, nowS + qMin(durationS, MaxDurationS)});
    save(nowS);
}

void StsPolicies::save(qint64 nowS) {
    if (m_path.isEmpty())
        return;
    m_policies.removeIf([nowS](const auto& it) { return it.value().expiresS <= nowS; });
    QString why;
    if (!folderReady(why)) {
        fail(why);
        return;
    }
    QByteArray content;
    for (auto it = m_policies.cbegin(); it != m_policies.cend(); ++it)
        content += QStringLiteral("%1 %2 %3\n").arg(it.key()).arg(it->port).arg(it->expiresS).toUtf8();
    // A new file beside the old one, then renamed over it: the old file (or
    // a symlink someone put there) is replaced, never written through.
    const QByteArray target = QFile::encodeName(m_path);
    const QByteArray temp = target + ".tmp-" + QByteArray::number(::getpid());
    ::unlink(temp.constData());
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(QStringLiteral("cannot write it: %1").arg(errnoText()));
        return;
    }
    qint64 done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const bool written = done == content.size() && ::fsync(fd) == 0;
    const QString writeError = written ? QString() : errnoText();
    ::close(fd);
    if (!written || ::rename(temp.constData(), target.constData()) != 0) {
        const QString error = written ? errnoText() : writeError;
        ::unlink(temp.constData());
        fail(QStringLiteral("cannot write it: %1").arg(error));
        return;
    }
    m_error.clear();
}

} // namespace irc
