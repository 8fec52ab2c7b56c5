#include "NamedMarker.h"

#include "Trust.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marker {

namespace {

// O_NONBLOCK keeps a planted FIFO from blocking the open; O_NOFOLLOW keeps a
// planted symlink from redirecting us.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// A tester's shared lock lasts a few system calls; 200 tries a millisecond
// apart outlast any of them without making a real conflict slow to report.
constexpr int kAcquireTries = 200;

// Asked once: the kept tester's answer while held stays one system call.
uid_t user() {
    static const uid_t uid = ::geteuid();
    return uid;
}

std::string withoutTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string tempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return withoutTrailingSlashes((tmp && *tmp) ? tmp : "/tmp");
}

// The other user behind a refusal, for otherUser().
void noteOther(const trust::Refusal& r, long* other) {
    if (r.uid != user() && r.uid != 0)
        *other = long(r.uid);
}

// Who is to blame for a folder that could not even be opened (another
// user's folder of mode 0700 gives EACCES): the folder, or the nearest
// folder above it, whose status fails the rule. False when none does.
bool refusalOfUnopened(const std::string& dir, trust::Refusal* out) {
    std::string at = dir;
    for (trust::Wanted wanted = trust::Wanted::Folder;; wanted = trust::Wanted::Above) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) {
            const trust::Distrust why = trust::judge(st, wanted, trust::Owner::current(), false);
            if (why != trust::Distrust::None && why != trust::Distrust::LookupFailed) {
                out->why = why;
                out->what = wanted == trust::Wanted::File ? trust::Wanted::File : trust::Wanted::Folder;
                out->path = at;
                out->mode = st.st_mode & 07777;
                out->uid = st.st_uid;
                out->gid = st.st_gid;
                return true;
            }
        }
        const std::size_t slash = at.rfind('/');
        if (at == "/" || slash == std::string::npos)
            return false;
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

// The marker folder, opened and checked with every folder above it; -1 with
// *why set when it is missing or fails the check. Without a runtime folder
// the private folder in the temp folder is made when asked.
int openFolder(bool create, std::string& dir, std::string* why, long* other) {
    dir = markerFolder();
    const bool usePrivate =
        dir != withoutTrailingSlashes(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "");
    trust::Fd folder = create && usePrivate ? trust::makeFolder(dir) : trust::openFolder(dir);
    if (folder.isOpen())
        return folder.release();
    if (why) {
        switch (folder.state()) {
        case trust::Fd::State::Refused: *why = folder.refusal().reason(); break;
        case trust::Fd::State::Missing: *why = dir + ": " + std::strerror(ENOENT); break;
        default: *why = dir + ": " + std::strerror(folder.error()); break;
        }
    }
    if (folder.state() == trust::Fd::State::Refused)
        noteOther(folder.refusal(), other);
    if (trust::Refusal r; folder.state() == trust::Fd::State::Failed && refusalOfUnopened(dir, &r)) {
        if (why)
            *why = r.reason();
        noteOther(r, other);
    }
    return -1;
}

// Opens NAME.lock in the checked folder (creating it when asked) and checks
// the file; -1 with *why set on failure. For the tester a missing file is
// the common case and needs no reason.
int openMarker(const std::string& name, bool create, std::string& path, std::string* why, long* other) {
    std::string dir;
    const int dirFd = openFolder(create, dir, why, other);
    path = dir + "/" + name + ".lock";
    if (dirFd < 0) {
        // Name the marker too: the folder alone may not say which one.
        if (why)
            *why = path + ": " + *why;
        return -1;
    }
    const std::string file = name + ".lock";
    const int fd = ::openat(dirFd, file.c_str(), O_RDONLY | kOpenFlags | (create ? O_CREAT : 0), 0600);
    const int openError = errno;
    ::close(dirFd);
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = path + ": " + reason;
        return -1;
    };
    if (fd < 0)
        return fail(std::strerror(openError));
    struct stat st {};
    int error = 0;
    const trust::Distrust distrust = trust::judgeFd(fd, trust::Wanted::File, trust::Owner::current(), &st, &error);
    std::string problem;
    if (distrust == trust::Distrust::LookupFailed) {
        problem = std::strerror(error);
    } else if (distrust != trust::Distrust::None) {
        trust::Refusal r;
        r.why = distrust;
        r.path = path;
        r.mode = st.st_mode & 07777;
        r.uid = st.st_uid;
        r.gid = st.st_gid;
        noteOther(r, other);
        problem = r.reason();
    } else if (st.st_uid != user()) {
        // root's file in the user's folder: the user could not lock it as
        // a holder does, and it is not the user's marker.
        *other = long(st.st_uid);
        problem = "the file belongs to another user (" + trust::ownerText(st.st_uid) + ")";
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        // Anyone who can open the file can lock it.
        problem = "others may open the file (mode " + trust::modeText(st.st_mode) + ")";
    }
    if (!problem.empty()) {
        ::close(fd);
        return fail(problem);
    }
    return fd;
}

