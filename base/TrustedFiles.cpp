#include "TrustedFiles.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace base {

namespace {

QString userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString();
}

QString groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group gr{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString();
}

QString modeText(uint mode) { return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0')); }

QString ownerText(uint uid) {
    const QString name = userName(uid_t(uid));
    return name.isEmpty() ? QStringLiteral("uid %1").arg(uid) : QStringLiteral("%1, uid %2").arg(name).arg(uid);
}

bool hasExtendedAcl(int fd) { return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0; }

Refusal refusalOf(Distrust why, Wanted what, const QString& path, const struct stat& st) {
    Refusal r;
    r.why = why;
    r.what = what;
    r.path = path;
    r.mode = st.st_mode & 07777;
    r.uid = st.st_uid;
    r.gid = st.st_gid;
    return r;
}

// The judgement of an open descriptor.
Distrust judgeFd(int fd, Wanted wanted, const FileOwner& owner, struct stat* st) {
    if (::fstat(fd, st) != 0)
        return Distrust::NotFile;
    return Judge(*st, wanted, owner, hasExtendedAcl(fd));
}

QString joined(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

} // namespace

FileOwner FileOwner::current() {
    FileOwner o;
    o.uid = ::geteuid();
    std::vector<char> pwBuffer(16384);
    passwd pw{};
    passwd* user = nullptr;
    if (::getpwuid_r(o.uid, &pw, pwBuffer.data(), pwBuffer.size(), &user) != 0 || !user)
        return o;
    std::vector<char> grBuffer(65536);
    group gr{};
    group* primary = nullptr;
    if (::getgrgid_r(user->pw_gid, &gr, grBuffer.data(), grBuffer.size(), &primary) != 0 || !primary)
        return o;
    // A user-private group, as Debian's adduser makes them: the user's
    // name, and nobody else listed in it.
    if (std::string(primary->gr_name) != user->pw_name)
        return o;
    for (char** m = primary->gr_mem; m && *m; ++m)
        if (std::string(*m) != user->pw_name)
            return o;
    o.privateGroup = user->pw_gid;
    return o;
}

Distrust Judge(const struct stat& st, Wanted wanted, const FileOwner& owner, bool extendedAcl) {
    if (S_ISLNK(st.st_mode))
        return Distrust::Link;
    if (wanted == Wanted::Folder && !S_ISDIR(st.st_mode))
        return Distrust::NotFolder;
    if (wanted == Wanted::File && !S_ISREG(st.st_mode))
        return Distrust::NotFile;
    if (st.st_uid != owner.uid && st.st_uid != 0)
        return Distrust::OthersOwn;
    // The sticky bit keeps others from renaming what is there, not from
    // adding a file of their own: a world-writable folder stays refused.
    if (st.st_mode & S_IWOTH)
        return Distrust::OthersWrite;
    if (st.st_mode & S_IWGRP) {
        // With an ACL the group bits are the mask of every named entry.
        const bool ownGroup = owner.privateGroup && st.st_gid == *owner.privateGroup && !extendedAcl;
        if (!ownGroup)
            return Distrust::GroupWrite;
    }
    return Distrust::None;
}

QString Refusal::reason() const {
    const QString thing =
        (what == Wanted::Folder ? QStringLiteral("the folder ") : QStringLiteral("the file ")) + path;
    switch (why) {
    case Distrust::None: return QString();
    case Distrust::NotFolder: return path + QStringLiteral(" is not a folder");
    case Distrust::NotFile: return path + QStringLiteral(" is not a regular file");
    case Distrust::Link: return path + QStringLiteral(" is a symbolic link");
    case Distrust::OthersOwn: return thing + QStringLiteral(" belongs to another user (%1)").arg(ownerText(uid));
    case Distrust::OthersWrite:
        return thing + QStringLiteral(" can be written by other users (mode %1)").arg(modeText(mode));
    case Distrust::GroupWrite: {
        const QString g = groupName(gid_t(gid));
        return thing + QStringLiteral(" can be written by the group %1, which is not yours alone (mode %2)")
                           .arg(g.isEmpty() ? QString::number(gid) : g, modeText(mode));
    }
    }
    return QString();
}

QString Refusal::reasonJa() const {
    const QString thing = (what == Wanted::Folder ? QStringLiteral("フォルダ ") : QStringLiteral("ファイル ")) + path;
    switch (why) {
    case Distrust::None: return QString();
    case Distrust::NotFolder: return path + QStringLiteral(" はフォルダではありません");
    case Distrust::NotFile: return path + QStringLiteral(" は通常のファイルではありません");
    case Distrust::Link: return path + QStringLiteral(" はシンボリックリンクです");
    case Distrust::OthersOwn: return thing + QStringLiteral(" は他のユーザー (%1) のものです").arg(ownerText(uid));
    case Distrust::OthersWrite:
        return thing + QStringLiteral(" は他のユーザーも書き込めます (モード %1)").arg(modeText(mode));
    case Distrust::GroupWrite:
        return thing + QStringLiteral(" はグループの他のユーザーも書き込めます (モード %1)").arg(modeText(mode));
    }
    return QString();
}

QString Refusal::fix() const {
    if (why == Distrust::OthersWrite || why == Distrust::GroupWrite)
        return QStringLiteral("chmod go-w ") + path;
    return QString();
}

QString Refusal::explain() const {
    const QString f = fix();
    return f.isEmpty() ? reason() : reason() + QStringLiteral("; fix: ") + f;
}

QString Refusal::explainJa() const {
    const QString f = fix();
    return f.isEmpty() ? reasonJa() : reasonJa() + QStringLiteral("。") + f + QStringLiteral(" で直せます");
}

TrustedFd::~TrustedFd() {
    if (m_fd >= 0)
        ::close(m_fd);
}

TrustedFd::TrustedFd(TrustedFd&& other) noexcept
    : m_state(other.m_state), m_fd(std::exchange(other.m_fd, -1)), m_refusal(std::move(other.m_refusal)),
      m_error(other.m_error) {}

TrustedFd& TrustedFd::operator=(TrustedFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_state = other.m_state;
        m_fd = std::exchange(other.m_fd, -1);
        m_refusal = std::move(other.m_refusal);
        m_error = other.m_error;
    }
    return *this;
}

