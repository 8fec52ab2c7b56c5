#pragma once
// The end signals turned into bytes on a socket: the handler only writes the
// signal's number, and the program reads it from its own loop (poll, or an
// event loop), so what it does on a signal never runs inside the handler.
// Any signal can be watched so: zeva-host learns from SIGCHLD that a script
// ended. Plain C++ without Qt, so vaziv-sim and zeva-host can use it too.

#include <csignal>
#include <initializer_list>
#include <vector>

namespace process {

class SignalWatcher {
public:
    // Only one may watch at a time in a process: a second one watches nothing.
    explicit SignalWatcher(std::initializer_list<int> watched = {SIGTERM, SIGINT, SIGHUP});
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Whether the handlers are in place (the socket pair could be made).
    bool isWatching() const { return m_watching; }
    // Readable while a signal waits to be taken; -1 when not watching.
    int fd() const;
    // The number of the next signal that arrived; 0 when none waits.
    int take();
    // Back to the system's default: a further signal ends the process at
    // once (for a shutdown that hangs). The socket stays open.
    void restoreDefaults();

private:
    std::vector<int> m_signals;
    bool m_watching = false;
    bool m_handling = false;
};

} // namespace process
