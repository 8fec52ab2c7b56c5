// zeva-host: a ZEVA server for Linux that runs the user's scripts. See --help.

#include "HostServer.h"
#include "ScriptRules.h"
#include "ScriptSet.h"

#include "Constants.h"
#include "HostStatus.h"
#include "SignalWatcher.h"
#include "SocketOwner.h"
#include "Trust.h"
#include "ZevaServing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Printed unchanged by --help. The options it lists are the ones parsed in main, and the exit
// statuses it lists are the ones main and showStatus return, so a change to either should be made
// here too.
const char* kUsage = R"(Usage: zeva-host [--scripts FOLDER] [--port N]
       zeva-host --enable notify [--scripts FOLDER]
       zeva-host --status [--port N]      (or: zeva-host status)

Serves ZEVA on 127.0.0.1 (port 21923) for Tolvane's relay, as VAziv does on
Windows, and holds VAziv's marker "TMemoManWndMutex" while it runs. Each
executable in the scripts folder ($XDG_CONFIG_HOME/tolvane/scripts, by default
~/.config/tolvane/scripts) runs as a child process from the start; every POST
for it puts the payload behind "KTW2:" (or "KTW:") as one line on its standard
input. What a script prints (standard output and error) comes out on
zeva-host's standard error, each line behind the script's name. A script that
exits is started again after 1 s, then 2, 4, ... up to 60 s, at most 4 times a
minute. A script that ends within 1 s of its start 4 times in a row, or
exits with status 78 (EX_CONFIG: it cannot run as it is set up), is marked
failed and not started again until LOAD asks for it. A file that is not
executable is skipped, and one whose "#!" line names an interpreter that is
not there, or that another user could change (the interpreter, the links
and folders on the way to it, or for "#!/usr/bin/env NAME" what env finds on
PATH and the PATH folders before it), does not run; zeva-host says so once,
with the fix. Each script
runs in a process group of its own; EXIT, SIGTERM and SIGINT end the group
(SIGTERM, then SIGKILL after 3 s). What a script started outside its group
(setsid) ends with it too: when the script ends, exits or zeva-host ends,
what it left gets SIGTERM, and SIGKILL after the same 3 s. The scripts folder, every folder above it
and each script must be yours (or root's) and writable by you alone; this is
checked at every start and restart, and the checked file is what runs.
Control characters of a script's output are shown as \xNN. Prints "ready" on
stdout once it serves. Ends on SIGTERM or SIGINT, ending its scripts.

A script declares its code in its first 4 KiB with a line such as
  # zeva-script-code: KTW2-NOTIFY
(1 to 64 of A-Z a-z 0-9 . _ -); without one, its file name is its code.

Options:
  --scripts FOLDER  the scripts folder
  --port N          listen on port N instead of 21923
  --enable notify   put the script "notify" (desktop notifications through
                    zeva-notify) into the scripts folder, then end; the
                    zeva-notify it runs (beside zeva-host, else on PATH) is
                    judged like a script at each start
  --status          ask the running zeva-host for its scripts and print one
                    line each: name, code, ETag, pid, state (running,
                    restarting in N s, paused, failed, skipped, cannot run,
                    refused), lines delivered and dropped, restarts, the last
                    exit and the reason
  --help            show this text

Exit status: 0 after SIGTERM/SIGINT; 1 for a bad command line or a failure;
2 when the port is in use; 3 when another process holds the marker (VAziv
or another ZEVA server runs); 4 when the port or the marker's place is
another user's. With --status: 0 when zeva-host answered; 1 when none runs
or what listens does not answer as zeva-host; 4 when another user's
process holds the port (it is not asked).
)";

// Empty when UserFolders finds no config home; main then refuses to start and names HOME,
// XDG_CONFIG_HOME and --scripts. For example, a config home of "/home/u/.config" gives
// "/home/u/.config/tolvane/scripts".
std::string defaultFolder() {
    const trust::UserFolders folders = trust::UserFolders::current();
    return folders.configHome.empty() ? std::string() : folders.configHome + "/tolvane/scripts";
}

// This program's own folder, where zeva-notify lies beside it; empty when
// it cannot be told.
std::string ownFolder() {
    // readlink does not add a terminating NUL, so the string below is built from the returned
    // length n and not from path alone.
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // -1 (an error) and 0 both mean the folder cannot be told.
    if (n <= 0)
        return {};
    const std::string self(path, static_cast<std::size_t>(n));
    // Cuts at the last '/', so "/usr/bin/zeva-host" gives "/usr/bin". A program lying directly in
    // "/" gives an empty string, which callers treat as "cannot be told".
    return self.substr(0, self.rfind('/'));
}

