/*
 * Decides whether a script can be run, giving the reason as text; an empty string means no
 * objection. check looks at the script's execute bit, then at the interpreter its first line
 * names, and last at zeva-notify. An interpreter that is itself a "#!" script is followed for
 * kInterpreterLevels levels, and for env the program env would find on PATH is judged too. Each
 * program is reached through its symbolic links, with each link and its folder judged against the
 * owner, then opened through trust::openFile, and the head read from that descriptor is what is
 * judged next.
 */
#include "RunGate.h"

#include "ScriptRules.h"
#include "ScriptSet.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zevahost {

namespace {

// What execvp (and so env) searches when PATH is unset.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// A regular file (stat follows links) that the effective user may execute.
bool runnable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// "a" gives ".", "/x" gives "/", "/a/b" gives "/a".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Joins a relative path to the working directory without resolving . or ..; if getcwd fails, the
// path is returned unchanged.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// pread at offset 0 leaves the descriptor's offset alone; a failed or empty read gives an empty
// head.
std::string headOfFd(int fd) {
    char head[kCodeHeadBytes];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    return std::string(head, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// "/usr/bin/env" matches, "/usr/bin/myenv" does not.
bool isEnv(const std::string& interpreter) {
    return interpreter == "env" ||
           (interpreter.size() >= 4 && interpreter.compare(interpreter.size() - 4, 4, "/env") == 0);
}

} // namespace

bool runsZevaNotify(std::string_view head) { return head.find("$ZEVA_HOST_DIR/zeva-notify") != std::string_view::npos; }

// Only an unset PATH gets the default; a set but empty PATH stays empty, and pathEntries reads it
// as ".".
RunGate::RunGate(std::optional<std::string> path, trust::Owner owner, std::string hostDir)
    : m_path(path ? *path : kDefaultPath), m_owner(owner), m_hostDir(std::move(hostDir)) {}

RunGate RunGate::current(std::string hostDir) {
    const char* path = std::getenv("PATH");
    return RunGate(path ? std::optional<std::string>(path) : std::nullopt, trust::Owner::current(), std::move(hostDir));
}

// An empty entry means the current folder: "/bin::/usr/bin" gives /bin, ., /usr/bin, and a
// trailing colon adds a last ".".
std::vector<std::string> RunGate::pathEntries() const {
    std::vector<std::string> out;
    std::string_view rest = m_path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        out.emplace_back(dir.empty() ? std::string(".") : std::string(dir));
        if (colon == std::string_view::npos)
            return out;
        rest = rest.substr(colon + 1);
    }
}

// A name with a slash is checked where it stands and never searched; otherwise the first runnable
// hit in PATH order wins, and an empty result means none was found.
std::string RunGate::lookup(const std::string& name) const {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return runnable(name) ? name : std::string();
    for (const std::string& dir : pathEntries())
        if (const std::string candidate = dir + "/" + name; runnable(candidate))
            return candidate;
    return {};
}

// Follows symbolic links one at a time with lstat and readlink, up to kMaxLinks; each link must
// belong to the owner or root and sit in a folder that openFolder accepts. The target is then
// opened with openFile, and if its head names an interpreter, that interpreter is judged with one
// level fewer. Returns the first problem, prefixed with role, or an empty string.
std::string RunGate::judgeProgram(const std::string& path, const std::string& role, int levels) const {
    std::string at = absolutePath(path);
    // Each link on the way is judged as an entry of its folder: another
    // user's link, or one in a folder others can change, can be pointed
    // anywhere.
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0)
            return role + ": " + at + ": " + std::strerror(errno);
        if (!S_ISLNK(st.st_mode))
            break;
        if (hops == kMaxLinks)
            return role + ": " + at + ": " + std::strerror(ELOOP);
        if (st.st_uid != m_owner.uid && st.st_uid != 0)
            return role + ": the link " + at + " belongs to another user (" + trust::ownerText(st.st_uid) +
                   "); fix: have root move it away";
        const trust::Fd folder = trust::openFolder(folderOf(at), m_owner);
        if (folder.state() == trust::Fd::State::Refused)
            return role + ": " + refusalText(folder.refusal());
        char target[PATH_MAX];
        // readlink writes no terminating NUL; the returned length bounds the target instead.
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return role + ": " + at + ": " + std::strerror(errno);
        const std::string to(target, static_cast<std::size_t>(n));
        // A relative target is resolved from the link's folder: link /a/b pointing to c continues
        // at /a/c.
        at = to[0] == '/' ? to : folderOf(at) + "/" + to;
    }
    const trust::Fd file = trust::openFile(at, m_owner);
    switch (file.state()) {
    case trust::Fd::State::Open: break;
    case trust::Fd::State::Refused: return role + ": " + refusalText(file.refusal());
    case trust::Fd::State::Missing: return role + ": " + at + " not found";
    case trust::Fd::State::Failed: return role + ": " + at + ": " + std::strerror(file.error());
    }
    // The head is read through the opened descriptor, so the file judged is the one just opened.
    const std::string head = headOfFd(file.fd());
    if (interpreterOf(head).empty())
        return {};
    if (levels <= 0)
        return role + " is itself a \"#!\" script (run by " + interpreterOf(head) +
               "), and zeva-host follows such a chain one level only; fix: name " + interpreterOf(head) +
               " on the first line";
    return judgeInterpreterOf(head, at, levels - 1);
}