int lockNoWait(int fd, int how) {
    int rc;
    do {
        rc = ::flock(fd, how | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

void pause1ms() {
    timespec ts{0, 1000 * 1000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

} // namespace

std::string markerFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return withoutTrailingSlashes(runtime);
    return tempFolder() + "/tolvane-" + std::to_string(user());
}

std::string markerPath(const std::string& name) { return markerFolder() + "/" + name + ".lock"; }

bool exists(const std::string& name) {
    std::string path;
    long other = -1;
    const int fd = openMarker(name, false, path, nullptr, &other);
    if (fd < 0)
        return false;
    // Closing the descriptor drops the shared lock again.
    const bool held = lockNoWait(fd, LOCK_SH) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

Tester::~Tester() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Tester::exists(const std::string& name) {
    const std::string path = markerPath(name);
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The kept descriptor passed the checks when it was opened; only the
    // user (or root) could change its owner or mode since.
    if (m_fd >= 0 && path == m_path) {
        if (lockNoWait(m_fd, LOCK_SH) != 0) {
            if (errno == EWOULDBLOCK)
                return true;
        } else {
            // Never keep the shared lock: it would stop a holder from taking
            // the marker.
            ::flock(m_fd, LOCK_UN);
        }
    }
    // Not held through the kept descriptor (or none kept yet): the path may
    // name another file by now; test it as exists() does and keep it open.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        m_path.clear();
    }
    std::string opened;
    long other = -1;
    const int fd = openMarker(name, false, opened, nullptr, &other);
    if (fd < 0)
        return false;
    const bool held = lockNoWait(fd, LOCK_SH) != 0 && errno == EWOULDBLOCK;
    if (!held)
        ::flock(fd, LOCK_UN);
    m_fd = fd;
    m_path = path;
    return held;
}

Holder::~Holder() { release(); }

bool Holder::acquire(const std::string& name) { return tryAcquire(name) == Acquired::Held; }

Acquired Holder::tryAcquire(const std::string& name, std::string* why) {
    if (m_fd >= 0 && markerPath(name) == m_path)
        return Acquired::Held;
    std::string path;
    std::string reason;
    m_otherUser = -1;
    const int fd = openMarker(name, true, path, &reason, &m_otherUser);
    if (fd < 0) {
        if (why)
            *why = reason;
        return Acquired::Unavailable;
    }
    for (int i = 0; i < kAcquireTries; ++i) {
        if (lockNoWait(fd, LOCK_EX) == 0) {
            release();
            m_fd = fd;
            m_path = path;
            return Acquired::Held;
        }
        if (errno != EWOULDBLOCK) {
            if (why)
                *why = path + ": " + std::strerror(errno);
            ::close(fd);
            return Acquired::Unavailable;
        }
        // A holder keeps an exclusive lock, a tester a shared one for an
        // instant: only the tester is worth waiting for.
        if (lockNoWait(fd, LOCK_SH) != 0 && errno == EWOULDBLOCK)
            break;
        pause1ms();
    }
    ::close(fd);
    return Acquired::Busy;
}

void Holder::release() {
    if (m_fd < 0)
        return;
    // Closing the only descriptor drops the lock; the file stays.
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

} // namespace marker
