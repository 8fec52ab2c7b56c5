#include "ScriptSet.h"

#include "TrustedFiles.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zevahost {

namespace {

// A longer output line is cut there.
constexpr std::size_t kMaxOutputLine = 4096;

void say(const std::string& text) { std::fprintf(stderr, "zeva-host: %s\n", text.c_str()); }

} // namespace

struct ScriptSet::Script {
    std::string name;
    std::string code;
    std::string etag;
    pid_t pid = -1;
    int inFd = -1;
    int outFd = -1;
    LineQueue queue;
    std::uint64_t delivered = 0;
    std::uint64_t restarts = 0;
    std::uint64_t droppedReported = 0;
    RestartPolicy policy;
    bool restartDue = false;
    Clock::time_point restartAt;
    std::string outLine;

    std::string entry() const { return etag + "," + code; }
};

ScriptSet::ScriptSet(std::string folder)
    : m_folder(std::move(folder)),
      m_seed(static_cast<std::uint32_t>(std::time(nullptr)) ^ (static_cast<std::uint32_t>(::getpid()) << 16)) {}

ScriptSet::~ScriptSet() { stopAll(2000); }

bool ScriptSet::startAll() {
    const base::TrustedFd folder = base::OpenTrustedFolder(QString::fromStdString(m_folder));
    if (folder.state() == base::TrustedFd::State::Missing) {
        say("no scripts folder " + m_folder + " (zeva-host --enable notify makes it)");
        return true;
    }
    if (!folder.isOpen()) {
        say("refusing the scripts folder: " +
            (folder.state() == base::TrustedFd::State::Refused ? folder.refusal().explain().toStdString()
                                                                : std::string(std::strerror(folder.error()))));
        return false;
    }
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::dup(folder.fd()))) {
        while (const dirent* e = ::readdir(dir))
            if (isScriptName(e->d_name))
                names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string why;
        if (load(name, why).empty() && !why.empty())
            say(why);
    }
    return true;
}

std::vector<std::string> ScriptSet::list() const {
    std::vector<std::string> out;
    for (const auto& s : m_scripts)
        out.push_back(s->entry());
    return out;
}

ScriptSet::Script* ScriptSet::find(const std::string& etag) {
    for (auto& s : m_scripts)
        if (s->etag == etag)
            return s.get();
    return nullptr;
}

ScriptSet::Posted ScriptSet::post(const std::string& etag, const std::string& code, std::string line) {
    Script* s = find(etag);
    if (!s || (!code.empty() && code != s->code))
        return Posted::NoScript;
    if (!s->queue.push(std::move(line))) {
        if (s->droppedReported == 0 || s->queue.dropped() % 1000 == 0) {
            say(s->name + " is not reading: " + std::to_string(s->queue.dropped()) + " lines dropped so far");
            s->droppedReported = s->queue.dropped();
        }
        return Posted::Dropped;
    }
    if (s->droppedReported != 0) {
        say(s->name + " reads again; " + std::to_string(s->queue.dropped()) + " lines dropped in all");
        s->droppedReported = 0;
    }
    writeQueued(*s); // at once: most lines never wait for poll
    return Posted::Queued;
}

std::string ScriptSet::load(const std::string& name, std::string& why) {
    if (!isScriptName(name)) {
        why = "not a script name";
        return {};
    }
    for (const auto& s : m_scripts)
        if (s->name == name)
            return s->entry();
    const base::TrustedFd file = base::OpenTrustedFile(QString::fromStdString(m_folder + "/" + name));
    if (!file.isOpen()) {
        if (file.state() == base::TrustedFd::State::Refused)
            why = "refusing the script " + name + ": " + file.refusal().explain().toStdString();
        else if (file.state() == base::TrustedFd::State::Missing)
            why = "no script " + name + " in " + m_folder;
        else
            why = "cannot open the script " + name + ": " + std::strerror(file.error());
        return {};
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !(st.st_mode & S_IXUSR)) {
        why.clear(); // not executable: a note or a settings file beside the scripts
        return {};
    }
    char head[kCodeHeadBytes];
    const ssize_t n = ::pread(file.fd(), head, sizeof head, 0);
    auto s = std::make_unique<Script>();
    s->name = name;
    s->code = declaredCode(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0), name);
    s->etag = newEtag();
    if (!spawn(*s)) {
        why = "cannot start " + name + ": " + std::strerror(errno);
        return {};
    }
    say("started " + name + " (ETag " + s->etag + ", code " + s->code + ")");
    m_scripts.push_back(std::move(s));
    return m_scripts.back()->entry();
}

std::string ScriptSet::newEtag() {
    for (std::uint32_t i = 1;; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", m_seed + i * 0x9E3779B1u + static_cast<std::uint32_t>(m_scripts.size()));
        bool taken = false;
        for (const auto& s : m_scripts)
            taken = taken || s->etag == text;
        for (const auto& s : m_ending)
            taken = taken || s->etag == text;
        if (!taken) {
            m_seed += i * 0x9E3779B1u;
            return text;
        }
    }
}

bool ScriptSet::spawn(Script& s) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    const std::string path = m_folder + "/" + s.name;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setenv("ZEVA_ETAG", s.etag.c_str(), 1);
        ::setenv("ZEVA_SCRIPT_CODE", s.code.c_str(), 1);
        ::setenv("ZEVA_SCRIPT_NAME", s.name.c_str(), 1);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    const int error = errno;
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        errno = error;
        return false;
    }
    s.pid = pid;
    s.inFd = in[1];
    s.outFd = out[0];
    ::fcntl(s.inFd, F_SETFL, O_NONBLOCK);
    ::fcntl(s.outFd, F_SETFL, O_NONBLOCK);
    s.policy.started(Clock::now());
    return true;
}

