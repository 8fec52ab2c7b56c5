/*
 * Runs foreign-peer as user nobody through setpriv and talks to it over two pipes. Commands go to
 * its stdin, and answer lines are read from its stdout within a time-out. The constructor prepares
 * a temporary folder holding a record file, which the peer appends to, and a sticky shared folder.
 * start launches the peer and waits for "ready", command sends one line and checks the reply, and
 * finish closes stdin, drains the output until the peer ends, then returns and empties the record.
 * kill reaps the child and closes both pipes.
 */
#include "ForeignUser.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvane::test {

namespace {

// The one limit for "ready", for each answer and for the drain in finish.
constexpr int kWaitMs = 10000;

// A monotonic clock, so deadlines do not move when the wall clock changes.
std::int64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Looks only in these fixed folders, not in PATH, although posix_spawnp below does search PATH.
bool onPath(const char* program) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

} // namespace

// Without the variable, the program sits beside the running executable. If readlink fails, path is
// empty, rfind gives npos, and npos + 1 wraps to 0, so only the bare program name is returned.
std::string binFile(const std::string& program) {
    if (const char* dir = std::getenv("TOLVANE_BIN_DIR"); dir && *dir)
        return std::string(dir) + "/" + program;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? std::size_t(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + program;
}

// The checks run in order, and *why gets the first thing missing.
bool ForeignUser::available(std::string* why) {
    const char* missing = nullptr;
    if (::geteuid() != 0)
        missing = "not root: cannot act as another user";
    else if (!onPath("setpriv"))
        missing = "no setpriv";
    else if (!::getpwnam("nobody"))
        missing = "no user nobody";
    if (missing && why)
        *why = missing;
    return !missing;
}

ForeignUser::ForeignUser() {
    char tmpl[] = "/tmp/foreign-XXXXXX";
    if (!::mkdtemp(tmpl))
        return;
    m_dir = tmpl;
    m_shared = m_dir + "/shared";
    m_record = m_dir + "/record";
    // nobody may pass through m_dir, write the record and plant in shared.
    const int fd = ::open(m_record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::fchmod(fd, 0666);
        ::close(fd);
    }
    ::chmod(m_dir.c_str(), 0711);
    ::mkdir(m_shared.c_str(), 0777);
    ::chmod(m_shared.c_str(), 01777);
}

ForeignUser::~ForeignUser() {
    kill();
    if (!m_dir.empty())
        std::system(("rm -rf '" + m_dir + "'").c_str());
}

bool ForeignUser::start(const std::vector<std::string>& args) {
    m_error.clear();
    int in[2], out[2];
    // Every end is close-on-exec. The dup2 copies made in the child are not, so only stdin and
    // stdout reach foreign-peer.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        m_error = std::strerror(errno);
        return false;
    }
    // setpriv switches to nobody and nogroup, clears the extra groups, then execs foreign-peer.
    // The caller's arguments follow --record.
    std::vector<std::string> argv = {"setpriv",        "--reuid=nobody",        "--regid=nogroup",
                                     "--clear-groups", binFile("foreign-peer"), "--record",
                                     m_record};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // cargv points into the strings of argv, which must outlive the spawn.
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawnp(&m_pid, "setpriv", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (rc != 0) {
        m_pid = -1;
        // posix_spawnp returns its error number instead of setting errno.
        m_error = std::string("setpriv: ") + std::strerror(rc);
        return false;
    }
    std::string line;
    if (!readLine(line, kWaitMs) || line != "ready") {
        m_error = "foreign-peer did not report ready (see its stderr)";
        kill();
        return false;
    }
    return true;
}

// Fails on a short write, a time-out or a different answer. A wrong answer line is still consumed.
bool ForeignUser::command(const std::string& line, const std::string& answer) {
    const std::string text = line + "\n";
    if (::write(m_in, text.data(), text.size()) != ssize_t(text.size()))
        return false;
    std::string got;
    return readLine(got, kWaitMs) && got == answer;
}

// Bytes past the first line stay in m_pending for later calls. End of file or a read error gives
// false at once.
bool ForeignUser::readLine(std::string& line, int timeoutMs) {
    const std::int64_t end = nowMs() + timeoutMs;
    for (;;) {
        const std::size_t nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return true;
        }
        const std::int64_t left = end - nowMs();
        if (left <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        // On a time-out or poll error the loop recomputes the time left and ends once it reaches
        // zero.
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_pending.append(buf, std::size_t(n));
    }
}

std::string ForeignUser::finish() {
    if (m_in >= 0) {
        ::close(m_in); // the end of its input: it takes in the rest and ends
        m_in = -1;
    }
    // It ends once it has taken in the rest: its output then closes. Bounded:
    // a peer that does not end is killed.
    const std::int64_t end = nowMs() + kWaitMs;
    // Output is read and dropped until end of file, which means the peer has exited, or until the
    // deadline.
    while (m_out >= 0 && nowMs() < end) {
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, int(std::max<std::int64_t>(1, end - nowMs()))) <= 0)
            continue;
        char buf[256];
        if (::read(m_out, buf, sizeof buf) <= 0)
            break;
    }
    kill();
    std::string bytes;
    const int fd = ::open(m_record.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            bytes.append(buf, std::size_t(n));
        ::close(fd);
    }
    ::truncate(m_record.c_str(), 0); // for the next start
    return bytes;
}

void ForeignUser::kill() {
    if (m_pid > 0) {
        // WNOHANG returns 0 while the child still runs. If it has already exited, the same call
        // reaps it and no signal is sent.
        if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    // The fds reset to -1, so later calls, such as the destructor's after finish, close nothing
    // twice.
    for (int* fd : {&m_in, &m_out})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

} // namespace tolvane::test