// The script "notify". It names no path: zeva-notify is looked for when
// it starts, beside the zeva-host that runs it, then on PATH, so moving or
// reinstalling the programs does not break it. Without one it says how to
// fix that and exits with the status that marks it failed at once.
// zeva-host judges the zeva-notify it would run before each start (RunGate)
// and tells ZEVA_HOST_DIR only when the one there passed, so what the
// wrapper finds is what was judged.
std::string notifyWrapper() {
    // The code line sits near the top so that it falls well inside the first 4 KiB the code is
    // read from. "$@" passes the script's arguments on unchanged. The final exit status is the one
    // that marks the script failed, so it is not restarted over and over while zeva-notify is
    // missing.
    return "#!/bin/sh\n"
           "# zeva-script-code: KTW2-NOTIFY\n"
           "# Desktop notifications for private messages and highlights (zeva-notify --help).\n"
           "if [ -n \"$ZEVA_HOST_DIR\" ] && [ -x \"$ZEVA_HOST_DIR/zeva-notify\" ]; then\n"
           "    exec \"$ZEVA_HOST_DIR/zeva-notify\" \"$@\"\n"
           "fi\n"
           "if command -v zeva-notify >/dev/null 2>&1; then\n"
           "    exec zeva-notify \"$@\"\n"
           "fi\n"
           "echo \"zeva-notify not found beside zeva-host nor on PATH; install the tolvane package, "
           "or run zeva-host --enable notify again from where zeva-notify is\" >&2\n"
           "exit " +
           std::to_string(zevahost::kNotSetUpStatus) + "\n";
}

int enableNotify(const std::string& folder) {
    // A missing zeva-notify here is only a warning: the wrapper is written anyway, and it falls
    // back to PATH when it runs.
    const std::string own = ownFolder();
    if (own.empty() || ::access((own + "/zeva-notify").c_str(), X_OK) != 0)
        std::fprintf(stderr, "zeva-host: no zeva-notify beside zeva-host; the script looks for it on PATH\n");
    // makeFolder hands back an open folder, or a refusal that refusalText can explain, or an errno
    // value. Only the open descriptor is used below.
    const trust::Fd made = trust::makeFolder(folder);
    if (!made.isOpen()) {
        std::fprintf(stderr, "zeva-host: cannot use %s: %s\n", folder.c_str(),
                     made.state() == trust::Fd::State::Refused ? zevahost::refusalText(made.refusal()).c_str()
                                                               : std::strerror(made.error()));
        return 1;
    }
    // path is used only for messages. The file itself is written through the open folder
    // descriptor, so it lands in the folder that makeFolder opened.
    const std::string path = trust::cleanPath(folder) + "/notify";
    // Mode 0700 makes the wrapper executable, as a script must be to run, and writable by its
    // owner alone, as the start checks demand.
    if (!trust::replaceFile(made, "notify", notifyWrapper(), 0700)) {
        std::fprintf(stderr, "zeva-host: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("zeva-host: %s runs zeva-notify; it starts with zeva-host (restart zeva-host if it runs)\n",
                path.c_str());
    return 0;
}

// Whether the connection on fd reaches a listener of the user's (and the
// process that accepted it, once one has): another user may hold the port,
// and must not learn the scripts, nor pass for zeva-host.
bool reachesOwnServer(int fd) {
    sockowner::SocketOwners owners;
    // Ours only when the owner of the connection's listener matches this process's effective uid.
    // Every other verdict counts as "not ours".
    return owners.ofConnectedSocket(fd, ::geteuid()) == sockowner::Verdict::Ours;
}

// How long --status waits for the whole answer, and how much it takes.
constexpr int kStatusWaitMs = 5000;
// 1 MiB (1048576 bytes). A longer reply stops the read loop with ended still false, and it is then
// reported as not answered in full.
constexpr std::size_t kMaxStatusBytes = 1u << 20;

// Returns a zevaserve exit status. The request is sent only after reachesOwnServer has vouched for
// the listener.
int showStatus(int port) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ECONNREFUSED is singled out because it means nothing listens on the port, which has its own
    // message suggesting how to start zeva-host. Any other error is shown as strerror text.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (error == ECONNREFUSED)
            std::fprintf(stderr,
                         "zeva-host: no zeva-host runs (nothing listens on %s); start it with zeva-host, or "
                         "systemctl --user start zeva-host\n",
                         where.c_str());
        else
            std::fprintf(stderr, "zeva-host: cannot reach %s: %s\n", where.c_str(), std::strerror(error));
        return zevaserve::Failed;
    }
    if (!reachesOwnServer(fd)) {
        ::close(fd);
        std::fprintf(stderr, "zeva-host: %s is not served by a process of yours; not asking it\n", where.c_str());
        return zevaserve::OtherUser;
    }
    // MSG_NOSIGNAL is needed here because main returns from --status before it ignores SIGPIPE.
    // Shutting the write half tells the server the request is complete, and the reply is then read
    // until the server closes its side.
    zevaserve::sendAll(fd, "STATUS ZEVA/1.3\r\n\r\n", MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    const auto deadline = zevaserve::Clock::now() + std::chrono::milliseconds(kStatusWaitMs);
    bool ended = false;
    char buf[65536];
    // One deadline covers the whole answer, not each read, so a server that trickles out bytes
    // still ends within 5 s. A recv interrupted by a signal is retried. A result of 0 or an error
    // marks the end of the reply.
    while (!ended && reply.size() < kMaxStatusBytes) {
        pollfd p{fd, POLLIN, 0};
        const int left = zevaserve::msLeft(deadline);
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ended = true;
        else
            reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Reached both after the deadline and when the 1 MiB cap was hit.
    if (!ended) {
        std::fprintf(stderr, "zeva-host: %s did not answer in full within %d s\n", where.c_str(), kStatusWaitMs / 1000);
        return zevaserve::Failed;
    }
    std::vector<zevahost::ScriptStatus> scripts;
    std::string error;
    if (!zevahost::parseStatusReply(reply, scripts, error)) {
        std::fprintf(stderr, "zeva-host: what serves %s is not a zeva-host that tells its status (%s)\n", where.c_str(),
                     error.c_str());
        return zevaserve::Failed;
    }
    // An empty list is still a valid answer, so it gets a message of its own instead of an empty
    // table.
    if (scripts.empty())
        std::printf("zeva-host runs on %s with no script\n", where.c_str());
    else
        std::fputs(zevahost::statusTable(scripts).c_str(), stdout);
    return zevaserve::Ok;
}

} // namespace

