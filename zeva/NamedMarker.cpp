#include "NamedMarker.h"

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

// Whose a file is, for a reason text.
std::string ownerOf(const struct stat& st) { return "uid " + std::to_string(st.st_uid); }

std::string modeOf(const struct stat& st) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(st.st_mode & 07777));
    return text;
}

// Why a folder cannot hold our markers, or "" when it can. *other: the
// owner, when the folder is another user's.
std::string folderProblem(const struct stat& st, long* other) {
    if (st.st_uid != user())
        *other = long(st.st_uid);
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    if (st.st_uid != user())
        return "the folder belongs to another user (" + ownerOf(st) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "others may write to the folder (mode " + modeOf(st) + ")";
    return {};
}

// Why a lock file is not one of our markers, or "" when it is.
std::string fileProblem(const struct stat& st, long* other) {
    if (st.st_uid != user())
        *other = long(st.st_uid);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != user())
        return "the file belongs to another user (" + ownerOf(st) + ")";
    // Anyone who can open the file can lock it.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return "others may open the file (mode " + modeOf(st) + ")";
    return {};
}

// The marker folder, opened and checked; -1 with *why set when it is missing
// or fails the check. A runtime folder is the session's: what its path names
// is checked. The private folder sits in a temp folder that others share, so
// a symlink there is refused, and the folder that was checked is the one
// opened (the name could be swapped in a temp folder without the sticky bit).
int openFolder(bool create, std::string& dir, std::string* why, long* other) {
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = dir + ": " + reason;
        return -1;
    };
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool usePrivate = !(runtime && *runtime);
    dir = markerFolder();
    struct stat named {};
    if (usePrivate) {
        if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(std::strerror(errno));
        if (::lstat(dir.c_str(), &named) != 0)
            return fail(std::strerror(errno));
        if (S_ISLNK(named.st_mode)) {
            if (named.st_uid != user())
                *other = long(named.st_uid);
            return fail("a symbolic link (" + ownerOf(named) + ") where the private folder should be; refused");
        }
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (usePrivate ? O_NOFOLLOW : 0));
    if (fd < 0)
        return fail(errno == ENOTDIR ? "not a folder" : std::strerror(errno));
    struct stat st {};
    std::string problem = ::fstat(fd, &st) != 0 ? std::strerror(errno) : folderProblem(st, other);
    if (problem.empty() && usePrivate && (st.st_dev != named.st_dev || st.st_ino != named.st_ino))
        problem = "the folder was replaced while it was checked";
    if (!problem.empty()) {
        ::close(fd);
        return fail(problem);
    }
    return fd;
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
    const std::string problem = ::fstat(fd, &st) != 0 ? std::strerror(errno) : fileProblem(st, other);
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
