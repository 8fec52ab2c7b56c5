/*
 * Runs the scripts of one folder, each in a process group of its own. It writes queued lines to
 * each script's standard input and copies its output, as visible text, to zeva-host's stderr. A
 * script stays in m_scripts while it runs, waits to restart or has failed, and moves to m_ending
 * after EXIT. Processes that ended scripts leave behind are tracked in m_leftovers until they are
 * killed and reaped. Each start opens the file, has RunGate check that descriptor and runs the
 * file from that same descriptor. onPoll must get the pollfd entries starting where addPollFds
 * began appending, in the same order. tick() returns the poll timeout for its deadlines.
 */
#include "ScriptSet.h"

#include "Trust.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zevahost {

// Only a refusal for another user's ownership gets its own fix text; every other refusal uses
// explain().
std::string refusalText(const trust::Refusal& r) {
    if (r.why != trust::Distrust::OthersOwn)
        return r.explain();
    // An entry of another user's cannot be fixed with chmod: it has to go.
    const std::string make =
        r.what == trust::Wanted::File ? "put a file of your own there" : "make your own with mkdir -m 700 " + r.path;
    return r.reason() + "; fix: have root move it away, then " + make;
}

namespace {

// A longer output line is cut there.
constexpr std::size_t kMaxOutputLine = 4096;

void say(const std::string& text) { std::fprintf(stderr, "zeva-host: %s\n", text.c_str()); }

// Three wordings: a refusal with its fix, a missing entry, or the errno of a failed open.
std::string openProblem(const trust::Fd& fd, const std::string& what) {
    switch (fd.state()) {
    case trust::Fd::State::Refused: return "refusing " + what + ": " + refusalText(fd.refusal());
    case trust::Fd::State::Missing: return "no " + what;
    default: return "cannot open " + what + ": " + std::strerror(fd.error());
    }
}

// Negative once at has passed.
long long msUntil(Clock::time_point at, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
}

// The first kCodeHeadBytes of an open script: its "#!" line and its code.
std::string headOf(int fd) {
    // pread leaves the descriptor's offset where it was for the later exec. A failed or empty read
    // gives an empty head.
    char head[kCodeHeadBytes];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    return std::string(head, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace

// One script's process, pipes, queue and restart state, from its first start until EXIT removes
// it.
struct ScriptSet::Script {
    // Running: its process runs. RestartWaiting: it ended (or could not be
    // started again) and waits for restartAt. Failed: given up, until LOAD
    // asks for it again. Ending: after EXIT, until its process is reaped and
    // its group is gone or killed.
    enum class State { Running, RestartWaiting, Failed, Ending };

    std::string name;
    std::string code;
    std::string etag;
    State state = State::Running;
    pid_t pid = -1; // also its process group; -1 once reaped
    // Kept after pid is reaped while the script is in m_ending. It is set to -1 after a script's
    // own end, so a later EXIT signals nothing.
    pid_t group = -1;
    int inFd = -1;
    int outFd = -1;
    LineQueue queue;
    // Counts only lines written out in full.
    std::uint64_t delivered = 0;
    std::uint64_t restarts = 0;
    // The drop count at the last "not reading" message; 0 while the script reads.
    std::uint64_t droppedReported = 0;
    RestartPolicy policy;
    Clock::time_point restartAt; // RestartWaiting
    Clock::time_point killAt;    // Ending
    bool groupKilled = false;
    bool paused = false; // its process is stopped (SIGSTOP, SIGTSTP)
    std::string lastExit;
    std::string reason; // why it waits or failed
    // The output line being gathered, at most kMaxOutputLine bytes.
    std::string outLine;

    // The form used in LIST lines: "ETAG,CODE".
    std::string entry() const { return etag + "," + code; }
};

ScriptSet::ScriptSet(std::string folder, RunGate gate)
    : m_folder(trust::cleanPath(std::move(folder))), m_gate(std::move(gate)) {}

// Each group gets SIGKILL and each process is waited for with a blocking waitpid. closeFds still
// prints whatever output is left.
ScriptSet::~ScriptSet() {
    // Normally stopAll() ran already; whatever is left is killed at once.
    for (auto* list : {&m_scripts, &m_ending}) {
        for (auto& s : *list) {
            if (s->group > 0 && !s->groupKilled)
                ::kill(-s->group, SIGKILL);
            if (s->pid > 0)
                ::waitpid(s->pid, nullptr, 0);
            closeFds(*s);
        }
        list->clear();
    }
    for (const Leftover& l : m_leftovers) {
        ::kill(l.pid, SIGKILL);
        ::waitpid(l.pid, nullptr, 0);
    }
}

// A missing folder is not an error and returns true. A folder that cannot be opened returns false,
// and no script starts.
bool ScriptSet::startAll() {
    const trust::Fd folder = trust::openFolder(m_folder);
    if (folder.state() == trust::Fd::State::Missing) {
        say("no scripts folder " + m_folder + " (zeva-host --enable notify makes it)");
        return true;
    }
    if (!folder.isOpen()) {
        say(openProblem(folder, "the scripts folder " + m_folder) + "; no script runs");
        return false;
    }
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given, and closedir closes it, so it gets a
    // duplicate while folder keeps its own.
    if (DIR* dir = ::fdopendir(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0))) {
        while (const dirent* e = ::readdir(dir))
            if (isScriptName(e->d_name))
                names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    // Sorted, so scripts start in name order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string why;
        bool aboutScript = false;
        // load() said already why the script itself does not run.
        if (load(name, why, &aboutScript).empty() && !why.empty() && !aboutScript)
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

// Searches only m_scripts, so a script that is ending is not found, and lines posted to it get
// NoScript.
ScriptSet::Script* ScriptSet::find(const std::string& etag) {
    for (auto& s : m_scripts)
        if (s->etag == etag)
            return s.get();
    return nullptr;
}

ScriptSet::Posted ScriptSet::post(const std::string& etag, const std::string& code, std::string line) {
    Script* s = find(etag);
    // An empty code matches any script; any other code must equal the script's own.
    if (!s || (!code.empty() && code != s->code))
        return Posted::NoScript;
    if (!s->queue.push(std::move(line))) {
        // Reports the first drop of a streak, then each time the total reaches a multiple of 1000.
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

// Returns the script's LIST entry, or empty text with why set. *toClient is set only when the
// script itself failed the check.
std::string ScriptSet::load(const std::string& name, std::string& why, bool* toClient) {
    if (toClient)
        *toClient = false;
    if (!isScriptName(name)) {
        why = "not a script name";
        return {};
    }
    for (const auto& p : m_scripts) {
        Script& s = *p;
        if (s.name != name)
            continue;
        // A script that is already known and not Failed just returns its entry, so asking again
        // starts nothing.
        if (s.state != Script::State::Failed)
            return s.entry();
        // Asked for again: a fresh start, its back-off forgotten.
        s.policy.reset();
        if (!start(s, why, toClient)) {
            s.reason = why;
            return {};
        }
        s.reason.clear();
        say("started " + name + " afresh (ETag " + s.etag + ")");
        return s.entry();
    }
    const trust::Fd folder = trust::openFolder(m_folder);
    if (!folder.isOpen()) {
        why = openProblem(folder, "the scripts folder " + m_folder);
        return {};
    }
    const trust::Fd file = trust::openFile(folder, name);
    if (!file.isOpen()) {
        why = openProblem(file, file.state() == trust::Fd::State::Missing ? "script " + name + " in " + m_folder
                                                                          : "the script " + name);
        // A refusal is kept for status(); a missing file clears any old entry.
        if (file.state() == trust::Fd::State::Refused)
            notRun(name, "refused", refusalText(file.refusal()));
        else if (file.state() == trust::Fd::State::Missing)
            std::erase_if(m_notRun, [&](const ScriptStatus& n) { return n.name == name; }); // gone: nothing to tell
        return {};
    }
    const std::string head = headOf(file.fd());
    // Checks the very descriptor that spawn later runs.
    const RunCheck check = m_gate.check(file.fd(), m_folder + "/" + name, head);
    if (!check) {
        why = check.state + ": " + check.reason;
        if (toClient)
            *toClient = true;
        notRun(name, check.state, check.reason);
        say(name + " " + why);
        return {};
    }
    auto s = std::make_unique<Script>();
    s->name = name;
    // The code is read only here; later restarts keep it even if the file changes.
    s->code = declaredCode(head, name);
    s->etag = newEtag();
    if (s->etag.empty() || !spawn(*s, file.fd(), check.hostDir)) {
        why = "cannot start " + name + ": " + std::strerror(errno);
        return {};
    }
    say("started " + name + " (ETag " + s->etag + ", code " + s->code + ")");
    std::erase_if(m_notRun, [&](const ScriptStatus& n) { return n.name == name; });
    m_scripts.push_back(std::move(s));
    return m_scripts.back()->entry();
}

// Replaces any entry with the same name, so each name has at most one.
void ScriptSet::notRun(const std::string& name, const std::string& state, const std::string& reason) {
    ScriptStatus entry;
    entry.name = name;
    entry.state = state;
    entry.reason = reason;
    for (ScriptStatus& n : m_notRun)
        if (n.name == name) {
            n = entry;
            return;
        }
    m_notRun.push_back(entry);
}

// Running and waiting scripts come first, then the ones that never started.
std::vector<ScriptStatus> ScriptSet::status() const {
    const auto now = Clock::now();
    std::vector<ScriptStatus> out;
    for (const auto& p : m_scripts) {
        const Script& s = *p;
        ScriptStatus st;
        st.name = s.name;
        st.code = s.code;
        st.etag = s.etag;
        st.pid = s.pid > 0 ? std::to_string(s.pid) : "-";
        // default covers Failed, since Ending scripts are in m_ending and are not listed.
        switch (s.state) {
        case Script::State::Running: st.state = s.paused ? "paused" : "running"; break;
        case Script::State::RestartWaiting:
            st.state = restartingText(std::chrono::duration_cast<std::chrono::milliseconds>(s.restartAt - now));
            break;
        default: st.state = "failed"; break;
        }
        st.delivered = std::to_string(s.delivered);
        st.dropped = std::to_string(s.queue.dropped());
        st.restarts = std::to_string(s.restarts);
        st.lastExit = s.lastExit.empty() ? "-" : s.lastExit;
        if (s.state == Script::State::Running && s.paused)
            st.reason = "stopped by a signal; kill -CONT " + std::to_string(s.pid) + " lets it go on";
        else if (s.state != Script::State::Running && !s.reason.empty())
            st.reason = s.reason;
        out.push_back(std::move(st));
    }
    out.insert(out.end(), m_notRun.begin(), m_notRun.end());
    return out;
}

// Repeats load's checks for a known script, keeping its ETag and code.
bool ScriptSet::start(Script& s, std::string& why, bool* aboutScript) {
    const trust::Fd folder = trust::openFolder(m_folder);
    if (!folder.isOpen()) {
        why = openProblem(folder, "the scripts folder " + m_folder);
        return false;
    }
    const trust::Fd file = trust::openFile(folder, s.name);
    if (!file.isOpen()) {
        why = openProblem(file, "the script " + s.name);
        return false;
    }
    const RunCheck check = m_gate.check(file.fd(), m_folder + "/" + s.name, headOf(file.fd()));
    if (!check) {
        why = check.state + ": " + check.reason;
        if (aboutScript)
            *aboutScript = true;
        return false;
    }
    if (!spawn(s, file.fd(), check.hostDir)) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// Draws 8 uppercase hex digits and draws again while any running or ending script has them; a
// failed or short getrandom gives empty text.
std::string ScriptSet::newEtag() {
    for (;;) {
        std::uint32_t value = 0;
        ssize_t n;
        // Retries only when interrupted.
        while ((n = ::getrandom(&value, sizeof value, 0)) < 0 && errno == EINTR) {}
        if (n != static_cast<ssize_t>(sizeof value))
            return {};
        char text[16];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
        bool taken = false;
        for (auto* list : {&m_scripts, &m_ending})
            for (const auto& s : *list)
                taken = taken || s->etag == text;
        if (!taken)
            return text;
    }
}

bool ScriptSet::spawn(Script& s, int fileFd, const std::string& hostDir) {
    // Everything the child needs, argv and the environment as envp
    // included, is made here before fork: between fork and exec the child
    // makes only async-signal-safe calls and bare system calls (prctl,
    // execveat), never setenv or anything else that may allocate.
    std::vector<std::string> envText;
    // Inherited ZEVA_ETAG, ZEVA_SCRIPT_CODE, ZEVA_SCRIPT_NAME and ZEVA_HOST_DIR are dropped. The
    // script sees only the values set below, and no ZEVA_HOST_DIR when hostDir is empty.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.rfind("ZEVA_ETAG=", 0) != 0 && entry.rfind("ZEVA_SCRIPT_CODE=", 0) != 0 &&
            entry.rfind("ZEVA_SCRIPT_NAME=", 0) != 0 && entry.rfind("ZEVA_HOST_DIR=", 0) != 0)
            envText.emplace_back(entry);
    }
    if (!hostDir.empty())
        envText.push_back("ZEVA_HOST_DIR=" + hostDir);
    envText.push_back("ZEVA_ETAG=" + s.etag);
    envText.push_back("ZEVA_SCRIPT_CODE=" + s.code);
    envText.push_back("ZEVA_SCRIPT_NAME=" + s.name);
    // envp and argv point into envText and path, which remain in the child's copy of memory until
    // exec.
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = m_folder + "/" + s.name;
    char* argv[] = {path.data(), nullptr};

    int in[2], out[2];
    // The parent's ends stay close-on-exec. The copies dup2 makes on 0, 1 and 2 do not have that
    // flag, so they reach the script.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // No handler of ours may run in the child: it would write into the
    // parent's signal socket. Blocked across fork, reset in the child.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // Taken before fork: if the parent is already gone by the time PR_SET_PDEATHSIG is set,
    // getppid differs and the child exits with 127.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        // Handlers go back to default while every signal is still blocked.
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &byDefault, nullptr);
        // A group of its own, so ending the script ends what it started.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Kept across exec: what the script starts stays below it while it
        // runs, so what reaches zeva-host is only ever what an ended
        // script left.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // Without close-on-exec: the interpreter of a "#!" script opens it
        // as /dev/fd/N.
        const int exe = ::fcntl(fileFd, F_DUPFD, 3);
        // Signals are unblocked only just before exec.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (exe >= 0)
            trust::execFd(exe, argv, envp.data());
        ::_exit(127);
    }
    // Saved first, because setpgid and the mask calls may change errno.
    const int error = errno;
    if (pid > 0)
        ::setpgid(pid, pid); // whichever of the two comes first makes the group
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        errno = error;
        return false;
    }
    s.pid = pid;
    s.group = pid;
    s.state = Script::State::Running;
    s.paused = false;
    // Both parent ends are made non-blocking below, so writeQueued and readOutput return on EAGAIN
    // instead of holding up the loop.
    s.inFd = in[1];
    s.outFd = out[0];
    ::fcntl(s.inFd, F_SETFL, O_NONBLOCK);
    ::fcntl(s.outFd, F_SETFL, O_NONBLOCK);
    // Restarts record their start too, so the policy's window and quick-run test see them.
    s.policy.started(Clock::now());
    return true;
}

// Writes until the queue empties or the pipe is full. On EAGAIN the rest waits for POLLOUT.
void ScriptSet::writeQueued(Script& s) {
    while (s.inFd >= 0 && !s.queue.empty()) {
        const std::string_view rest = s.queue.front();
        const ssize_t n = ::write(s.inFd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        // A zero write or any other error closes the input for good; queued lines then stay
        // unwritten.
        if (n <= 0) {
            // The script closed its input: it ends, or reads no more.
            ::close(s.inFd);
            ++m_closedFds;
            s.inFd = -1;
            return;
        }
        if (s.queue.consumed(static_cast<std::size_t>(n)))
            ++s.delivered;
    }
}

// Splits output into lines at '\n'. Bytes past kMaxOutputLine are dropped until the next newline,
// so a 5000-byte line shows its first 4096 bytes. atEnd flushes and closes even when nothing more
// is readable yet.
void ScriptSet::readOutput(Script& s, bool atEnd) {
    auto show = [&] {
        std::fprintf(stderr, "%s: %s\n", s.name.c_str(), visibleText(s.outLine).c_str());
        s.outLine.clear();
    };
    char buf[8192];
    for (;;) {
        // With no descriptor, n is 0 and the close path runs.
        const ssize_t n = s.outFd >= 0 ? ::read(s.outFd, buf, sizeof buf) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n')
                    show();
                else if (s.outLine.size() < kMaxOutputLine)
                    s.outLine += buf[i];
            }
            continue;
        }
        if (n == 0 || atEnd) {
            if (!s.outLine.empty())
                show();
            if (s.outFd >= 0)
                ::close(s.outFd);
            ++m_closedFds;
            s.outFd = -1;
        }
        return;
    }
}

void ScriptSet::closeFds(Script& s) {
    // Drains what is left of the output first.
    readOutput(s, true);
    if (s.inFd >= 0)
        ::close(s.inFd);
    ++m_closedFds;
    s.inFd = -1;
}

// Closing the input lets the script see end of file. SIGTERM goes to the whole group, and
// kEndGrace later tick() sends SIGKILL.
void ScriptSet::beginEnding(Script& s) {
    if (s.inFd >= 0)
        ::close(s.inFd);
    ++m_closedFds;
    s.inFd = -1;
    s.state = Script::State::Ending;
    s.killAt = Clock::now() + kEndGrace;
    if (s.group > 0)
        ::kill(-s.group, SIGTERM);
}

bool ScriptSet::endScript(const std::string& etag) {
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
        if ((*it)->etag != etag)
            continue;
        Script& s = **it;
        say("ending " + s.name + " (ETag " + s.etag + ")");
        // These have no process, so they are erased outright.
        if (s.state == Script::State::RestartWaiting || s.state == Script::State::Failed) {
            m_scripts.erase(it);
            return true;
        }
        // splice moves the list node, so the Script itself lives on in m_ending.
        beginEnding(s);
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
    // An unknown property name gives false.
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

// m_polled runs parallel to the entries appended here; second is true for a POLLOUT entry. Input
// is polled only while lines wait.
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
    // fds[i] pairs with m_polled[i], so fds must begin at the first entry addPollFds appended.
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

bool ScriptSet::isScriptPid(pid_t pid) const {
    for (auto* list : {&m_scripts, &m_ending})
        for (const auto& s : *list)
            if (s->pid == pid)
                return true;
    return false;
}

// Takes in this process's children that are not known scripts, for the given grace. Ended ones are
// reaped first, and each new one gets SIGTERM.
void ScriptSet::adoptLeftovers(Clock::time_point killAt) {
    // Left-overs that ended: reaped, whether known yet or not. WNOWAIT
    // looks without reaping, so a script's own end stays for reap().
    for (;;) {
        siginfo_t info{};
        // WNOWAIT only looks, so this can stop at a script's own end and leave it for reap().
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0 || isScriptPid(info.si_pid))
            break;
        ::waitpid(info.si_pid, nullptr, WNOHANG);
        std::erase_if(m_leftovers, [&](const Leftover& l) { return l.pid == info.si_pid; });
    }
    // During stopAll, left-overs get no more time than the stop deadline.
    if (m_stopping)
        killAt = std::min(killAt, m_stopKillAt);
    const pid_t self = ::getpid();
    // Scans /proc for processes whose parent is this process.
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char stat[512];
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        stat[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold anything but not after
        // the last ')'.
        const char* close = std::strrchr(stat, ')');
        char state = 0;
        long ppid = 0;
        // Example: in "12 (a) b) S 34 ...", the last ')' leads to state S and parent 34.
        if (!close || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self)
            continue;
        if (isScriptPid(pid_t(pid)) ||
            std::any_of(m_leftovers.begin(), m_leftovers.end(), [&](const Leftover& l) { return l.pid == pid; }))
            continue;
        Leftover l;
        l.pid = pid_t(pid);
        l.killAt = killAt;
        m_leftovers.push_back(l);
        // Its own group too, when it leads one: nobody else can take that
        // number while the child is not reaped.
        if (::getpgid(l.pid) == l.pid)
            ::kill(-l.pid, SIGTERM);
        ::kill(l.pid, SIGTERM);
    }
    ::closedir(proc);
}

// Reaps ending scripts first, then checks each running one for a stop, a continue or an end, and
// decides between giving up and restarting.
void ScriptSet::reap() {
    const auto now = Clock::now();
    // What a script leaves has its grace from the script's end, or the
    // rest of the grace EXIT gave it.
    Clock::time_point leftoverKillAt = now + kEndGrace;
    for (auto& s : m_ending) {
        if (s->pid > 0 && ::waitpid(s->pid, nullptr, WNOHANG) == s->pid) {
            s->pid = -1;
            closeFds(*s);
            // A left-over gets only the grace still left to the EXIT that ended its script.
            leftoverKillAt = std::min(leftoverKillAt, s->killAt);
        }
    }
    // Whatever else happens below, the left-overs are taken in last.
    struct AtEnd {
        // AtEnd's destructor runs adoptLeftovers when reap returns, after the loop over the
        // scripts.
        ScriptSet* set;
        Clock::time_point* killAt;
        ~AtEnd() { set->adoptLeftovers(*killAt); }
    } atEnd{this, &leftoverKillAt};
    for (auto& p : m_scripts) {
        Script& s = *p;
        if (s.state != Script::State::Running || s.pid <= 0)
            continue;
        // A stop and a continue are reported as well as the end.
        int status = 0;
        bool ended = false;
        // Takes every pending report; a stop or continue only toggles paused.
        while (!ended && ::waitpid(s.pid, &status, WNOHANG | WUNTRACED | WCONTINUED) == s.pid) {
            if (WIFSTOPPED(status))
                s.paused = true;
            else if (WIFCONTINUED(status))
                s.paused = false;
            else
                ended = true;
        }
        if (!ended)
            continue;
        closeFds(s);
        // A restarted script must not begin in the middle of a line.
        s.queue.dropPartial();
        s.pid = -1;
        s.group = -1; // what it left behind is not ended by a later EXIT
        s.paused = false;
        s.lastExit = exitText(status);
        const std::string how = WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                    : "exited with status " + std::to_string(WEXITSTATUS(status));
        // Status 78 fails the script at once. exited() is still called first, so the quick-exit
        // streak is counted.
        const bool notSetUp = WIFEXITED(status) && WEXITSTATUS(status) == kNotSetUpStatus;
        if (s.policy.exited(now) || notSetUp) {
            // Said once: restarting it would only fail again, on and on.
            s.state = Script::State::Failed;
            s.reason = notSetUp ? "it exited with status " + std::to_string(kNotSetUpStatus) +
                                      ": it cannot run as it is set up (its output says why)"
                                : "it ended within " + std::to_string(RestartPolicy::kQuickRun.count()) +
                                      " s of its start " + std::to_string(RestartPolicy::kQuickExitsToFail) +
                                      " times in a row";
            say(s.name + " " + how + "; failed: " + s.reason + "; not started again until LOAD asks for it");
            continue;
        }
        s.state = Script::State::RestartWaiting;
        s.reason.clear();
        s.restartAt = s.policy.nextStart(now);
        // Rounds up to whole seconds: 1500 ms shows as "2 s".
        say(s.name + " " + how + "; starting it again in " + std::to_string((msUntil(s.restartAt, now) + 999) / 1000) +
            " s");
    }
}

// Acts on every deadline that has passed. Returns the milliseconds until the earliest one left, or
// -1 when there is none.
int ScriptSet::tick() {
    const auto now = Clock::now();
    long long wait = -1;
    auto waitUntil = [&](Clock::time_point at) {
        // One millisecond more, so the wait ends after the deadline: a deadline that is due now
        // gives 1.
        const long long ms = std::max(0LL, msUntil(at, now)) + 1;
        wait = wait < 0 ? ms : std::min(wait, ms);
    };
    for (auto it = m_ending.begin(); it != m_ending.end();) {
        Script& s = **it;
        // The group outlives its leader while anything it started runs;
        // so long, its number is not given to another process.
        const bool groupLeft = s.group > 0 && !s.groupKilled && ::kill(-s.group, 0) == 0;
        if (!s.groupKilled && now >= s.killAt) {
            if (groupLeft)
                ::kill(-s.group, SIGKILL);
            // A script that left its group is still a child of ours.
            if (s.pid > 0)
                ::kill(s.pid, SIGKILL);
            s.groupKilled = true;
        }
        // Done once its process is reaped and its group is either gone or killed.
        if (s.pid <= 0 && (!groupLeft || s.groupKilled)) {
            it = m_ending.erase(it);
            continue;
        }
        if (!s.groupKilled)
            waitUntil(s.killAt);
        ++it;
    }
    for (Leftover& l : m_leftovers) {
        if (l.killed)
            continue;
        if (now >= l.killAt) {
            if (::getpgid(l.pid) == l.pid)
                ::kill(-l.pid, SIGKILL);
            ::kill(l.pid, SIGKILL);
            l.killed = true;
            continue;
        }
        waitUntil(l.killAt);
    }
    for (auto& p : m_scripts) {
        Script& s = *p;
        if (s.state != Script::State::RestartWaiting)
            continue;
        if (now >= s.restartAt) {
            std::string why;
            // A restart keeps the same ETag, so clients address it as before.
            if (start(s, why)) {
                ++s.restarts;
                s.reason.clear();
                say("started " + s.name + " again (ETag " + s.etag + ")");
                continue;
            }
            // A failed start backs off as an exit would.
            s.restartAt = s.policy.nextStart(now);
            s.reason = why;
            say("cannot start " + s.name + " again: " + why + "; trying again in " +
                std::to_string((msUntil(s.restartAt, now) + 999) / 1000) + " s");
        }
        waitUntil(s.restartAt);
    }
    // Capped to fit an int; -1 stays -1.
    return static_cast<int>(std::min<long long>(wait, 1 << 30));
}

// Ends every script, then reaps and ticks until no ending script and no left-over remains. It
// waits with waitForChild for tick's time, or 1000 ms when no deadline is set.
void ScriptSet::stopAll(const std::function<void(int ms)>& waitForChild) {
    m_stopping = true;
    m_stopKillAt = Clock::now() + kEndGrace;
    // endScript removes the front script or moves it to m_ending on each pass, so this loop ends.
    while (!m_scripts.empty())
        endScript(m_scripts.front()->etag);
    for (;;) {
        reap();
        const int ms = tick();
        // Nothing a script started outlives zeva-host.
        if (m_ending.empty() && m_leftovers.empty())
            return;
        // Killed and not yet reaped: the SIGCHLD is on its way.
        waitForChild(ms < 0 ? 1000 : ms);
    }
}

} // namespace zevahost