void ScriptSet::writeQueued(Script& s) {
    while (s.inFd >= 0 && !s.queue.empty()) {
        const std::string_view rest = s.queue.front();
        const ssize_t n = ::write(s.inFd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            // The script closed its input: it ends, or reads no more.
            ::close(s.inFd);
            s.inFd = -1;
            return;
        }
        if (s.queue.consumed(static_cast<std::size_t>(n)))
            ++s.delivered;
    }
}

void ScriptSet::readOutput(Script& s, bool atEnd) {
    char buf[8192];
    for (;;) {
        const ssize_t n = s.outFd >= 0 ? ::read(s.outFd, buf, sizeof buf) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    std::fprintf(stderr, "%s: %s\n", s.name.c_str(), s.outLine.c_str());
                    s.outLine.clear();
                } else if (s.outLine.size() < kMaxOutputLine) {
                    s.outLine += buf[i] == '\0' ? ' ' : buf[i];
                }
            }
            continue;
        }
        if (n == 0 || atEnd) {
            if (!s.outLine.empty())
                std::fprintf(stderr, "%s: %s\n", s.name.c_str(), s.outLine.c_str());
            s.outLine.clear();
            if (s.outFd >= 0)
                ::close(s.outFd);
            s.outFd = -1;
        }
        return;
    }
}

void ScriptSet::closeFds(Script& s) {
    readOutput(s, true);
    if (s.inFd >= 0)
        ::close(s.inFd);
    s.inFd = -1;
}

bool ScriptSet::exit(const std::string& etag) {
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
        if ((*it)->etag != etag)
            continue;
        Script& s = **it;
        if (s.inFd >= 0)
            ::close(s.inFd);
        s.inFd = -1;
        if (s.pid > 0)
            ::kill(s.pid, SIGTERM);
        say("ending " + s.name + " (ETag " + s.etag + ")");
        m_ending.splice(m_ending.end(), m_scripts, it);
        return true;
    }
    return false;
}

bool ScriptSet::property(const std::string& etag, const std::string& code, const std::string& name,
                         std::string& value) {
    const Script* s = find(etag);
    if (!s || (!code.empty() && code != s->code))
        return false;
    if (name == "name")
        value = s->name;
    else if (name == "code")
        value = s->code;
    else if (name == "pid")
        value = std::to_string(s->pid);
    else if (name == "delivered")
        value = std::to_string(s->delivered);
    else if (name == "dropped")
        value = std::to_string(s->queue.dropped());
    else if (name == "queued")
        value = std::to_string(s->queue.size());
    else if (name == "restarts")
        value = std::to_string(s->restarts);
    else
        return false;
    return true;
}

void ScriptSet::addPollFds(std::vector<pollfd>& fds) {
    m_polled.clear();
    for (auto* list : {&m_scripts, &m_ending}) {
        for (auto& s : *list) {
            if (s->outFd >= 0) {
                fds.push_back({s->outFd, POLLIN, 0});
                m_polled.emplace_back(s.get(), false);
            }
            if (s->inFd >= 0 && !s->queue.empty()) {
                fds.push_back({s->inFd, POLLOUT, 0});
                m_polled.emplace_back(s.get(), true);
            }
        }
    }
}

void ScriptSet::onPoll(const pollfd* fds) {
    for (std::size_t i = 0; i < m_polled.size(); ++i) {
        if (!fds[i].revents)
            continue;
        Script& s = *m_polled[i].first;
        if (m_polled[i].second)
            writeQueued(s);
        else
            readOutput(s, false);
    }
    m_polled.clear();
}

int ScriptSet::tick() {
    const auto now = Clock::now();
    for (auto it = m_ending.begin(); it != m_ending.end();) {
        Script& s = **it;
        int status = 0;
        if (s.pid > 0 && ::waitpid(s.pid, &status, WNOHANG) == 0) {
            ++it;
            continue;
        }
        closeFds(s);
        it = m_ending.erase(it);
    }
    int wait = -1;
    for (auto& p : m_scripts) {
        Script& s = *p;
        int status = 0;
        if (s.pid > 0 && ::waitpid(s.pid, &status, WNOHANG) == s.pid) {
            closeFds(s);
            s.queue.dropPartial();
            s.pid = -1;
            s.restartAt = s.policy.nextStart(now);
            s.restartDue = true;
            const long long in =
                std::chrono::duration_cast<std::chrono::milliseconds>(s.restartAt - now).count();
            const std::string how = WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                        : "exited with status " + std::to_string(WEXITSTATUS(status));
            say(s.name + " " + how + "; starting it again in " + std::to_string((in + 999) / 1000) + " s");
        }
        if (s.restartDue && now >= s.restartAt) {
            s.restartDue = false;
            if (spawn(s)) {
                ++s.restarts;
                say("started " + s.name + " again (ETag " + s.etag + ")");
            } else {
                say("cannot start " + s.name + " again: " + std::strerror(errno));
                s.restartAt = s.policy.nextStart(now);
                s.restartDue = true;
            }
        }
        if (s.restartDue) {
            const int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(s.restartAt - now).count()) + 1;
            wait = wait < 0 ? ms : std::min(wait, ms);
        }
    }
    return wait;
}

void ScriptSet::stopAll(int graceMs) {
    while (!m_scripts.empty())
        exit(m_scripts.front()->etag);
    const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    while (!m_ending.empty() && Clock::now() < deadline) {
        tick();
        if (!m_ending.empty())
            ::usleep(10000);
    }
    for (auto& s : m_ending) {
        if (s->pid > 0) {
            ::kill(s->pid, SIGKILL);
            ::waitpid(s->pid, nullptr, 0);
        }
        closeFds(*s);
    }
    m_ending.clear();
}

} // namespace zevahost
