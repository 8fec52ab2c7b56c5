#pragma once
// The running scripts: each a child process, in a process group of its own,
// whose standard input gets one line per delivered payload, and whose
// standard output and error go to zeva-host's standard error, each line
// behind the script's name. A script keeps its ETag across restarts, so a
// relay connected to it stays connected; EXIT ends it and its ETag.
//
// What runs is what was checked: every start and every restart opens the
// scripts folder anew, checking it and each folder above it, opens the
// script in it, checks that, and runs the open file (never its path again).
// What else runs for it (its "#!" interpreter, the zeva-notify of the notify
// script) is judged by RunGate at the same time.

#include "HostStatus.h"
#include "RunGate.h"
#include "ScriptRules.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace trust {
struct Refusal;
}

namespace zevahost {

// Why a folder or file was refused, with what the user can do about it.
std::string refusalText(const trust::Refusal& r);

class ScriptSet {
public:
    // After SIGTERM to its group, a script's group has this long before SIGKILL.
    static constexpr std::chrono::milliseconds kEndGrace{3000};

    // gate: what may run (each script, its interpreter, the zeva-notify of
    // the notify script), and zeva-host's folder to tell the scripts as
    // ZEVA_HOST_DIR when the zeva-notify there passed.
    explicit ScriptSet(std::string folder, RunGate gate = RunGate::current({}));
    ~ScriptSet();
    ScriptSet(const ScriptSet&) = delete;
    ScriptSet& operator=(const ScriptSet&) = delete;

    const std::string& folder() const { return m_folder; }

    // Starts every script of the folder; complains on stderr about files
    // it refuses. False when the folder is there but refused.
    bool startAll();

    // "ETAG,CODE" of each script, in the order they were started.
    std::vector<std::string> list() const;

    enum class Posted { Queued, Dropped, NoScript };
    // Queues one line for the script with this ETag (and this code, when
    // code is not empty).
    Posted post(const std::string& etag, const std::string& code, std::string line);

    // Starts the script of that name ("ETAG,CODE" of it; the running one
    // when it runs already; one that failed starts afresh); empty with the
    // reason in why when it cannot. toClient: the reason is about the script
    // itself (not executable, no interpreter), fit to answer LOAD with.
    std::string load(const std::string& name, std::string& why, bool* toClient = nullptr);
    // Ends the script with this ETag and forgets it (the EXIT request):
    // SIGTERM to its group, SIGKILL after kEndGrace. False when there is
    // none.
    bool endScript(const std::string& etag);
    // The value of a property (name, code, pid, delivered, dropped, queued,
    // restarts); false for an unknown script or property.
    bool property(const std::string& etag, const std::string& code, const std::string& name, std::string& value);

    // Every script of the folder zeva-host knows of, those it does not run
    // and why included, in the order they were started.
    std::vector<ScriptStatus> status() const;

    // The descriptors to watch (appended to fds), then what they showed
    // (the same entries, in the same order, after poll).
    void addPollFds(std::vector<pollfd>& fds);
    void onPoll(const pollfd* fds);
    // Collects the scripts that ended; to be called on SIGCHLD. zeva-host
    // is the child subreaper of its scripts, and each script of its own
    // descendants: while a script runs, whatever it started stays below it,
    // whatever setsid or double fork it went through; once it is gone, what
    // is left comes to zeva-host. So every child of zeva-host's that is not
    // a script is what a script that ended left behind: it gets SIGTERM at
    // once, SIGKILL when the script's grace is over, and is reaped. Only
    // children are signalled, and a child's pid is not given to another
    // process before it is reaped.
    void reap();
    // Restarts the scripts whose time has come and kills the groups whose
    // grace is over; the milliseconds until the next such time (-1: none).
    int tick();

    // Ends every script's group: SIGTERM, SIGKILL after kEndGrace.
    // waitForChild(ms) returns after a SIGCHLD or ms milliseconds.
    void stopAll(const std::function<void(int ms)>& waitForChild);

    // How many of the scripts' pipes were closed so far: a descriptor is
    // free again.
    std::uint64_t closedFds() const { return m_closedFds; }

    // Descendants of scripts that outlived them (see reap()), not yet gone.
    std::size_t leftovers() const { return m_leftovers.size(); }

private:
    struct Script;

    // Checks the folder and the script anew and starts it from the open
    // file; false with the reason in why (aboutScript: a reason of the
    // script's own, not its folder's).
    bool start(Script& s, std::string& why, bool* aboutScript = nullptr);
    // hostDir: told as ZEVA_HOST_DIR; empty: not told.
    bool spawn(Script& s, int fileFd, const std::string& hostDir);
    void writeQueued(Script& s);
    void readOutput(Script& s, bool atEnd);
    void closeFds(Script& s);
    void beginEnding(Script& s);
    // Remembers why the script name does not run (skipped, cannot run).
    void notRun(const std::string& name, const std::string& state, const std::string& reason);
    // 8 hex digits from the kernel's random source that no script here has.
    std::string newEtag();
    Script* find(const std::string& etag);

    std::string m_folder;
    RunGate m_gate;
    std::vector<ScriptStatus> m_notRun; // files of the folder that do not run, and why
    std::list<std::unique_ptr<Script>> m_scripts;
    std::list<std::unique_ptr<Script>> m_ending;    // after EXIT, until its group is gone
    std::vector<std::pair<Script*, bool>> m_polled; // (script, its input) per pollfd
    struct Leftover {
        pid_t pid = -1;
        Clock::time_point killAt;
        bool killed = false;
    };
    // Takes in the children that are not scripts; their SIGKILL is due at
    // killAt at the latest.
    void adoptLeftovers(Clock::time_point killAt);
    bool isScriptPid(pid_t pid) const;
    std::vector<Leftover> m_leftovers;
    bool m_stopping = false;
    std::uint64_t m_closedFds = 0;
    Clock::time_point m_stopKillAt;
};

} // namespace zevahost