TrustedFd TrustedFd::opened(int fd) {
    TrustedFd t;
    t.m_state = State::Open;
    t.m_fd = fd;
    return t;
}

TrustedFd TrustedFd::missing() { return TrustedFd(); }

TrustedFd TrustedFd::refused(Refusal r, int fd) {
    TrustedFd t;
    t.m_state = State::Refused;
    t.m_refusal = std::move(r);
    t.m_fd = fd;
    return t;
}

TrustedFd TrustedFd::failed(int error) {
    TrustedFd t;
    t.m_state = State::Failed;
    t.m_error = error;
    return t;
}

TrustedFd OpenTrustedFolder(const QString& path, const FileOwner& owner) {
    const QByteArray native = QFile::encodeName(path.isEmpty() ? QStringLiteral("/") : path);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? TrustedFd::missing() : TrustedFd::failed(errno);
    struct stat st {};
    const Distrust why = judgeFd(fd, Wanted::Folder, owner, &st);
    if (why != Distrust::None)
        return TrustedFd::refused(refusalOf(why, Wanted::Folder, path, st), fd);
    return TrustedFd::opened(fd);
}

TrustedFd OpenTrustedFile(const TrustedFd& folder, const QString& folderPath, const QString& name,
                          const FileOwner& owner) {
    if (folder.fd() < 0)
        return folder.state() == TrustedFd::State::Failed ? TrustedFd::failed(folder.error()) : TrustedFd::missing();
    const QByteArray native = QFile::encodeName(name);
    const QString path = joined(folderPath, name);
    struct stat st {};
    if (::fstatat(folder.fd(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? TrustedFd::missing() : TrustedFd::failed(errno);
    // A file in a folder others can change is refused for the folder's
    // sake, whatever the file itself looks like.
    if (folder.state() == TrustedFd::State::Refused)
        return TrustedFd::refused(folder.refusal());
    // Not blocking: a FIFO planted under the name must not hang the open.
    const int fd = ::openat(folder.fd(), native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            ::fstatat(folder.fd(), native.constData(), &st, AT_SYMLINK_NOFOLLOW);
            return TrustedFd::refused(refusalOf(Distrust::Link, Wanted::File, path, st));
        }
        return errno == ENOENT ? TrustedFd::missing() : TrustedFd::failed(errno);
    }
    const Distrust why = judgeFd(fd, Wanted::File, owner, &st);
    if (why != Distrust::None) {
        ::close(fd);
        return TrustedFd::refused(refusalOf(why, Wanted::File, path, st));
    }
    // Reads block as usual from here.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return TrustedFd::opened(fd);
}

TrustedFd OpenTrustedFile(const QString& path, const FileOwner& owner) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folderPath = slash < 0 ? QStringLiteral(".") : path.left(slash);
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    if (name.isEmpty())
        return TrustedFd::failed(EISDIR);
    const TrustedFd folder = OpenTrustedFolder(folderPath.isEmpty() ? QStringLiteral("/") : folderPath, owner);
    return OpenTrustedFile(folder, folderPath.isEmpty() ? QStringLiteral("/") : folderPath, name, owner);
}

bool ReadAll(int fd, QByteArray* out) {
    out->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buffer, n);
    }
}

} // namespace base