// Sets *found to whether lookup hit; when it did not, returns empty and leaves the caller to
// report the absence. For a bare name, no PATH folder before the hit's may be one another user
// could change, since a program placed there would be found first.
std::string RunGate::judgeOnPath(const std::string& name, const std::string& context, int levels, bool* found) const {
    const std::string hit = lookup(name);
    *found = !hit.empty();
    if (hit.empty())
        return {};
    if (name.find('/') == std::string::npos) {
        // A folder before the hit that another user can change could hold
        // the name by the time it is looked up again.
        const std::string hitFolder = folderOf(hit);
        for (const std::string& dir : pathEntries()) {
            if (dir == hitFolder)
                break;
            std::string existing = absolutePath(dir);
            trust::Fd folder = trust::openFolder(existing, m_owner);
            // A missing folder is made by whoever may write the one above.
            while (folder.state() == trust::Fd::State::Missing && existing != "/") {
                existing = folderOf(existing);
                folder = trust::openFolder(existing, m_owner);
            }
            if (folder.state() == trust::Fd::State::Refused)
                return name + " on PATH, " + context + ": another user could put a " + name + " into " + dir +
                       ", which comes before it on PATH: " + refusalText(folder.refusal()) +
                       "; or take that folder off PATH";
        }
    }
    return judgeProgram(hit, name + " on PATH is " + hit + ", " + context, levels);
}

// stat here follows links, so the final target must exist and be executable before judgeProgram
// walks the links themselves. For env, the program after it is then looked up on PATH with the
// same levels.
std::string RunGate::judgeInterpreterOf(std::string_view head, const std::string& file, int levels) const {
    const std::string interpreter = interpreterOf(head);
    if (interpreter.empty())
        return {};
    const std::string namedBy = "named by the first line" + (file.empty() ? std::string() : " of " + file);
    struct stat is {};
    if (::stat(interpreter.c_str(), &is) != 0)
        return interpreter + " not found, " + namedBy;
    if (!S_ISREG(is.st_mode) || ::faccessat(AT_FDCWD, interpreter.c_str(), X_OK, AT_EACCESS) != 0)
        return interpreter + " is not an executable file, " + namedBy;
    if (std::string problem = judgeProgram(interpreter, interpreter + ", " + namedBy, levels); !problem.empty())
        return problem;
    if (!isEnv(interpreter))
        return {};
    // "#!/usr/bin/env python3" runs whatever python3 env finds.
    const std::string program = envProgramOf(head);
    if (program.empty())
        return "what " + interpreter + " runs cannot be told (an option comes before the program), " + namedBy +
               "; fix: name the program after " + interpreter + ", or its own path, on the first line";
    bool found = false;
    const std::string problem = judgeOnPath(program, namedBy + " (for " + interpreter + ")", levels, &found);
    if (!found)
        return program + " not found on PATH, " + namedBy + " (for " + interpreter + ")";
    return problem;
}

// A runnable zeva-notify in the host's folder is judged, and only when it passes is that folder
// stored in out->hostDir. The one on PATH is checked only when withPath is set and no such file
// exists beside the host.
std::string RunGate::judgeNotify(RunCheck* out, bool withPath) const {
    if (!m_hostDir.empty()) {
        // What the wrapper runs first, when it is there.
        const std::string beside = m_hostDir + "/zeva-notify";
        if (runnable(beside)) {
            std::string problem = judgeProgram(beside, "zeva-notify beside zeva-host", kInterpreterLevels);
            if (problem.empty() && out)
                out->hostDir = m_hostDir;
            return problem;
        }
    }
    if (!withPath)
        return {};
    bool found = false;
    return judgeOnPath("zeva-notify", "run by the notify script", kInterpreterLevels, &found);
}

// Stops at the first failing step: a missing S_IXUSR on the open file (or a failing fstat) gives
// skipped, and an interpreter problem gives cannot run.
RunCheck RunGate::check(int fd, const std::string& path, std::string_view head) const {
    RunCheck out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(st.st_mode & S_IXUSR)) {
        out.state = "skipped";
        out.reason = "not executable; chmod u+x " + path;
        return out;
    }
    if (std::string problem = judgeInterpreterOf(head, {}, kInterpreterLevels); !problem.empty()) {
        out.state = "cannot run";
        out.reason = std::move(problem);
        return out;
    }
    // Every script is told zeva-host's folder only when the zeva-notify
    // there passed; the notify script runs only a zeva-notify that passed.
    const bool wrapper = runsZevaNotify(head);
    // judgeNotify runs for every script to fill hostDir, but its problem fails only a script that
    // runs zeva-notify; other scripts just go without hostDir.
    if (const std::string notifyProblem = judgeNotify(&out, wrapper); wrapper && !notifyProblem.empty()) {
        out.hostDir.clear();
        out.state = "cannot run";
        out.reason = notifyProblem;
    }
    return out;
}

} // namespace zevahost