// A repeated option takes its last value. "status" without dashes is accepted only as the first
// argument.
int main(int argc, char** argv) {
    std::string folder = defaultFolder();
    std::string enable;
    bool status = false;
    int port = tolvane::kZevaPort;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last (for example "--port" alone) falls through
        // to "bad option".
        const bool hasNext = i + 1 < argc;
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--status" || (arg == "status" && i == 1)) {
            status = true;
        } else if (arg == "--scripts" && hasNext) {
            folder = argv[++i];
        } else if (arg == "--enable" && hasNext) {
            enable = argv[++i];
        } else if (arg == "--port" && hasNext) {
            char* end = nullptr;
            // "80x" is refused because end stops at 'x'. An empty argument leaves n at 0, which
            // fails n < 1.
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 65535) {
                std::fprintf(stderr, "zeva-host: --port needs a number from 1 to 65535\n");
                return 1;
            }
            port = static_cast<int>(n);
        } else {
            std::fprintf(stderr, "zeva-host: %s %s\nTry 'zeva-host --help'.\n",
                         hasNext ? "unknown option" : "bad option", arg.c_str());
            return 1;
        }
    }
    // Checked before the folder, so --status works even when neither HOME nor XDG_CONFIG_HOME is
    // set.
    if (status)
        return showStatus(port);
    if (folder.empty()) {
        std::fprintf(stderr, "zeva-host: no scripts folder: set HOME or XDG_CONFIG_HOME, or give --scripts\n");
        return 1;
    }
    // --enable only writes the wrapper and ends. It therefore returns before signals are watched
    // or any script is started.
    if (!enable.empty()) {
        if (enable != "notify") {
            std::fprintf(stderr, "zeva-host: no script \"%s\" to enable (there is: notify)\n", enable.c_str());
            return 1;
        }
        return enableNotify(folder);
    }
    // A write to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
    // zeva-host.
    std::signal(SIGPIPE, SIG_IGN);
    // The project's one signal watcher, used as is: zeva-host links no Qt,
    // and SignalWatcher is the plain POSIX part that the Qt programs reach
    // through EndSignals. SIGCHLD too: a script's end wakes the poll loop,
    // no timer looks for it.
    process::SignalWatcher signals({SIGTERM, SIGINT, SIGCHLD});
    // When watching fails, errno holds the reason, which is printed.
    if (!signals.isWatching()) {
        std::fprintf(stderr, "zeva-host: cannot watch signals: %s\n", std::strerror(errno));
        return 1;
    }
    // What a script leaves behind when it ends comes to zeva-host, which
    // ends it (ScriptSet::reap).
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        // Without subreaping, what a script leaves behind would not come to zeva-host, and reap
        // could not end it. So zeva-host refuses to run at all.
        std::fprintf(stderr, "zeva-host: cannot collect what scripts leave behind: %s\n", std::strerror(errno));
        return 1;
    }
    // The RunGate is given zeva-host's own folder so that the zeva-notify lying there can be
    // judged, and told to scripts as ZEVA_HOST_DIR.
    zevahost::ScriptSet scripts(folder, zevahost::RunGate::current(ownFolder()));
    // server keeps a reference to scripts. Declaring it second means it is destroyed first, while
    // scripts still exists.
    zevahost::HostServer server(scripts, port);
    // run's result becomes the exit status.
    return server.run(signals);
}
