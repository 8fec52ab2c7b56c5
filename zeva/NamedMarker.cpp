#include "NamedMarker.h"

#include <cerrno>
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
// planted symlink in a shared temp folder from redirecting us.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// A tester's shared lock lasts a few system calls; 200 tries a millisecond
// apart outlast any of them without making a real conflict slow to report.
constexpr int kAcquireTries = 200;

std::string tempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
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

std::string markerPath(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        std::string dir = runtime;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        return dir + "/" + name + ".lock";
    }
    return tempFolder() + "/" + name + "-" + std::to_string(::getuid()) + ".lock";
}

bool exists(const std::string& name) {
    const std::string path = markerPath(name);
    const int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0)
        return false;
    // Closing the descriptor drops the shared lock again. Whatever else is
    // found at the path (a FIFO, a directory) is never held by a holder.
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
    const int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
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
    const std::string path = markerPath(name);
    if (m_fd >= 0 && path == m_path)
        return Acquired::Held;
    auto unavailable = [&](const std::string& reason) {
        if (why)
            *why = path + ": " + reason;
        return Acquired::Unavailable;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | kOpenFlags, 0600);
    if (fd < 0)
        return unavailable(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return unavailable("not a regular file");
    }
    // Another user's file is no marker of ours, whoever locks it.
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return unavailable("the file belongs to another user");
    }
    for (int i = 0; i < kAcquireTries; ++i) {
        if (lockNoWait(fd, LOCK_EX) == 0) {
            release();
            m_fd = fd;
            m_path = path;
            return Acquired::Held;
        }
        if (errno != EWOULDBLOCK) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return unavailable(reason);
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
